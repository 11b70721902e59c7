package zembra;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;
import static zembra.Bytes.b;
import static zembra.Bytes.s;

import java.io.File;
import java.util.Map;
import java.util.Set;
import java.util.TreeMap;
import java.util.concurrent.ConcurrentHashMap;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.TemporaryFolder;

/**
 * Word counts. Test names with "Threads" run the callbacks on the framework's worker threads,
 * which call into Java with their own JNIEnv (the run uses -Xcheck:jni, which stops the virtual
 * machine on a JNIEnv used by the wrong thread).
 */
public class MapReduceTest {
  @Rule public TemporaryFolder tmp = new TemporaryFolder();

  static final String[] LINES = {
    "the quick brown fox", "jumps over the lazy dog", "The dog sleeps", "",
    "a fox, a dog and the end",
  };

  /** Counts the words of the values; reduce calls may come from several threads at once. */
  static class WordCount extends MapReduce {
    final Map<String, Integer> counts = new ConcurrentHashMap<>();
    final Set<Thread> mappers = ConcurrentHashMap.newKeySet();
    final Set<Thread> reducers = ConcurrentHashMap.newKeySet();
    volatile int hooks = 0;

    @Override
    public boolean map(byte[] key, byte[] value) {
      mappers.add(Thread.currentThread());
      for (String word : s(value).toLowerCase().split("[^a-z]+")) {
        if (!word.isEmpty() && !emit(b(word), b("1"))) return false;
      }
      return true;
    }

    @Override
    public boolean reduce(byte[] key, ValueIterator values) {
      reducers.add(Thread.currentThread());
      int n = 0;
      byte[] v;
      while ((v = values.next()) != null) n += Integer.parseInt(s(v));
      if (counts.put(s(key), n) != null) return false;
      return true;
    }

    @Override
    public boolean preprocess() {
      hooks |= 1;
      return true;
    }

    @Override
    public boolean midprocess() {
      hooks |= 2;
      return true;
    }

    @Override
    public boolean postprocess() {
      hooks |= 4;
      return true;
    }
  }

  static Map<String, Integer> expected() {
    Map<String, Integer> m = new TreeMap<>();
    for (String line : LINES) {
      for (String w : line.toLowerCase().split("[^a-z]+")) {
        if (!w.isEmpty()) m.merge(w, 1, Integer::sum);
      }
    }
    return m;
  }

  static DB lines(String name) {
    DB db = Bytes.open(name, 0);
    for (int i = 0; i < LINES.length; i++) assertTrue(db.set(b("line" + i), b(LINES[i])));
    return db;
  }

  private void countsWords(int opts, String tmppath) {
    for (String name : new String[] {"-", "%", new File(tmp.getRoot(), "src.zbh").getPath()}) {
      DB db = lines(name);
      WordCount job = new WordCount();
      assertTrue(name + " " + opts, job.execute(db, tmppath, opts));
      assertEquals(expected(), new TreeMap<>(job.counts));
      assertEquals(7, job.hooks);
      db.destruct();
    }
    String[] left = tmp.getRoot().list((d, n) -> n.startsWith("mr-"));
    assertEquals(0, left.length);
  }

  @Test
  public void countsWordsOnTheCallingThread() {
    countsWords(0, null);
    countsWords(MapReduce.MR_CURSOR_SCAN, "");
    countsWords(MapReduce.MR_NO_COMPRESSION, tmp.getRoot().getPath());
  }

  @Test
  public void countsWordsOnWorkerThreads() {
    int all = MapReduce.MR_PARALLEL_MAP | MapReduce.MR_PARALLEL_REDUCE
        | MapReduce.MR_PARALLEL_FLUSH;
    int[] modes = {MapReduce.MR_PARALLEL_MAP, MapReduce.MR_PARALLEL_REDUCE,
        MapReduce.MR_PARALLEL_FLUSH, all};
    for (int opts : modes) {
      countsWords(opts, null);
      countsWords(opts, tmp.getRoot().getPath());
    }
    // The reduce workers are threads of the framework, attached to the virtual machine.
    DB db = lines("+");
    WordCount job = new WordCount();
    assertTrue(job.execute(db, null, MapReduce.MR_PARALLEL_REDUCE));
    assertFalse(job.reducers.contains(Thread.currentThread()));
    db.destruct();
  }

  @Test
  public void failuresOfCallbacks() {
    DB db = lines("+");
    DB loud = new DB(DB.GEXCEPTIONAL);
    assertTrue(loud.open("+", DB.OWRITER));
    assertTrue(loud.set(b("k"), b("v")));
    // A false map: "mapper failed", code 8, no exception even with them on.
    MapReduce refuses = new WordCount() {
      @Override
      public boolean map(byte[] key, byte[] value) {
        return false;
      }
    };
    assertFalse(refuses.execute(loud, null, 0));
    assertEquals("mapper failed", loud.error().message());
    // A throwing reduce: the job goes on and execute raises the exception after it.
    WordCount throwing = new WordCount() {
      @Override
      public boolean reduce(byte[] key, ValueIterator values) {
        super.reduce(key, values);
        if (s(key).equals("dog")) throw new IllegalStateException("reduce " + s(key));
        return true;
      }
    };
    try {
      throwing.execute(db, null, 0);
      fail("no exception");
    } catch (IllegalStateException e) {
      assertEquals("reduce dog", e.getMessage());
    }
    // The callback that threw returned false: keys after it are not reduced.
    assertEquals(new TreeMap<>(expected()).headMap("dog", true), new TreeMap<>(throwing.counts));
    // A temporary path that is no directory.
    File file = new File(tmp.getRoot(), "file");
    assertTrue(db.set(b("x"), b("y")));
    assertTrue(db.dump_snapshot(file.getPath()));
    assertFalse(new WordCount().execute(db, file.getPath(), 0));
    assertEquals(Error.NOREPOS, db.error().code());
    try {
      new WordCount().execute(null, null, 0);
      fail("no exception");
    } catch (IllegalArgumentException e) {
      assertEquals("illegal argument", e.getMessage());
    }
    db.destruct();
    loud.destruct();
  }

  /** emit and next outside their callbacks fail cleanly instead of reaching a finished job. */
  @Test
  public void emitAndNextOutsideTheirCallbacksFail() {
    DB db = lines("+");
    ValueIterator[] kept = new ValueIterator[1];
    boolean[] emitted = new boolean[2];
    WordCount job = new WordCount() {
      @Override
      public boolean reduce(byte[] key, ValueIterator values) {
        kept[0] = values;
        emitted[0] = emit(b("late"), b("1"));
        return super.reduce(key, values);
      }

      @Override
      public boolean postprocess() {
        emitted[1] = emit(b("later"), b("1"));
        return super.postprocess();
      }
    };
    assertFalse(job.emit(b("before"), b("1")));
    assertTrue(job.execute(db, null, 0));
    assertFalse(emitted[0]);
    assertFalse(emitted[1]);
    assertFalse(job.emit(b("after"), b("1")));
    assertNull(kept[0].next());
    assertEquals(expected(), new TreeMap<>(job.counts));
    db.destruct();
  }
}
