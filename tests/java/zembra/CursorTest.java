package zembra;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertSame;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;
import static zembra.Bytes.b;
import static zembra.Bytes.s;

import java.util.ArrayList;
import java.util.List;
import org.junit.Test;

public class CursorTest {
  private static DB filled(String name, int opts) {
    DB db = Bytes.open(name, opts);
    for (String k : new String[] {"a", "b", "c", "d"}) assertTrue(db.set(b(k), b(k + k)));
    return db;
  }

  @Test
  public void walksForwardAndBackward() {
    DB db = filled("%", 0);
    Cursor cur = db.cursor();
    assertSame(db, cur.db());
    List<String> keys = new ArrayList<>();
    assertTrue(cur.jump());
    byte[][] rec;
    while ((rec = cur.get(true)) != null) keys.add(s(rec[0]) + s(rec[1]));
    assertEquals(List.of("aaa", "bbb", "ccc", "ddd"), keys);
    assertEquals(Error.NOREC, db.error().code());
    assertTrue(cur.jump_back());
    assertEquals("d", s(cur.get_key(false)));
    assertTrue(cur.step_back());
    assertEquals("cc", s(cur.get_value(false)));
    assertTrue(cur.jump(b("bb")));
    assertEquals("c", s(cur.get_key(false)));
    assertTrue(cur.jump_back(b("bb")));
    // After a backward jump the tree's cursor steps backward.
    assertEquals("b", s(cur.get_key(true)));
    assertEquals("a", s(cur.get_key(false)));
    cur.destruct();
    db.destruct();
  }

  @Test
  public void changesRecordsUnderTheCursor() {
    DB db = filled("+", 0);
    Cursor cur = db.cursor();
    assertTrue(cur.jump());
    assertTrue(cur.set_value(b("A"), true));
    assertEquals("A", s(db.get(b("a"))));
    assertTrue(cur.remove());
    assertNull(db.get(b("b")));
    byte[][] seized = cur.seize();
    assertEquals("c", s(seized[0]));
    assertEquals("cc", s(seized[1]));
    assertNull(db.get(b("c")));
    assertTrue(cur.accept(new VisitorTest.Fixed(b("D")), true, false));
    assertEquals("D", s(db.get(b("d"))));
    assertTrue(cur.step() || db.error().code() == Error.NOREC);
    assertEquals(2, db.count());
    cur.destruct();
    db.destruct();
  }

  @Test
  public void failuresRaiseThroughTheDatabase() {
    DB db = filled("+", DB.GEXCEPTIONAL);
    Cursor cur = db.cursor();
    // Code 7 does not raise.
    assertTrue(cur.jump(b("zz")) == false);
    assertNull(cur.get_key(false));
    assertEquals(Error.NOREC, cur.error().code());
    // Code 2 does: a closed database.
    assertTrue(db.close());
    try {
      cur.jump();
      fail("no exception");
    } catch (Error.XINVALID e) {
      assertEquals("2: not opened", e.getMessage());
    }
    cur.destruct();
    db.destruct();
  }

  @Test
  public void disabledCursorFailsQuietly() {
    DB db = filled("-", DB.GEXCEPTIONAL);
    Cursor cur = db.cursor();
    assertTrue(cur.jump());
    cur.disable();
    assertNull(cur.get_key(false));
    assertFalse(cur.jump());
    assertFalse(cur.step());
    assertNull(cur.error());
    assertSame(db, cur.db());
    cur.disable();
    cur.destruct();
    cur.destruct();
    assertFalse(cur.jump());
    db.destruct();
  }

  /**
   * A discarded cursor waits in the queue until a cursor is made on its database or the database
   * is closed. A cursor made on another database inside a visitor, while the visited database's
   * lock is held, leaves the queued cursors of the visited one alone instead of deadlocking on
   * that lock.
   */
  @Test
  public void queuedCursorsAreDeletedOutsideDatabaseCalls() {
    String[] names = {"-", "+", ":", "*", "%"};
    for (String name : names) {
      DB db = filled(name, 0);
      DB other = filled(name, 0);
      Visitor inside = new Visitor() {
        @Override
        public byte[] visit_full(byte[] key, byte[] value) {
          Cursor c = other.cursor();
          assertTrue(c.jump());
          c.destruct();
          return null;
        }

        @Override
        public byte[] visit_empty(byte[] key) {
          return visit_full(key, null);
        }
      };
      for (int i = 0; i < 3; i++) {
        Cursor old = db.cursor();
        assertTrue(old.jump());
        old.destruct();
        assertTrue(name, db.accept(b("a"), inside, true));
        assertTrue(db.iterate(inside, false));
      }
      Cursor next = db.cursor();
      assertTrue(next.jump());
      next.destruct();
      assertTrue(db.close());
      assertTrue(other.close());
      // Cursors queued after the close belong to no open database and go with it.
      Cursor late = db.cursor();
      late.destruct();
      db.destruct();
      other.destruct();
    }
  }

  /** A database destructed before its cursors: the cursors fail and may still be discarded. */
  @Test
  public void cursorsOutliveTheirDatabase() {
    DB db = filled("%", 0);
    Cursor kept = db.cursor();
    Cursor queued = db.cursor();
    assertTrue(kept.jump());
    queued.destruct();
    db.destruct();
    assertNull(kept.get_key(false));
    assertFalse(kept.step());
    kept.destruct();
    DB again = filled("%", 0);
    Cursor c = again.cursor();
    assertTrue(c.jump());
    c.destruct();
    again.destruct();
  }
}
