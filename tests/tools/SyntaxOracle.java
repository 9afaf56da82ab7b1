// What the JDK compiler's own parser sees in Java files, for the tests and benchmarks that hold
// the syntax engine against it. Run as a single-file program (parse only, no attribution):
//
//   java --add-exports jdk.compiler/com.sun.tools.javac.tree=ALL-UNNAMED \
//        --add-exports jdk.compiler/com.sun.tools.javac.code=ALL-UNNAMED \
//        tests/tools/SyntaxOracle.java FILE...       (or @LIST: one path a line)
//
// Prints one TSV line per declaration, "PATH<TAB>LINE<TAB>GROUP<TAB>NAME", with LINE that of the
// name and GROUP one of type (classes, interfaces, enums, records, annotation types), method
// (methods and constructors, which carry their class's name) or field (fields, one per
// declarator, enum constants and record components); and one per call site and instance
// creation, "PATH<TAB>LINE<TAB>call" or "PATH<TAB>LINE<TAB>new", with LINE that of the called
// method's or the created class's simple name. Explicit constructor calls (`this(...)`,
// `super(...)`) name no method and are left out, as are anonymous classes themselves (not their
// members) and the creation that an enum constant stands for. A file the parser reports an error
// in is named on standard error and its lines are left out; the exit status is then 1. The
// language level is 17, or SYNTAX_ORACLE_RELEASE where it is set. With SYNTAX_ORACLE_SITE_NAMES
// set, each site's line also names the called method or created class: "PATH<TAB>LINE<TAB>call
// <TAB>NAME", for scores of the sites of given names.
import com.sun.source.tree.*;
import com.sun.source.util.*;
import com.sun.tools.javac.code.Flags;
import com.sun.tools.javac.tree.JCTree;
import java.io.*;
import java.nio.charset.StandardCharsets;
import java.nio.file.*;
import java.util.*;
import javax.lang.model.element.Name;
import javax.tools.*;

public class SyntaxOracle {
  public static void main(String[] args) throws Exception {
    List<String> paths = new ArrayList<>();
    for (String arg : args) {
      if (arg.startsWith("@")) {
        paths.addAll(Files.readAllLines(Path.of(arg.substring(1)), StandardCharsets.UTF_8));
      } else {
        paths.add(arg);
      }
    }
    JavaCompiler compiler = ToolProvider.getSystemJavaCompiler();
    StandardJavaFileManager files = compiler.getStandardFileManager(null, null, StandardCharsets.UTF_8);
    PrintStream out = new PrintStream(new BufferedOutputStream(new FileOutputStream(FileDescriptor.out), 1 << 16), false, "UTF-8");
    boolean failed = false;
    final int batch = 500;
    // The language level parsed: 17 unless SYNTAX_ORACLE_RELEASE names another that the running
    // JDK knows (a newer JDK parses newer syntax).
    String release = System.getenv().getOrDefault("SYNTAX_ORACLE_RELEASE", "17");
    for (int from = 0; from < paths.size(); from += batch) {
      List<String> part = paths.subList(from, Math.min(paths.size(), from + batch));
      DiagnosticCollector<JavaFileObject> diagnostics = new DiagnosticCollector<>();
      JavacTask task = (JavacTask) compiler.getTask(null, files, diagnostics,
          List.of("-proc:none", "--release", release), null, files.getJavaFileObjectsFromStrings(part));
      Iterable<? extends CompilationUnitTree> units = task.parse();
      Set<String> broken = new HashSet<>();
      for (Diagnostic<? extends JavaFileObject> d : diagnostics.getDiagnostics()) {
        if (d.getKind() == Diagnostic.Kind.ERROR && d.getSource() != null) {
          broken.add(d.getSource().toUri().getPath());
          System.err.println("parse error: " + d.getSource().getName() + ":" + d.getLineNumber() + ": " + d.getMessage(Locale.ROOT));
        }
      }
      int index = 0;
      for (CompilationUnitTree unit : units) {
        String path = part.get(index++);
        if (broken.contains(unit.getSourceFile().toUri().getPath())) {
          failed = true;
          continue;
        }
        new Walker(unit, path, out, task).scan(unit, null);
      }
    }
    out.flush();
    System.exit(failed ? 1 : 0);
  }

  static final boolean SITE_NAMES = System.getenv("SYNTAX_ORACLE_SITE_NAMES") != null;

  static final class Walker extends TreeScanner<Void, Void> {
    private final CompilationUnitTree unit;
    private final String path;
    private final PrintStream out;
    private final SourcePositions positions;
    private final LineMap lines;
    private final String source;

    Walker(CompilationUnitTree unit, String path, PrintStream out, JavacTask task) throws IOException {
      this.unit = unit;
      this.path = path;
      this.out = out;
      this.positions = Trees.instance(task).getSourcePositions();
      this.lines = unit.getLineMap();
      this.source = unit.getSourceFile().getCharContent(true).toString();
    }

    private void print(long position, String rest) {
      out.print(path + "\t" + lines.getLineNumber(position) + "\t" + rest + "\n");
    }

