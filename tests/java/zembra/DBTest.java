package zembra;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;
import static zembra.Bytes.b;
import static zembra.Bytes.s;

import java.io.File;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Map;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.TemporaryFolder;

public class DBTest {
  @Rule public TemporaryFolder tmp = new TemporaryFolder();

  private String path(String name) {
    return new File(tmp.getRoot(), name).getPath();
  }

  /** Every engine by name: the record operations, count, path and the type in the status. */
  @Test
  public void opensEveryEngineByNameAndKeepsRecords() {
    String[][] names = {
      {"-", "16"}, {"+", "17"}, {":", "24"}, {"*", "32"}, {"%", "33"},
      {path("t.zbh"), "48"}, {path("t.zbt"), "49"}, {path("t.zbd"), "64"},
      {path("t.zbf"), "65"},
    };
    for (String[] name : names) {
      DB db = Bytes.open(name[0], 0);
      try {
        assertTrue(name[0], db.set(b("apple"), b("red")));
        assertTrue(db.add(b("banana"), b("yellow")));
        assertFalse(db.add(b("banana"), b("green")));
        assertEquals(Error.DUPREC, db.error().code());
        assertTrue(db.replace(b("banana"), b("green")));
        assertFalse(db.replace(b("cherry"), b("dark")));
        assertTrue(db.append(b("apple"), b("!")));
        assertEquals("red!", s(db.get(b("apple"))));
        assertEquals("green", s(db.seize(b("banana"))));
        assertNull(db.get(b("banana")));
        assertEquals(1, db.count());
        assertTrue(db.size() > 0);
        assertEquals(name[0], db.path());
        assertEquals(name[1], db.status().get("type"));
        assertTrue(db.close());
        assertTrue(db.open(name[0], DB.OREADER));
        boolean memory = name[0].length() == 1;
        assertEquals(name[0], memory ? 0 : 1, db.count());
        assertTrue(db.close());
      } finally {
        db.destruct();
      }
    }
  }

  @Test
  public void incrementCasAndRemove() {
    DB db = Bytes.open("+", DB.GEXCEPTIONAL);
    assertEquals(15, db.increment(b("n"), 5, 10));
    assertEquals(12, db.increment(b("n"), -3, 0));
    assertEquals(2.5, db.increment_double(b("d"), 1.25, 1.25), 0.0);
    // A record that is no 8-byte number: the minimum long and no exception, even with them on.
    assertTrue(db.set(b("text"), b("abc")));
    assertEquals(Long.MIN_VALUE, db.increment(b("text"), 1, 0));
    assertEquals(Error.LOGIC, db.error().code());
    assertTrue(Double.isNaN(db.increment_double(b("text"), 1, 0)));
    // cas: a null old value requires absence, a null new value removes.
    assertTrue(db.cas(b("c"), null, b("1")));
    assertFalse(db.cas(b("c"), null, b("2")));
    assertFalse(db.cas(b("c"), b("x"), b("2")));
    assertTrue(db.cas(b("c"), b("1"), b("2")));
    assertTrue(db.cas(b("c"), b("2"), null));
    assertNull(db.get(b("c")));
    assertTrue(db.remove(b("text")));
    assertFalse(db.remove(b("text")));
    assertEquals(Error.NOREC, db.error().code());
    db.destruct();
  }

  /** Keys and values are bytes: empty, with zero bytes, and not UTF-8 at all. */
  @Test
  public void keepsEmptyZeroAndNonUtf8Bytes() {
    DB db = Bytes.open("+", 0);
    byte[][] keys = {
      {}, {0}, {0, 0, 'a'}, {(byte) 0xff, (byte) 0xfe}, {(byte) 0xc3}, {(byte) 0xed, (byte) 0xa0,
        (byte) 0x80}, {(byte) 0xf0, (byte) 0x9f, (byte) 0x98, (byte) 0x80}, {'k', 0, (byte) 0x80},
    };
    for (int i = 0; i < keys.length; i++) {
      assertTrue(db.set(keys[i], new byte[] {(byte) i, 0, (byte) 0xff}));
    }
    assertEquals(keys.length, db.count());
    for (int i = 0; i < keys.length; i++) {
      assertArrayEquals(new byte[] {(byte) i, 0, (byte) 0xff}, db.get(keys[i]));
    }
    assertTrue(db.set(b("empty"), new byte[0]));
    assertArrayEquals(new byte[0], db.get(b("empty")));
    // Keys turned into Strings as new String(key, UTF_8) makes them: a zero byte is U+0000,
    // bytes that are no UTF-8 become U+FFFD, a four-byte character a surrogate pair.
    ArrayList<String> found = db.match_prefix("", -1);
    assertEquals(Arrays.asList("", "\u0000", "\u0000\u0000a", "empty", "k\u0000\ufffd", "\ufffd",
        "\ufffd\ufffd\ufffd", "\ud83d\ude00", "\ufffd\ufffd"), found);
    for (byte[] key : keys) assertTrue(found.contains(s(key)));
    db.destruct();
  }

  @Test
  public void bulkOperations() {
    DB db = Bytes.open("+", 0);
    // An odd element is ignored, a pair with a null is skipped, the later value of a key wins.
    byte[][] recs = {b("a"), b("1"), b("b"), null, b("c"), b("3"), b("a"), b("4"), b("odd")};
    assertEquals(2, db.set_bulk(recs, true));
    assertEquals("4", s(db.get(b("a"))));
    assertNull(db.get(b("odd")));
    byte[][] got = db.get_bulk(new byte[][] {b("c"), null, b("a"), b("zz")}, false);
    assertEquals(4, got.length);
    assertEquals("a", s(got[0]));
    assertEquals("4", s(got[1]));
    assertEquals("c", s(got[2]));
    assertEquals("3", s(got[3]));
    assertEquals(0, db.get_bulk(new byte[][] {b("x"), b("y")}, true).length);
    assertEquals(1, db.remove_bulk(new byte[][] {b("a"), b("x"), null}, true));
    assertEquals(1, db.count());
    db.destruct();
  }

