package zembra;

/**
 * A position in a database, made by {@link DB#cursor}. Failures are reported through its
 * database: its error record and its exceptions. {@link #disable} ends the native cursor at once;
 * {@link #destruct} (or the garbage collector) hands it to the queue of cursors that the next
 * {@link DB#cursor} or {@link DB#close} of its database deletes.
 */
public class Cursor {
  static {
    Loader.load();
  }

  private long ptr_ = 0;
  private DB db_ = null;

  /** A cursor on db, before its first record. */
  public Cursor(DB db) {
    initialize(db);
  }

  @Override
  @SuppressWarnings({"deprecation", "removal"})
  protected void finalize() {
    destruct();
  }

  private native void initialize(DB db);

  /** Queues the native cursor for deletion; a second call does nothing. */
  public native void destruct();

  /** Deletes the native cursor now; later calls fail without raising. */
  public native void disable();

  public native DB db();

  public native Error error();

  public native boolean accept(Visitor visitor, boolean writable, boolean step);

  public native boolean set_value(byte[] value, boolean step);

  public native boolean remove();

  public native byte[] get_key(boolean step);

  public native byte[] get_value(boolean step);

  /** The key and the value. */
  public native byte[][] get(boolean step);

  /** The key and the value; the record is removed. */
  public native byte[][] seize();

  public native boolean jump();

  public native boolean jump(byte[] key);

  public native boolean jump_back();

  public native boolean jump_back(byte[] key);

  public native boolean step();

  public native boolean step_back();
}
