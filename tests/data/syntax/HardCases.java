/* A file of the constructs the syntax engine must read as the compiler does. class Comment {} */
package hard.cases;

import java.util.*;
import java.util.function.Function;
import static java.util.Objects.requireNonNull;

/** Javadoc mentions class Phantom and method ghost(). */
@SuppressWarnings({"unchecked", "rawtypes"})
@Deprecated(since = "1", forRemoval = false)
public sealed class HardCases<K extends Comparable<? super K>, V>
    extends AbstractMap<K, V> implements Cloneable, java.io.Serializable
    permits HardCases.Sub {

  static final long serialVersionUID = 0x1.8p3 > 1e-5 ? 1_000L : 0b1010;
  private Map<String, List<Map<K, V>>> nested = new HashMap<String, List<Map<K, V>>>(), other;
  int a, b[], c = 1;
  String text = """
      class NotAClass { void notAMethod() {} }
      """;
  char quote = '\'', brace = '{';
  String tricky = "\"}{ // not a comment";
  int caf\u00e9 = 1, \u0061bc = 2;
  Function<Integer, Integer> twice = x -> x * 2;
  Runnable r = () -> { helper(); };

  HardCases() { this(1); }

  <T> HardCases(T seed) {
    super();
    requireNonNull(seed);
  }

  @Override
  public Set<Entry<K, V>> entrySet() {
    return Collections.<Entry<K, V>>emptySet();
  }

  static <T extends Comparable<T>> T max(
      T first,
      T second)
      throws IllegalStateException, java.io.IOException {
    return first.compareTo(second) >= 0 ? first : second;
  }

  int legacy()[] { return new int[] {1, 2}; }

  void shifts(int x) {
    int y = x >> 2 >>> 1;
    List<List<String>> lists = new ArrayList<>();
    if (x < y && y > x) helper();
    outer:
    for (int i = 0; i < x; i++) {
      if (i > 2) break outer;
    }
    Object o = (Object) lists;
    String s = o instanceof String str ? str : String.valueOf(o);
    var v = new Object() {
      int inner;
      void run() { helper(); }
    };
    class Local {
      int localField;
      Local() {}
      void localMethod() { new Local(); }
    }
    int yield = 3;
    int day = switch (x) {
      case 1 -> 7;
      case 2 -> {
        helper();
        yield yield;
      }
      default -> {
        yield x;
      }
    };
    Function<String, Integer> length = String::length;
    Runnable anonymous = new Runnable() {
      @Override
      public void run() { helper(); }
    };
    java.util.List<String> qualified = new java.util.ArrayList<>();
    this.<String>generic("s");
  }

  <T> void generic(T t) {}

  static void helper() {}

  enum Planet implements Runnable {
    MERCURY(3.303e+23, 2.4397e6) {
      @Override
      public void run() { helper(); }
    },
    VENUS(4.869e+24, 6.0518e6),
    @Deprecated EARTH(5.976e+24, 6.37814e6);

    private final double mass, radius;

    Planet(double mass, double radius) {
      this.mass = mass;
      this.radius = radius;
    }

    public void run() {}
  }

  record Point(int x, @Deprecated int y) implements Comparable<Point> {
    static int count;
    Point {
      count++;
    }
    Point(int same) { this(same, same); }
    public int compareTo(Point other) { return Integer.compare(x, other.x); }
  }

  @interface Marker {
    int value() default 1;
    String[] names() default {"a", "b"};
    Class<?> type() default Object.class;
  }

  interface Shape {
    double area();
    default String describe() { return "shape " + area(); }
    static Shape unit() { return () -> 1.0; }
    int SIDES = 0;
  }

  static final class Sub extends HardCases<String, String> {}

  non-sealed class Open {}

  static class Varargs {
    void many(String... names) {}
    void arrays(int[][] grid, final List<? extends Number> numbers) {}
    void annotated(@Deprecated final String name) {}
    void receiver(Varargs this, int x) {}
  }
}

interface Generic<T> extends Comparable<T>, Iterable<T> {
  <R> Generic<R> map(Function<? super T, ? extends R> mapper);
}

enum Empty { ; void only() {} }

enum Simple { A, B, C, }
