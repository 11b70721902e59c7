package zembra;

/** The values of one key in a {@link MapReduce#reduce} call, usable during that call only. */
public class ValueIterator {
  static {
    Loader.load();
  }

  private long ptr_ = 0;

  ValueIterator() {}

  /** The next value, or null after the last one (and once the reduce call has returned). */
  public native byte[] next();
}
