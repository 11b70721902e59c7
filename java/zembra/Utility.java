package zembra;

/** Functions of the library that need no database. */
public final class Utility {
  static {
    Loader.load();
  }

  private Utility() {}

  /** The library's version, "1.2.76". */
  public static native String version();

  /** A decimal integer: leading blanks, an optional sign, digits; 0 when there are none. */
  public static native long atoi(String text);

  /** A decimal number with an optional unit letter (K, M, G, T, P, E), as an integer. */
  public static native long atoix(String text);

  /** A decimal floating-point number; "inf" and "nan" in either case. */
  public static native double atof(String text);

  /** The 64-bit hash that chooses the buckets of the hash engines. */
  public static native long hash_murmur(byte[] data);

  /** The 64-bit hash that names the record files of the directory engine. */
  public static native long hash_fnv(byte[] data);

  /** Removes a file, or a directory with everything in it. */
  public static native boolean remove_files_recursively(String path);

  /** The marker {@link Visitor#NOP}; every call returns the same array. */
  static native byte[] init_visitor_NOP();

  /** The marker {@link Visitor#REMOVE}; every call returns the same array. */
  static native byte[] init_visitor_REMOVE();
}
