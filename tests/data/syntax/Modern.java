package modern;

import java.util.function.*;

sealed interface Shape permits Circle, Square, Shape.Nested {
  record Nested(double side) implements Shape {}
}

record Circle(double radius) implements Shape {
  Circle {
    if (radius < 0) throw new IllegalArgumentException("radius " + radius);
  }
}

final class Square implements Shape {
  final double side;
  Square(double side) { this.side = side; }
}

class Patterns {
  static double area(Shape shape) {
    if (shape instanceof Circle c) return Math.PI * c.radius() * c.radius();
    if (shape instanceof Square s && s.side > 0) return s.side * s.side;
    return shape instanceof Shape.Nested n ? n.side() : 0;
  }

  static String kind(Object o) {
    if (o instanceof Circle c && c.radius() > 1) {
      return "big circle";
    }
    return switch (o.hashCode() % 3) {
      case 0:
        yield "zero";
      case 1: {
        String s = String.valueOf(o);
        yield s.trim();
      }
      default:
        yield Integer.toString(o.hashCode(), 16);
    };
  }

  Supplier<Runnable> nested = () -> new Runnable() {
    int count;
    public void run() {
      Function<Integer, Function<Integer, Integer>> add = x -> y -> x + y;
      add.apply(1).apply(2);
    }
  };

  @FunctionalInterface
  interface TriFunction<A, B, C, R> {
    R apply(A a, B b, C c);
  }

  @SafeVarargs
  @SuppressWarnings(value = {"unchecked"})
  static <T> java.util.List<java.util.List<java.util.Map<String, T>>> deep(T... items) {
    return new java.util.ArrayList<java.util.List<java.util.Map<String, T>>>();
  }

  void locals() {
    record Pair<A, B>(A first, B second) {
      Pair<B, A> swap() { return new Pair<>(second, first); }
    }
    enum Color { RED, GREEN }
    interface Local { void act(); }
    Local l = () -> new Pair<>(Color.RED, 1).swap();
    l.act();
  }
}
