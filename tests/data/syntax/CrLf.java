package ends;

class CrLf {
  int a;
  void f() {
    g(
    );
  }
  void g() {}
}
