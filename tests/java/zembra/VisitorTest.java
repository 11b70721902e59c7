package zembra;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertSame;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;
import static zembra.Bytes.b;
import static zembra.Bytes.s;

import java.io.File;
import java.util.ArrayList;
import java.util.List;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.TemporaryFolder;

public class VisitorTest {
  @Rule public TemporaryFolder tmp = new TemporaryFolder();

  /** A visitor that answers one fixed result and notes what it saw. */
  static class Fixed implements Visitor {
    final byte[] answer;
    final List<String> seen = new ArrayList<>();

    Fixed(byte[] answer) {
      this.answer = answer;
    }

    @Override
    public byte[] visit_full(byte[] key, byte[] value) {
      seen.add(s(key) + "=" + s(value));
      return answer;
    }

    @Override
    public byte[] visit_empty(byte[] key) {
      seen.add(s(key));
      return answer;
    }
  }

  @Test
  public void answersChangeTheRecordByIdentityOfTheMarkers() {
    DB db = Bytes.open("+", 0);
    assertTrue(db.set(b("k"), b("v")));
    // An array with the marker's bytes is an ordinary value; only the marker itself counts.
    Object[][] cases = {
      {null, "v"}, {Visitor.NOP, "v"}, {b("new"), "new"}, {b("[NOP]"), "[NOP]"},
      {b("[REMOVE]"), "[REMOVE]"}, {Visitor.REMOVE, null},
    };
    for (Object[] c : cases) {
      Fixed v = new Fixed((byte[]) c[0]);
      assertTrue(db.accept(b("k"), v, true));
      assertEquals(c[1], s(db.get(b("k"))));
    }
    // A missing record: a value creates it.
    assertTrue(db.accept(b("m"), new Fixed(b("made")), true));
    assertEquals("made", s(db.get(b("m"))));
    db.destruct();
  }

  @Test
  public void markersAreMadeOnce() {
    assertSame(Visitor.NOP, Utility.init_visitor_NOP());
    assertSame(Visitor.REMOVE, Utility.init_visitor_REMOVE());
    DB db = Bytes.open("-", 0);
    assertTrue(db.set(b("k"), b("v")));
    assertTrue(db.accept(b("k"), new Fixed(Utility.init_visitor_REMOVE()), true));
    assertNull(db.get(b("k")));
    db.destruct();
  }

  @Test
  public void readOnlyVisitThatAnswersRaisesAndLeavesTheRecord() {
    DB db = Bytes.open("-", DB.GEXCEPTIONAL);
    assertTrue(db.set(b("k"), b("v")));
    for (byte[] answer : new byte[][] {b("x"), Visitor.REMOVE}) {
      try {
        db.accept(b("k"), new Fixed(answer), false);
        fail("no exception");
      } catch (RuntimeException e) {
        assertEquals("confliction with the read-only parameter", e.getMessage());
      }
      assertEquals("v", s(db.get(b("k"))));
    }
    assertTrue(db.accept(b("k"), new Fixed(Visitor.NOP), false));
    db.destruct();
  }

  @Test
  public void exceptionOfOneVisitIsRaisedAfterTheWholeIteration() {
    DB db = Bytes.open("+", 0);
    for (String k : new String[] {"a", "b", "c", "d"}) assertTrue(db.set(b(k), b(k)));
    List<String> seen = new ArrayList<>();
    Visitor v = new Visitor() {
      @Override
      public byte[] visit_full(byte[] key, byte[] value) {
        seen.add(s(key));
        if (s(key).equals("b")) throw new IllegalStateException("at b");
        return b(s(value) + "!");
      }

      @Override
      public byte[] visit_empty(byte[] key) {
        return null;
      }
    };
    try {
      db.iterate(v, true);
      fail("no exception");
    } catch (IllegalStateException e) {
      assertEquals("at b", e.getMessage());
    }
    assertEquals(List.of("a", "b", "c", "d"), seen);
    assertEquals("c!", s(db.get(b("c"))));
    assertEquals("b", s(db.get(b("b"))));
    // accept_bulk in key order, duplicates kept, nulls skipped.
    Fixed f = new Fixed(null);
    assertTrue(db.accept_bulk(new byte[][] {b("d"), null, b("zz"), b("a")}, f, false));
    assertEquals(3, f.seen.size());
    assertTrue(f.seen.contains("zz"));
    db.destruct();
  }

  @Test
  public void fileProcessorsRunAndTheirExceptionsWin() throws Exception {
    String path = new File(tmp.getRoot(), "t.zbh").getPath();
    DB db = Bytes.open(path, DB.GEXCEPTIONAL);
    assertTrue(db.set(b("a"), b("1")));
    List<String> seen = new ArrayList<>();
    assertTrue(db.synchronize(true, (p, count, size) -> {
      seen.add(p + " " + count + " " + (size > 0));
      return true;
    }));
    assertEquals(List.of(path + " 1 true"), seen);
    assertFalse(db.occupy(false, (p, count, size) -> false));
    assertEquals(Error.LOGIC, db.error().code());
    try {
      db.synchronize(false, (p, count, size) -> {
        throw new IllegalStateException("processor");
      });
      fail("no exception");
    } catch (IllegalStateException e) {
      assertEquals("processor", e.getMessage());
    }
    assertTrue(db.occupy(true, null));
    db.destruct();
  }
}
