package zembra;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.TreeSet;
import org.junit.Test;

/**
 * Every native method declared by the classes has its function in libjzembra, and libjzembra
 * exports no function that no class declares. The exported names come from the file named by
 * the property zembra.symbols (the dynamic symbols of the library, one name a line).
 */
public class NativesTest {
  static final Class<?>[] CLASSES = {
    DB.class, Cursor.class, Error.class, Utility.class, MapReduce.class, ValueIterator.class,
  };

  /** The JNI escape of a name or a descriptor piece. */
  static String mangle(String s) {
    StringBuilder sb = new StringBuilder();
    for (char c : s.toCharArray()) {
      if (c == '.' || c == '/') sb.append('_');
      else if (c == '_') sb.append("_1");
      else if (c == ';') sb.append("_2");
      else if (c == '[') sb.append("_3");
      else if (c < 128 && Character.isLetterOrDigit(c)) sb.append(c);
      else sb.append(String.format("_0%04x", (int) c));
    }
    return sb.toString();
  }

  static String descriptor(Class<?> c) {
    if (c.isArray()) return "[" + descriptor(c.getComponentType());
    if (c == boolean.class) return "Z";
    if (c == byte.class) return "B";
    if (c == int.class) return "I";
    if (c == long.class) return "J";
    if (c == double.class) return "D";
    if (c.isPrimitive()) throw new AssertionError("unexpected type " + c);
    return "L" + c.getName().replace('.', '/') + ";";
  }

  /** The symbol the virtual machine looks up for each native method. */
  static Map<String, Method> expectedSymbols() {
    Map<String, Method> symbols = new TreeMap<>();
    for (Class<?> cls : CLASSES) {
      Map<String, List<Method>> byName = new TreeMap<>();
      for (Method m : cls.getDeclaredMethods()) {
        if (Modifier.isNative(m.getModifiers())) {
          byName.computeIfAbsent(m.getName(), k -> new ArrayList<>()).add(m);
        }
      }
      String prefix = "Java_" + mangle(cls.getName()) + "_";
      for (List<Method> group : byName.values()) {
        for (Method m : group) {
          String name = prefix + mangle(m.getName());
          if (group.size() > 1) {
            StringBuilder args = new StringBuilder();
            for (Class<?> p : m.getParameterTypes()) args.append(descriptor(p));
            name += "__" + mangle(args.toString());
          }
          symbols.put(name, m);
        }
      }
    }
    return symbols;
  }

  @Test
  public void everyNativeMethodResolvesInTheLibrary() throws Exception {
    String file = System.getProperty("zembra.symbols");
    assertTrue("zembra.symbols is not set", file != null);
    TreeSet<String> exported = new TreeSet<>();
    for (String line : Files.readAllLines(Paths.get(file))) {
      if (line.startsWith("Java_zembra_")) exported.add(line.trim());
    }
    Map<String, Method> expected = expectedSymbols();
    TreeSet<String> missing = new TreeSet<>(expected.keySet());
    missing.removeAll(exported);
    assertEquals("natives without a function", new TreeSet<String>(), missing);
    TreeSet<String> extra = new TreeSet<>(exported);
    extra.removeAll(expected.keySet());
    assertEquals("functions without a native", new TreeSet<String>(), extra);
  }
}
