package zembra;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;
import static org.junit.Assume.assumeTrue;
import static zembra.Bytes.b;
import static zembra.Bytes.s;

import java.io.File;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.TemporaryFolder;

/**
 * Strings cross into the database as the bytes of String.getBytes(UTF_8) and come back as
 * new String(bytes, UTF_8) makes them, so that the String and the byte[] forms of the API name
 * the same keys: U+0000, a two- and a three-byte character, a character beyond U+FFFF.
 */
public class TextsTest {
  @Rule public TemporaryFolder tmp = new TemporaryFolder();

  static final String[] TEXTS = {
    "a\u0000b", "\u0000", "x\u00e9", "\u20ac", "\ud83d\ude00", "k\u00e9\u20ac\ud83d\ude00\u0000z",
    "plain",
  };

  private String path(String name) {
    return new File(tmp.getRoot(), name).getPath();
  }

  /** Whether the virtual machine names files in UTF-8, so that java.io.File sees our names. */
  private static boolean utf8Names() {
    return "UTF-8".equalsIgnoreCase(System.getProperty("sun.jnu.encoding"));
  }

  @Test
  public void textsAndByteArraysNameTheSameKeys() {
    String[] names = {"+", "-", ":", "*", "%", path("t.zbh"), path("t.zbt"), path("t.zbd")};
    for (String name : names) {
      DB db = Bytes.open(name, 0);
      for (String text : TEXTS) assertTrue(db.set(b(text), b("v" + text)));
      for (String text : TEXTS) {
        // The prefix given as a String finds the key stored as bytes, and comes back as the
        // same String; its bytes fetch the record.
        ArrayList<String> found = db.match_prefix(text, -1);
        assertTrue(name + " " + text + " " + found, found.contains(text));
        for (String key : found) {
          assertTrue(key, key.startsWith(text));
          assertArrayEquals(b("v" + key), db.get(b(key)));
        }
      }
      ArrayList<String> all = db.match_prefix("", -1);
      assertEquals(TEXTS.length, all.size());
      for (String text : TEXTS) assertTrue(all.contains(text));
      // Regular expressions are matched against the stored bytes.
      assertEquals(2, db.match_regex("\ud83d\ude00", -1).size());
      assertEquals(2, db.match_regex("\u20ac", -1).size());
      assertEquals(List.of("x\u00e9"), db.match_regex("^x\u00e9$", -1));
      // A cursor hands out the same bytes.
      Cursor cur = db.cursor();
      assertTrue(cur.jump());
      int n = 0;
      byte[][] rec;
      while ((rec = cur.get(true)) != null) {
        String key = s(rec[0]);
        assertTrue(key, all.contains(key));
        assertArrayEquals(b(key), rec[0]);
        assertEquals("v" + key, s(rec[1]));
        n++;
      }
      assertEquals(TEXTS.length, n);
      cur.destruct();
      db.destruct();
    }
  }

  /** Unpaired surrogates become '?' both ways, as String.getBytes(UTF_8) makes them. */
  @Test
  public void unpairedSurrogatesBecomeQuestionMarks() {
    DB db = Bytes.open("+", 0);
    assertTrue(db.set(b("x\ud800y"), b("1")));
    assertArrayEquals(b("x?y"), b("x\ud800y"));
    assertEquals(List.of("x?y"), db.match_prefix("x\udc00", -1));
    assertEquals(List.of("x?y"), db.match_prefix("x?", -1));
    db.destruct();
  }

  /** Paths are texts too: the file made is the one the String names. */
  @Test
  public void pathsNameTheFilesTheirStringsName() {
    String name = path("d\u00e9\u20ac\ud83d\ude00.zbh");
    DB db = Bytes.open(name, 0);
    assertTrue(db.set(b("\ud83d\ude00"), b("\u0000\u20ac")));
    assertEquals(name, db.path());
    assertTrue(db.status().get("path").equals(name));
    String copy = path("c\ud83d\ude00.zbh");
    String snap = path("s\u00e9\ud83d\ude00");
    assertTrue(db.copy(copy));
    assertTrue(db.dump_snapshot(snap));
    assertTrue(db.close());
    assertTrue(db.open(copy, DB.OREADER));
    assertArrayEquals(b("\u0000\u20ac"), db.get(b("\ud83d\ude00")));
    assertTrue(db.close());
    assertTrue(db.open("+", DB.OWRITER));
    assertTrue(db.load_snapshot(snap));
    assertArrayEquals(b("\u0000\u20ac"), db.get(b("\ud83d\ude00")));
    db.destruct();
    if (utf8Names()) {
      for (String made : new String[] {name, copy, snap}) {
        assertTrue(made, new File(made).isFile());
      }
      File dir = new File(tmp.getRoot(), "r\ud83d\ude00");
      assertTrue(dir.mkdir());
      assertTrue(Utility.remove_files_recursively(dir.getPath()));
      assertFalse(dir.exists());
    }
  }

  /** A text holding U+0000 names no file: every native taking a path refuses it. */
  @Test
  public void pathsHoldingZeroAreRefused() throws Exception {
    File victim = new File(tmp.getRoot(), "victim");
    assertTrue(victim.mkdir());
    assertTrue(new File(victim, "keep").createNewFile());
    DB db = Bytes.open("+", 0);
    DB closed = new DB();
    String bad = victim.getPath() + "\u0000.zbh";
    Runnable[] calls = {
      () -> closed.open(bad, DB.OWRITER | DB.OCREATE), () -> db.copy(bad),
      () -> db.dump_snapshot(bad), () -> db.load_snapshot(bad),
      () -> Utility.remove_files_recursively(victim.getPath() + "\u0000"),
      () -> new MapReduceTest.WordCount().execute(db, victim.getPath() + "\u0000", 0),
    };
    for (Runnable call : calls) {
      try {
        call.run();
        fail("no exception");
      } catch (IllegalArgumentException e) {
        assertEquals("illegal argument", e.getMessage());
      }
    }
    assertTrue(new File(victim, "keep").exists());
    assertFalse(new File(victim.getPath() + ".zbh").exists());
    closed.destruct();
    db.destruct();
  }

  /** Map-reduce over keys and values holding the texts, with temporaries in a path of them. */
  @Test
  public void mapReduceCarriesTheTexts() {
    File dir = new File(tmp.getRoot(), "t\u00e9\ud83d\ude00");
    assertTrue(dir.mkdir() || !utf8Names());
    DB db = Bytes.open("%", 0);
    for (String text : TEXTS) assertTrue(db.set(b(text), b(text + text)));
    Map<String, String> seen = new ConcurrentHashMap<>();
    MapReduce job = new MapReduce() {
      @Override
      public boolean map(byte[] key, byte[] value) {
        return emit(value, key);
      }

      @Override
      public boolean reduce(byte[] key, ValueIterator values) {
        byte[] v = values.next();
        assertNotNull(v);
        seen.put(s(key), s(v));
        return true;
      }
    };
    assertTrue(job.execute(db, utf8Names() ? dir.getPath() : null, 0));
    assertEquals(TEXTS.length, seen.size());
    for (String text : TEXTS) assertEquals(text, seen.get(text + text));
    db.destruct();
  }
}
