package zembra;

/**
 * The last error of a database on the calling thread ({@link DB#error}, {@link Cursor#error}),
 * and the exceptions a database made with {@link DB#GEXCEPTIONAL} raises. The exception classes
 * are named by the error codes; a database raises them for the codes 1 to 5, 9 and 15 only.
 */
public class Error {
  public static final int SUCCESS = 0;
  public static final int NOIMPL = 1;
  public static final int INVALID = 2;
  public static final int NOREPOS = 3;
  public static final int NOPERM = 4;
  public static final int BROKEN = 5;
  public static final int DUPREC = 6;
  public static final int NOREC = 7;
  public static final int LOGIC = 8;
  public static final int SYSTEM = 9;
  public static final int MISC = 15;

  static {
    Loader.load();
  }

  private final int code;
  private final String message;

  /** An error of a code with its message. */
  public Error(int code, String message) {
    this.code = code;
    this.message = message;
  }

  public int code() {
    return code;
  }

  public String name() {
    return codename(code);
  }

  public String message() {
    return message;
  }

  /** "name: message", for instance "invalid operation: not opened". */
  @Override
  public String toString() {
    return name() + ": " + message;
  }

  /** The name of a code: "success", "not implemented", ..., "miscellaneous error". */
  public static native String codename(int code);

  /** The common base of the exceptions, with the message "code: message". */
  public static class X extends RuntimeException {
    private static final long serialVersionUID = 1L;

    public X(String message) {
      super(message);
    }
  }

  public static class XSUCCESS extends X {
    private static final long serialVersionUID = 1L;

    public XSUCCESS(String message) {
      super(message);
    }
  }

  public static class XNOIMPL extends X {
    private static final long serialVersionUID = 1L;

    public XNOIMPL(String message) {
      super(message);
    }
  }

  public static class XINVALID extends X {
    private static final long serialVersionUID = 1L;

    public XINVALID(String message) {
      super(message);
    }
  }

  public static class XNOREPOS extends X {
    private static final long serialVersionUID = 1L;

    public XNOREPOS(String message) {
      super(message);
    }
  }

  public static class XNOPERM extends X {
    private static final long serialVersionUID = 1L;

    public XNOPERM(String message) {
      super(message);
    }
  }

  public static class XBROKEN extends X {
    private static final long serialVersionUID = 1L;

    public XBROKEN(String message) {
      super(message);
    }
  }

  public static class XDUPREC extends X {
    private static final long serialVersionUID = 1L;

    public XDUPREC(String message) {
      super(message);
    }
  }

  public static class XNOREC extends X {
    private static final long serialVersionUID = 1L;

    public XNOREC(String message) {
      super(message);
    }
  }

  public static class XLOGIC extends X {
    private static final long serialVersionUID = 1L;

    public XLOGIC(String message) {
      super(message);
    }
  }

  public static class XSYSTEM extends X {
    private static final long serialVersionUID = 1L;

    public XSYSTEM(String message) {
      super(message);
    }
  }

  public static class XMISC extends X {
    private static final long serialVersionUID = 1L;

    public XMISC(String message) {
      super(message);
    }
  }
}
