package esc;

// A line comment ended by an escaped line feed:\u000a class EscapedLineEnd { }
\u0063lass Spelled\u0041 {
  int \u00e9t\u00e9 = 1;   // é, and the column counts the raw bytes
  String s = "\\u0041 is not an escape: \\\\u0041";
  char c = '\u0041';
  void \uuuu0072un() { \u0068elper(); }
  void helper() { String t = "\u005c""; }
  int \ud835\udc9c = 2;
  /* \u002a/ int afterComment; /* */
}
