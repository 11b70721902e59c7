// ZbExample.java: a short tour of the Java binding: open a database by name, store, read, walk
// and change records, see failures as values and as exceptions, and count words with a
// map-reduce job.
//
//   java -cp zembra.jar:zbexample.jar -Djava.library.path=DIR ZbExample
// where DIR is the folder of libjzembra.
import java.nio.charset.StandardCharsets;
import zembra.Cursor;
import zembra.DB;
import zembra.MapReduce;
import zembra.ValueIterator;
import zembra.Visitor;

public class ZbExample {
  static byte[] b(String text) {
    return text.getBytes(StandardCharsets.UTF_8);
  }

  static String s(byte[] bytes) {
    return new String(bytes, StandardCharsets.UTF_8);
  }

  /** Counts the words of every value; reduce gets each word with one value per occurrence. */
  static class WordCount extends MapReduce {
    @Override
    public boolean map(byte[] key, byte[] value) {
      for (String word : s(value).toLowerCase().split("[^a-z]+")) {
        if (!word.isEmpty()) emit(b(word), new byte[0]);
      }
      return true;
    }

    @Override
    public boolean reduce(byte[] key, ValueIterator values) {
      int count = 0;
      while (values.next() != null) count++;
      System.out.println("  " + s(key) + " " + count);
      return true;
    }
  }

  public static void main(String[] args) {
    // "%" is a B+ tree in memory: records in key order. A file name such as "fruit.zbt" would
    // keep them in a file.
    DB db = new DB();
    if (!db.open("%", DB.OWRITER | DB.OCREATE)) {
      System.err.println("open: " + db.error());
      System.exit(1);
    }
    db.set(b("apple"), b("red and round"));
    db.set(b("banana"), b("yellow and long"));
    db.set(b("cherry"), b("dark red and round"));
    System.out.println("banana is " + s(db.get(b("banana"))));
    if (db.get(b("durian")) == null) System.out.println("durian: " + db.error());

    // A cursor walks the records in key order; get(true) moves on after reading.
    Cursor cur = db.cursor();
    if (cur.jump()) {
      byte[][] rec;
      while ((rec = cur.get(true)) != null) System.out.println(s(rec[0]) + ": " + s(rec[1]));
    }
    cur.destruct();

    // A visitor changes a record in place; Visitor.REMOVE would delete it.
    db.accept(b("apple"), new Visitor() {
      @Override
      public byte[] visit_full(byte[] key, byte[] value) {
        return b(s(value) + ", crisp");
      }

      @Override
      public byte[] visit_empty(byte[] key) {
        return Visitor.NOP;
      }
    }, true);
    System.out.println("apple is " + s(db.get(b("apple"))));

    System.out.println("word counts:");
    if (!new WordCount().execute(db, null, MapReduce.MR_PARALLEL_MAP)) {
      System.err.println("map-reduce: " + db.error());
    }
    System.out.println(db.count() + " records");
    db.close();
    db.destruct();

    // A database made with GEXCEPTIONAL raises its failures (here: not opened).
    DB strict = new DB(DB.GEXCEPTIONAL);
    try {
      strict.clear();
    } catch (zembra.Error.X e) {
      System.out.println("raised " + e.getClass().getSimpleName() + ": " + e.getMessage());
    }
    strict.destruct();
  }
}
