// Nothing but comments: class Foo { void bar() {} }
/* record R(int x) {} */
/** enum E { A } */
