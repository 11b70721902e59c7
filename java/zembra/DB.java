package zembra;

import java.util.ArrayList;
import java.util.Map;

/**
 * A database of any engine, opened by name: "-" (hash in memory), "+" (ordered, in memory), ":"
 * (stash), "*" (cache), "%" (tree in memory), or a file with the suffix ".zbh" (file hash),
 * ".zbt" (tree in a file), ".zbd" (directory), ".zbf" (tree in a directory) or ".zbx" (text),
 * each followed by tuning parameters written "#name=value".
 *
 * <p>Keys and values are byte arrays and travel unchanged, zero bytes included. Failures are
 * results: false, null, -1 (counts), {@link Long#MIN_VALUE} ({@link #increment}) or NaN
 * ({@link #increment_double}), and {@link #error} tells the calling thread's last failure. A
 * database made with {@link #GEXCEPTIONAL} also raises an {@link Error.X} for failures of the
 * codes 1 to 5, 9 and 15 (never for a duplicate or missing record, nor for a logical
 * inconsistency).
 *
 * <p>One object may be used by many threads at once. {@link #destruct} (or the garbage collector)
 * frees the native database; no method may be called afterwards.
 */
public class DB {
  /** Option of the constructor: raise exceptions for failures. */
  public static final int GEXCEPTIONAL = 1 << 0;

  /** Open modes: a reader (any mode without OWRITER reads only). */
  public static final int OREADER = 1 << 0;
  public static final int OWRITER = 1 << 1;
  public static final int OCREATE = 1 << 2;
  public static final int OTRUNCATE = 1 << 3;
  public static final int OAUTOTRAN = 1 << 4;
  public static final int OAUTOSYNC = 1 << 5;
  public static final int ONOLOCK = 1 << 6;
  public static final int OTRYLOCK = 1 << 7;
  public static final int ONOREPAIR = 1 << 8;

  /** Merge modes: overwrite, keep existing records, only existing records, append. */
  public static final int MSET = 0;
  public static final int MADD = 1;
  public static final int MREPLACE = 2;
  public static final int MAPPEND = 3;

  static {
    Loader.load();
  }

  private long ptr_ = 0;
  private int exbits_ = 0;

  /** A closed database whose failures are results only. */
  public DB() {
    this(0);
  }

  /** A closed database; opts is 0 or {@link #GEXCEPTIONAL}. */
  public DB(int opts) {
    initialize(opts);
  }

  /** Frees the native database when the object is collected without {@link #destruct}. */
  @Override
  @SuppressWarnings({"deprecation", "removal"})
  protected void finalize() {
    destruct();
  }

  private native void initialize(int opts);

  /** Closes the database when it is open and frees it; a second call does nothing. */
  public native void destruct();

  public native Error error();

  public native boolean open(String path, int mode);

  public native boolean close();

  public native boolean accept(byte[] key, Visitor visitor, boolean writable);

  public native boolean accept_bulk(byte[][] keys, Visitor visitor, boolean writable);

  public native boolean iterate(Visitor visitor, boolean writable);

  public native boolean set(byte[] key, byte[] value);

  public native boolean add(byte[] key, byte[] value);

  public native boolean replace(byte[] key, byte[] value);

  public native boolean append(byte[] key, byte[] value);

  public native long increment(byte[] key, long num, long orig);

  public native double increment_double(byte[] key, double num, double orig);

  /** Swaps oval for nval; a null oval requires absence, a null nval removes the record. */
  public native boolean cas(byte[] key, byte[] oval, byte[] nval);

  public native boolean remove(byte[] key);

  public native byte[] get(byte[] key);

  public native byte[] seize(byte[] key);

  /** Keys and values of the records found, alternately, in ascending key order. */
  public native byte[][] get_bulk(byte[][] keys, boolean atomic);

  /** Stores keys and values given alternately; returns the number stored. */
  public native long set_bulk(byte[][] recs, boolean atomic);

  public native long remove_bulk(byte[][] keys, boolean atomic);

  public native boolean clear();

  public native boolean synchronize(boolean hard, FileProcessor proc);

  public native boolean occupy(boolean writable, FileProcessor proc);

  public native boolean copy(String dest);

  public native boolean begin_transaction(boolean hard);

  public native boolean end_transaction(boolean commit);

  public native boolean dump_snapshot(String dest);

  public native boolean load_snapshot(String src);

  public native long count();

  public native long size();

  public native String path();

  public native Map<String, String> status();

  public native ArrayList<String> match_prefix(String prefix, long max);

  public native ArrayList<String> match_regex(String regex, long max);

  public native boolean merge(DB[] srcary, int mode);

  public native Cursor cursor();
}