    // Where the name `name` starts at or after `from`: the first identifier spelled so,
    // comments and Unicode escapes read as the compiler reads them.
    private long nameAt(long from, Name name) {
      String wanted = name.toString();
      int i = (int) from;
      int n = source.length();
      while (i < n) {
        char c = source.charAt(i);
        if (c == '/' && i + 1 < n && source.charAt(i + 1) == '/') {
          while (i < n && source.charAt(i) != '\n' && source.charAt(i) != '\r') i++;
          continue;
        }
        if (c == '/' && i + 1 < n && source.charAt(i + 1) == '*') {
          int close = source.indexOf("*/", i + 2);
          i = close < 0 ? n : close + 2;
          continue;
        }
        int start = i;
        StringBuilder word = new StringBuilder();
        int[] next = {i};
        int cp = read(next);
        if (Character.isJavaIdentifierStart(cp)) {
          while (Character.isJavaIdentifierPart(cp)) {
            if (!Character.isIdentifierIgnorable(cp)) word.appendCodePoint(cp);
            i = next[0];
            if (i >= n) break;
            cp = read(next);
          }
          if (word.toString().equals(wanted)) return start;
          continue;
        }
        i = next[0];
      }
      return from;
    }

    // The code point at next[0], Unicode escapes translated; moves next[0] past it.
    private int read(int[] next) {
      int i = next[0];
      char c = source.charAt(i);
      if (c == '\\' && i + 1 < source.length() && source.charAt(i + 1) == 'u') {
        int backslashes = 0;
        for (int k = i - 1; k >= 0 && source.charAt(k) == '\\'; k--) backslashes++;
        int j = i + 1;
        while (j < source.length() && source.charAt(j) == 'u') j++;
        if (backslashes % 2 == 0 && j + 4 <= source.length()) {
          try {
            char unit = (char) Integer.parseInt(source.substring(j, j + 4), 16);
            next[0] = j + 4;
            if (Character.isHighSurrogate(unit)) {
              int[] after = {next[0]};
              if (after[0] < source.length()) {
                int low = read(after);
                if (Character.isLowSurrogate((char) low)) {
                  next[0] = after[0];
                  return Character.toCodePoint(unit, (char) low);
                }
              }
            }
            return unit;
          } catch (NumberFormatException e) {
            // not an escape: the backslash stands for itself
          }
        }
      }
      int cp = source.codePointAt(i);
      next[0] = i + Character.charCount(cp);
      return cp;
    }

    private static long pos(Tree tree) {
      return ((JCTree) tree).pos;
    }

    @Override
    public Void visitClass(ClassTree tree, Void v) {
      if (tree.getSimpleName().length() > 0) {
        print(nameAt(pos(tree), tree.getSimpleName()), "type\t" + tree.getSimpleName());
      }
      for (Tree member : tree.getMembers()) {
        if (member instanceof VariableTree) {
          VariableTree field = (VariableTree) member;
          print(nameAt(pos(field), field.getName()), "field\t" + field.getName());
        } else if (member instanceof MethodTree) {
          MethodTree method = (MethodTree) member;
          Name name = method.getName();
          String shown = name.contentEquals("<init>") ? tree.getSimpleName().toString() : name.toString();
          long at = name.contentEquals("<init>") ? nameAt(pos(method), tree.getSimpleName()) : nameAt(pos(method), name);
          print(at, "method\t" + shown);
        }
      }
      return super.visitClass(tree, v);
    }

    @Override
    public Void visitVariable(VariableTree tree, Void v) {
      // An enum constant's creation is the constant itself, not a `new` written in the code.
      if ((((JCTree.JCVariableDecl) tree).mods.flags & Flags.ENUM) != 0
          && tree.getInitializer() instanceof NewClassTree) {
        NewClassTree creation = (NewClassTree) tree.getInitializer();
        scan(tree.getModifiers(), v);
        scan(creation.getArguments(), v);
        scan(creation.getClassBody(), v);
        return null;
      }
      return super.visitVariable(tree, v);
    }

    @Override
    public Void visitMethodInvocation(MethodInvocationTree tree, Void v) {
      ExpressionTree select = tree.getMethodSelect();
      Name name = select instanceof MemberSelectTree ? ((MemberSelectTree) select).getIdentifier()
          : select instanceof IdentifierTree ? ((IdentifierTree) select).getName() : null;
      if (name != null && !name.contentEquals("this") && !name.contentEquals("super")) {
        long from = select instanceof MemberSelectTree ? pos(select) : positions.getStartPosition(unit, select);
        print(nameAt(from, name), SITE_NAMES ? "call\t" + name : "call");
      }
      return super.visitMethodInvocation(tree, v);
    }

    @Override
    public Void visitNewClass(NewClassTree tree, Void v) {
      Tree type = tree.getIdentifier();
      while (true) {
        if (type instanceof ParameterizedTypeTree) {
          type = ((ParameterizedTypeTree) type).getType();
        } else if (type instanceof AnnotatedTypeTree) {
          type = ((AnnotatedTypeTree) type).getUnderlyingType();
        } else {
          break;
        }
      }
      Name name = type instanceof MemberSelectTree ? ((MemberSelectTree) type).getIdentifier()
          : type instanceof IdentifierTree ? ((IdentifierTree) type).getName() : null;
      if (name != null) {
        long from = type instanceof MemberSelectTree ? pos(type) : positions.getStartPosition(unit, type);
        print(nameAt(from, name), SITE_NAMES ? "new\t" + name : "new");
      }
      return super.visitNewClass(tree, v);
    }
  }
}