  /** With exceptions off only the failure values tell; with them on codes 1-5, 9, 15 raise. */
  @Test
  public void failuresAreValuesOrExceptionsByTheMask() {
    DB quiet = new DB();
    assertFalse(quiet.clear());
    assertEquals(Error.INVALID, quiet.error().code());
    assertEquals("not opened", quiet.error().message());
    assertNull(quiet.path());
    assertNull(quiet.status());
    assertEquals(-1, quiet.count());
    assertEquals(-1, quiet.size());
    assertFalse(quiet.synchronize(false, null));
    assertFalse(quiet.open(path("missing/t.zbh"), DB.OWRITER | DB.OCREATE));
    quiet.destruct();

    DB loud = new DB(DB.GEXCEPTIONAL);
    try {
      loud.clear();
      fail("no exception");
    } catch (Error.XINVALID e) {
      assertEquals("2: not opened", e.getMessage());
    }
    try {
      loud.occupy(true, null);
      fail("no exception");
    } catch (Error.XINVALID e) {
      assertEquals("2: not opened", e.getMessage());
    }
    try {
      loud.status();
      fail("no exception");
    } catch (Error.XINVALID e) {
      assertEquals(Error.INVALID, loud.error().code());
    }
    try {
      loud.open(path("missing/t.zbh"), DB.OWRITER | DB.OCREATE);
      fail("no exception");
    } catch (Error.X e) {
      assertTrue(e.getMessage(), e instanceof Error.XNOREPOS);
    }
    assertTrue(loud.open("-", DB.OWRITER));
    // Codes 6 and 7 never raise.
    assertTrue(loud.add(b("k"), b("v")));
    assertFalse(loud.add(b("k"), b("v")));
    assertNull(loud.get(b("none")));
    assertEquals(Error.NOREC, loud.error().code());
    loud.destruct();
  }

  @Test
  public void nullArgumentsAreIllegal() {
    DB db = Bytes.open("-", 0);
    Runnable[] calls = {
      () -> db.set(null, b("v")), () -> db.set(b("k"), null), () -> db.get(null),
      () -> db.accept(b("k"), null, false), () -> db.iterate(null, false),
      () -> db.set_bulk(null, true), () -> db.open(null, 0), () -> db.copy(null),
      () -> db.match_prefix(null, 1), () -> db.merge(null, DB.MSET),
    };
    for (Runnable call : calls) {
      try {
        call.run();
        fail("no exception");
      } catch (IllegalArgumentException e) {
        assertEquals("illegal argument", e.getMessage());
      }
    }
    db.destruct();
    // A destructed database is gone: calls fail as with a null argument, a second destruct is
    // harmless.
    db.destruct();
    try {
      db.count();
      fail("no exception");
    } catch (IllegalArgumentException e) {
      assertEquals("illegal argument", e.getMessage());
    }
  }

  @Test
  public void transactionsSnapshotsCopyAndMerge() throws Exception {
    DB db = Bytes.open(path("t.zbh"), 0);
    assertTrue(db.set(b("a"), b("1")));
    assertTrue(db.begin_transaction(false));
    assertTrue(db.set(b("b"), b("2")));
    assertTrue(db.end_transaction(false));
    assertNull(db.get(b("b")));
    assertTrue(db.begin_transaction(true));
    assertTrue(db.set(b("b"), b("2")));
    assertTrue(db.end_transaction(true));
    assertEquals(2, db.count());

    String snap = path("t.snap");
    assertTrue(db.dump_snapshot(snap));
    DB other = Bytes.open("+", 0);
    assertTrue(other.load_snapshot(snap));
    assertEquals("2", s(other.get(b("b"))));
    assertFalse(other.load_snapshot(path("none.snap")));
    assertTrue(db.copy(path("copy.zbh")));
    DB copy = new DB();
    assertTrue(copy.open(path("copy.zbh"), DB.OREADER));
    assertEquals(2, copy.count());

    DB dest = Bytes.open("+", 0);
    assertTrue(dest.set(b("a"), b("old")));
    assertTrue(dest.merge(new DB[0], DB.MSET));
    assertEquals(1, dest.count());
    assertTrue(dest.merge(new DB[] {db, other}, DB.MADD));
    assertEquals("old", s(dest.get(b("a"))));
    assertEquals("2", s(dest.get(b("b"))));
    assertFalse(dest.merge(new DB[] {db, null}, DB.MSET));
    for (DB d : new DB[] {db, other, copy, dest}) d.destruct();
  }

  @Test
  public void searchesKeysAndReportsStatus() {
    DB db = Bytes.open("%", 0);
    for (String k : new String[] {"apple", "apricot", "banana", "avocado"}) {
      assertTrue(db.set(b(k), b("v")));
    }
    assertEquals(Arrays.asList("apple", "apricot"), db.match_prefix("ap", -1));
    assertEquals(Arrays.asList("apple"), db.match_prefix("ap", 1));
    assertEquals(Arrays.asList("apricot", "avocado"), db.match_regex("^a.*o", -1));
    assertNull(db.match_regex("(", -1));
    Map<String, String> status = db.status();
    assertEquals("4", status.get("count"));
    assertEquals("%", status.get("path"));
    db.destruct();
  }
}
