package zembra;

/**
 * A map-reduce job over a database: {@link #map} is called for every record and hands
 * intermediate records to {@link #emit}; they are sorted by key, and {@link #reduce} is called
 * once per key with all its values. {@link #execute} runs the job; emit may be called only from
 * map, preprocess and midprocess of a running job (elsewhere it returns false).
 *
 * <p>With {@link #MR_PARALLEL_MAP} map runs on several threads at once, and with
 * {@link #MR_PARALLEL_REDUCE} reduce does; the callbacks must then be safe to call from several
 * threads. Except with {@link #MR_CURSOR_SCAN}, the callbacks run while the source database is
 * being scanned and must not use it.
 */
public abstract class MapReduce {
  public static final int MR_CURSOR_SCAN = 1 << 0;
  public static final int MR_PARALLEL_MAP = 1 << 1;
  public static final int MR_PARALLEL_REDUCE = 1 << 2;
  public static final int MR_PARALLEL_FLUSH = 1 << 3;
  public static final int MR_NO_COMPRESSION = 1 << 8;

  static {
    Loader.load();
  }

  private long ptr_ = 0;

  /** Called once per source record; false fails the job. */
  public abstract boolean map(byte[] key, byte[] value);

  /** Called once per intermediate key; values is usable during the call only. */
  public abstract boolean reduce(byte[] key, ValueIterator values);

  public boolean preprocess() {
    return true;
  }

  public boolean midprocess() {
    return true;
  }

  public boolean postprocess() {
    return true;
  }

  /**
   * Runs the job over db with the temporary databases in memory (tmppath null or empty) or in
   * files under the directory tmppath, and the MR_* option bits.
   */
  public native boolean execute(DB db, String tmppath, int opts);

  /** Hands one intermediate record to the running job. */
  public native boolean emit(byte[] key, byte[] value);
}
