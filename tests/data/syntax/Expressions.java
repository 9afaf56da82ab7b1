package expressions;

import java.io.IOException;
import java.util.*;
import java.util.function.*;
import java.util.stream.*;

/** Calls and creations in every position the grammar allows them. */
public abstract class Expressions<T extends Comparable<? super T>> implements Iterable<T> {

  private static final Comparator<String> BY_LENGTH =
      Comparator.comparing(String::length).thenComparing(Comparator.naturalOrder());
  private final List<List<Map<String, T>>> table = new ArrayList<List<Map<String, T>>>(
      Collections.nCopies(3, new LinkedList<>()));
  protected int counter = Integer.parseInt("1") << 2 >> 1 >>> 0;
  final Object[] array = new Object[] {new Object(), String.valueOf(1), new int[2]};

  class Inner {
    Inner(int depth) {}
    class Deeper {}
  }

  @SuppressWarnings(value = "unchecked")
  public Expressions() throws IOException {
    this(Objects.requireNonNull(List.of()));
    Inner inner = this.new Inner(1);
    Inner.Deeper deeper = inner.new Deeper();
  }

  Expressions(List<?> seed) throws IOException, InterruptedException {
    super();
    if (seed.isEmpty() && !seed.contains(null)) throw new IOException("empty");
  }

  public abstract <R> R fold(R initial, BiFunction<? super R, ? super T, ? extends R> step)
      throws IllegalStateException;

  int chains(String s) throws Exception {
    return s
        .trim()
        .toLowerCase(Locale.ROOT)
        .chars()
        .filter(c -> Character.isLetter(c))
        .map(c -> {
          int shifted = c + counter;
          return Math.abs(shifted);
        })
        .sum();
  }

  Runnable nested(int x) {
    Supplier<Supplier<Integer>> twice = () -> () -> Integer.valueOf(x + 1);
    Function<Integer, int[]> maker = int[]::new;
    Function<String, StringBuilder> builder = StringBuilder::new;
    return new Runnable() {
      private final Map<String, Integer> cache = new HashMap<>();
      @Override
      public void run() {
        cache.computeIfAbsent("k", key -> key.length());
        new Thread(() -> System.out.println(twice.get().get())).start();
        maker.apply(builder.apply("x").length());
      }
    };
  }

  static <E extends Enum<E>> Set<E> generics(Class<E> type) {
    Set<E> set = EnumSet.<E>noneOf(type);
    List<? extends Number> numbers = Arrays.<Integer>asList(1, 2, 3);
    Map<String, List<Map<Integer, Set<String>>>> deep = new TreeMap<>(String.CASE_INSENSITIVE_ORDER);
    boolean less = numbers.size() < 2 && deep.size() > 1;
    return less ? set : Collections.<E>emptySet();
  }

  String switches(Object o, int day) {
    String kind = switch (day) {
      case 1, 7 -> "weekend".toUpperCase();
      case 2 -> {
        String s = String.valueOf(day);
        yield s.repeat(2);
      }
      default -> throw new IllegalArgumentException(String.format("day %d", day));
    };
    if (o instanceof CharSequence cs && cs.length() > 0) {
      return kind + cs.charAt(0);
    }
    label:
    for (int i = 0, j = size(); i < j; i++) {
      if (i == 3) continue label;
      synchronized (this) {
        assert check(i) : message(i);
      }
    }
    try (var in = open(); java.io.Reader reader = new java.io.StringReader(kind)) {
      in.read();
    } catch (IOException | RuntimeException e) {
      handle(e);
    } finally {
      close();
    }
    return ((Object) kind).toString() + (char) day + (int) 'x' + ((Supplier<String>) () -> "s").get();
  }

  abstract int size();
  abstract boolean check(int i);
  abstract String message(int i);
  abstract java.io.Reader open() throws IOException;
  abstract void handle(Exception e);
  abstract void close();

  static int[][] matrix(int n)[] {
    return new int[n][n][];
  }

  @Retention(java.lang.annotation.RetentionPolicy.RUNTIME)
  @interface Retention {
    java.lang.annotation.RetentionPolicy value();
  }

  enum Operation implements IntBinaryOperator {
    PLUS("+") {
      public int applyAsInt(int a, int b) { return Math.addExact(a, b); }
    },
    TIMES("*") {
      public int applyAsInt(int a, int b) { return Math.multiplyExact(a, b); }
    };

    private final String symbol;

    Operation(String symbol) {
      this.symbol = symbol.intern();
    }

    static Operation of(String symbol) {
      return Arrays.stream(values()).filter(o -> o.symbol.equals(symbol)).findFirst().orElseThrow();
    }
  }
}
