package zembra;

import java.nio.charset.StandardCharsets;

/** Small helpers of the tests: texts as UTF-8 byte arrays and back. */
final class Bytes {
  private Bytes() {}

  static byte[] b(String text) {
    return text.getBytes(StandardCharsets.UTF_8);
  }

  static String s(byte[] bytes) {
    return bytes == null ? null : new String(bytes, StandardCharsets.UTF_8);
  }

  /** A writable database opened on name, failing the test when it does not open. */
  static DB open(String name, int opts) {
    DB db = new DB(opts);
    if (!db.open(name, DB.OWRITER | DB.OCREATE | DB.OTRUNCATE)) {
      throw new AssertionError("open " + name + ": " + db.error());
    }
    return db;
  }
}
