package zembra;

/** Loads the native library libjzembra once, before the first native method of any class runs. */
final class Loader {
  private static boolean loaded = false;

  private Loader() {}

  /** Loads "jzembra" from java.library.path (for instance -Djava.library.path=DIR). */
  static synchronized void load() {
    if (loaded) return;
    System.loadLibrary("jzembra");
    loaded = true;
  }
}
