package zembra;

/**
 * Runs while a database is synchronized ({@link DB#synchronize}) or occupied
 * ({@link DB#occupy}), with the database's path, record count and size. False fails the call.
 * An exception thrown here is raised when that call returns.
 */
public interface FileProcessor {
  boolean process(String path, long count, long size);
}
