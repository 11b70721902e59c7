package zembra;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertTrue;
import static zembra.Bytes.b;

import java.io.File;
import java.nio.file.Files;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.TemporaryFolder;

public class UtilityTest {
  @Rule public TemporaryFolder tmp = new TemporaryFolder();

  @Test
  public void parsesNumbers() {
    Object[][] atoi = {{" -12a", -12L}, {"+", 0L}, {"abc", 0L}, {"", 0L}, {"\t+42", 42L}};
    for (Object[] c : atoi) assertEquals((String) c[0], c[1], Utility.atoi((String) c[0]));
    assertEquals(1536, Utility.atoix("1.5k"));
    assertEquals(1L << 30, Utility.atoix("1G"));
    assertEquals(-2.5, Utility.atof(" -2.5"), 0.0);
    assertTrue(Double.isInfinite(Utility.atof("inf")));
    assertEquals(0.0, Utility.atof("x"), 0.0);
  }

  @Test
  public void hashesBytes() {
    assertEquals(0xcbf29ce484222325L, Utility.hash_fnv(new byte[0]));
    // One step of the multiplication by 109951162811.
    assertEquals((0xcbf29ce484222325L ^ 'a') * 109951162811L, Utility.hash_fnv(b("a")));
    assertEquals(Utility.hash_murmur(b("key")), Utility.hash_murmur(b("key")));
    assertNotEquals(Utility.hash_murmur(b("key")), Utility.hash_murmur(b("kez")));
  }

  @Test
  public void namesCodesAndTellsTheVersion() {
    String[] names = {"success", "not implemented", "invalid operation", "no repository",
        "no permission", "broken file", "record duplication", "no record",
        "logical inconsistency", "system error"};
    for (int i = 0; i < names.length; i++) assertEquals(names[i], Error.codename(i));
    for (int code : new int[] {10, 15, -1, 1 << 20}) {
      assertEquals("miscellaneous error", Error.codename(code));
    }
    assertEquals("1.2.76", Utility.version());
    assertEquals("invalid operation: x", new Error(2, "x").toString());
  }

  @Test
  public void removesDirectoriesRecursively() throws Exception {
    File dir = new File(tmp.getRoot(), "d");
    assertTrue(new File(dir, "e/f").mkdirs());
    Files.write(new File(dir, "e/f/g").toPath(), b("x"));
    assertTrue(Utility.remove_files_recursively(dir.getPath()));
    assertFalse(dir.exists());
    assertFalse(Utility.remove_files_recursively(dir.getPath()));
  }
}
