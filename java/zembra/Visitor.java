package zembra;

/**
 * Visits one record for {@link DB#accept}, {@link DB#accept_bulk}, {@link DB#iterate} and
 * {@link Cursor#accept}. A result is the record's new value, null or {@link #NOP} to leave it
 * unchanged, or {@link #REMOVE} to delete it. The two markers are recognised by identity, never by
 * their bytes. A visit that is not writable may only answer null or NOP; any other answer leaves
 * the record as it is and the call raises a RuntimeException when it returns.
 *
 * <p>An exception thrown by a visit is held: the database call goes on with the next record and
 * raises the exception when it returns (the last one, when several were thrown).
 */
public interface Visitor {
  /** The answer that leaves the record unchanged. */
  byte[] NOP = Utility.init_visitor_NOP();
  /** The answer that removes the record. */
  byte[] REMOVE = Utility.init_visitor_REMOVE();

  /** Visits an existing record. */
  byte[] visit_full(byte[] key, byte[] value);

  /** Visits a key that has no record. */
  byte[] visit_empty(byte[] key);
}
