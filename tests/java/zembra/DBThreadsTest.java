package zembra;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;
import static zembra.Bytes.b;
import static zembra.Bytes.s;

import java.io.File;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ConcurrentLinkedQueue;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.TemporaryFolder;

/** Several Java threads on one database, each for a fixed number of operations. */
public class DBThreadsTest {
  @Rule public TemporaryFolder tmp = new TemporaryFolder();

  static final int THREADS = 8;
  static final int OPS = 1000;

  /** Runs body(t) on THREADS threads and rethrows the first failure. */
  static void inThreads(int num, java.util.function.IntConsumer body) throws Exception {
    ConcurrentLinkedQueue<Throwable> failures = new ConcurrentLinkedQueue<>();
    List<Thread> threads = new ArrayList<>();
    for (int t = 0; t < num; t++) {
      final int id = t;
      Thread th = new Thread(() -> {
        try {
          body.accept(id);
        } catch (Throwable e) {
          failures.add(e);
        }
      });
      threads.add(th);
      th.start();
    }
    for (Thread th : threads) th.join();
    if (!failures.isEmpty()) throw new AssertionError(failures.peek());
  }

  @Test
  public void recordOperationsFromManyThreads() throws Exception {
    String[] names = {"*", "%", new File(tmp.getRoot(), "t.zbh").getPath(),
        new File(tmp.getRoot(), "t.zbt").getPath()};
    for (String name : names) {
      DB db = Bytes.open(name, DB.GEXCEPTIONAL);
      inThreads(THREADS, t -> {
        for (int i = 0; i < OPS; i++) {
          byte[] key = b(t + "-" + i);
          assertTrue(db.set(key, b(t + ":" + i)));
          assertTrue(db.increment(b("counter"), 1, 0) > 0);
          // A record written before by this thread reads back as written.
          int j = i / 2;
          assertEquals(t + ":" + j, s(db.get(b(t + "-" + j))));
          assertTrue(db.accept(b("log"), new Visitor() {
            @Override
            public byte[] visit_full(byte[] k, byte[] v) {
              return b(s(v) + ".");
            }

            @Override
            public byte[] visit_empty(byte[] k) {
              return b(".");
            }
          }, true));
        }
      });
      assertEquals(name, THREADS * OPS + 2, db.count());
      assertEquals(THREADS * OPS, db.increment(b("counter"), 0, 0));
      assertEquals(THREADS * OPS, db.get(b("log")).length);
      db.destruct();
    }
  }

  /**
   * Threads make, walk and discard cursors of one database while others make and destruct
   * databases of their own with queued cursors: every queued cursor is deleted by a thread that
   * works on its own database, never while that database is destructed elsewhere.
   */
  @Test
  public void cursorsAndDatabasesComeAndGoOnManyThreads() throws Exception {
    DB shared = Bytes.open("%", 0);
    for (int i = 0; i < 100; i++) assertTrue(shared.set(b("k" + i), b("v")));
    inThreads(THREADS, t -> {
      for (int i = 0; i < OPS / 4; i++) {
        if (t % 2 == 0) {
          Cursor cur = shared.cursor();
          assertTrue(cur.jump());
          assertTrue(cur.step());
          if (i % 3 == 0) cur.disable();
          cur.destruct();
        } else {
          DB own = Bytes.open(i % 2 == 0 ? "+" : "*", 0);
          assertTrue(own.set(b("a"), b("1")));
          for (int j = 0; j < 3; j++) {
            Cursor cur = own.cursor();
            assertTrue(cur.jump());
            cur.destruct();
          }
          if (i % 4 == 0) assertTrue(own.close());
          own.destruct();
        }
      }
    });
    assertTrue(shared.close());
    shared.destruct();
  }
}
