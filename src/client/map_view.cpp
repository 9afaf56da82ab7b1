/*
 * Turns a fetched map into pages that fit a byte limit: an outline with the declarations of files,
 * or, where that is too large, a summary with rows for directories, files and pages. Adding an
 * answer to the map records counts, an offset and a measured outline size per file, so that
 * planning needs no second look at the JSON; only files put on a page are read again. Rendering
 * sorts the files into a tree, adds the measures up to directories and picks rows by their cost.
 * Cursors carry the place where the next page starts, tied to a path and a row order.
 */
#include "client/map_view.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "base/text.hpp"
#include "client/cursor.hpp"

namespace adapter {

namespace {

// How many unmapped paths a page lists before it only counts the rest.
constexpr std::size_t k_unmapped_listed = 20;
// A map cursor's own members, beside the tool and the check of the path: the row order it was
// made for, and where the next page starts (MapPosition's fields).
constexpr std::string_view k_map_cursor_order = "order";
// Written for outline cursors alone, even when the text is empty, and its presence is how
// decode_map_cursor tells an outline position from a summary one.
constexpr std::string_view k_map_cursor_start = "start";
// Left out when it is 0, that is, when the page starts at the beginning of a file.
constexpr std::string_view k_map_cursor_declaration = "declaration";
// A zero-based index into the list that summary_rows builds.
constexpr std::string_view k_map_cursor_row = "row";

std::string number(std::uint64_t value) { return std::to_string(value); }

void append_json_string(std::string& out, std::string_view text) { write_json_string(text, out); }

// Tree order: directories before the names that follow them, as in a listing sorted by path
// component (the separator sorts before every other byte).
bool is_before_in_tree(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] == b[i]) continue;
    // In plain byte order "a-b" comes before "a/b", as '-' is 45 and '/' is 47. Here '/' ranks 0
    // and '-' ranks 46, so "a/b" comes first and the files of directory "a" stay together, which
    // MapTree::build depends on. The cast keeps bytes above 127 from turning negative.
    const auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
    return rank(a[i]) < rank(b[i]);
  }
  return a.size() < b.size();
}

// ---- Outline blocks ----

// "12" for a declaration on one line, "12-40" for one that spans lines.
std::string line_range(const MapDeclaration& declaration) {
  // An end line that is not after the start line is left out. block_size tests the same condition,
  // so the two must change together.
  std::string range = number(declaration.line);
  if (declaration.end_line > declaration.line)
    range.append("-").append(number(declaration.end_line));
  return range;
}

// Writes the same declaration to both forms of the page. `first` concerns the JSON comma alone,
// and the JSON keys are written in sorted order by hand. A change to any literal here needs the
// matching number in block_size.
void render_declaration(const MapDeclaration& declaration, bool first, std::string& text,
                        std::string& json) {
  // Holds the shortened signature, so it must live until both forms are written.
  std::string cut;
  const std::string_view signature = cut_signature(declaration.signature, cut);
  text.append("  ").append(line_range(declaration)).push_back(' ');
  text.append(kind_name(declaration.kind)).push_back(' ');
  text.append(declaration.name).append(": ").append(signature).push_back('\n');
  if (!first) json.push_back(',');
  json.append(R"({"end_line":)").append(number(declaration.end_line));
  json.append(R"(,"kind":")").append(kind_name(declaration.kind)).append(R"(","line":)");
  json.append(number(declaration.line)).append(R"(,"name":)");
  append_json_string(json, declaration.name);
  json.append(R"(,"signature":)");
  append_json_string(json, signature);
  json.push_back('}');
}

// The block of one file in an outline page, declarations [first, end) of it.
void render_file_block(std::string_view path, std::span<const MapDeclaration> declarations,
                       std::size_t first, std::size_t end, std::string& text, std::string& json) {
  text.append(path);
  // `first` counts from zero and the reader's number from one: a block that starts at index 40
  // says "continued from declaration 41".
  if (first > 0) text.append(" (continued from declaration ").append(number(first + 1)).append(")");
  text.push_back('\n');
  json.append(R"({"declarations":[)");
  for (std::size_t i = first; i < end; ++i)
    render_declaration(declarations[i], i == first, text, json);
  json.append(R"(],)");
  // Placed between the other two members because "from_declaration" sorts between "declarations"
  // and "path".
  if (first > 0) json.append(R"("from_declaration":)").append(number(first + 1)).push_back(',');
  json.append(R"("path":)");
  append_json_string(json, path);
  json.push_back('}');
}

// The length of the decimal form, 1 for zero, without building the string.
std::size_t digits(std::uint64_t value) {
  std::size_t count = 1;
  while (value >= 10) {
    value /= 10;
    ++count;
  }
  return count;
}

// What render_file_block writes, counted instead: every file of a map is measured, few are
// shown. The count must never be below what is written: a summary line that promises an
// outline would lead to a page that is cut (the three-call test of the map catches that).
PieceSize block_size(std::string_view path, std::span<const MapDeclaration> declarations,
                     std::size_t first, std::size_t end) {
  std::size_t text = path.size() + 1;
  // 17 bytes open the object and its array, 2 close the array with a comma, 7 are the "path" key
  // with its colon, 2 the quotes around the path and 1 the closing brace.
  std::size_t json = 17 + 2 + 7 + json_escaped_size(path) + 2 + 1;
  if (first > 0) {
    text += 31 + digits(first + 1);
    json += 20 + digits(first + 1);
  }
  for (std::size_t i = first; i < end; ++i) {
    const MapDeclaration& declaration = declarations[i];
    std::string cut;
    const std::string_view signature = cut_signature(declaration.signature, cut);
    const std::size_t kind = kind_name(declaration.kind).size();
    const std::size_t line = digits(declaration.line);
    const std::size_t range =
        line + (declaration.end_line > declaration.line ? 1 + digits(declaration.end_line) : 0);
    text += 2 + range + 1 + kind + 1 + declaration.name.size() + 2 + signature.size() + 1;
    // The constants stand for keys, quotes and punctuation, and some are a byte larger than what
    // is written, which the rule above allows.
    json += (i > first ? 1 : 0) + 12 + digits(declaration.end_line) + 10 + kind + 10 + line + 8 +
            json_escaped_size(declaration.name) + 2 + 13 + json_escaped_size(signature) + 2 + 1;
  }
  // The extra byte is the comma that may come before the block in the array, as in measured().
  return {text, json + 1};
}

PieceSize measured(std::string_view text, std::string_view json) {
  // A piece is one element of an array, so a comma may come before it.
  return {text.size(), json.size() + 1};
}

// `part` picks the kept answer and the offset picks the object in it, so one file is parsed and
// not the whole answer. The views given to the visitor end with this call.
Result<void> with_file(const RepoMap& map, const MappedFile& file, const MapFileVisitor& visit) {
  return scan_declarations_file(map.parts[file.part].data(), file.offset, visit);
}

// Looks at lengths only, so the caller must pass an `absolute` that lies at or below `path`.
// "/r/src" and "/r/src/p/A.java" give "p/A.java"; with "/" as the path there is no second slash to
// remove; equal paths give the empty text.
std::string relative_to(std::string_view path, std::string_view absolute) {
  if (absolute.size() <= path.size()) return "";
  std::string_view rest = absolute.substr(path.size());
  if (rest.starts_with('/')) rest.remove_prefix(1);
  return std::string(rest);
}

// ---- The tree of the mapped path ----

struct Node {
  std::string relative;  // to the mapped path; empty for the top
  bool is_file = false;
  std::vector<std::uint32_t> children;
  // With end_file, a half-open range of indexes into the sorted files. One range is enough for a
  // directory because tree order keeps its files next to each other.
  std::uint32_t first_file = 0;
  std::uint32_t end_file = 0;
  std::uint64_t files = 0;
  std::uint64_t types = 0;
  std::uint64_t methods = 0;
  std::uint64_t fields = 0;
  // The sum of the file blocks below this node, without the header and the other fixed parts of a
  // page.
  PieceSize outline;
  std::uint64_t declarations() const { return types + methods + fields; }
};

// A run of sorted files [first_file, end_file) that makes one outline page, with its own counts.
// pages() never leaves one empty, and render_row relies on that when it names the last file.
struct PageRange {
  std::uint32_t first_file;
  std::uint32_t end_file;
  std::uint64_t types = 0;
  std::uint64_t methods = 0;
  std::uint64_t fields = 0;
};

// The nodes live in one vector and refer to their children by index, since growth moves the nodes.
// Node 0 is the mapped path itself and exists even for an empty map. The files are held as
// pointers into the RepoMap, which must stay unchanged while the tree is in use.
class MapTree {
 public:
  MapTree(const RepoMap& map, std::string_view path) : path_(path) {
    for (const MappedFile& file : map.files) {
      sorted_.push_back({relative_to(path, file.path), &file});
    }
    std::stable_sort(sorted_.begin(), sorted_.end(), [](const Entry& a, const Entry& b) {
      return is_before_in_tree(a.relative, b.relative);
    });
    build();
  }

  const Node& node(std::uint32_t index) const { return nodes_[index]; }
  const Node& top() const { return nodes_[0]; }
  std::size_t node_count() const { return nodes_.size(); }
  std::size_t file_count() const { return sorted_.size(); }
  const MappedFile& file(std::uint32_t index) const { return *sorted_[index].file; }
  const std::string& relative(std::uint32_t index) const { return sorted_[index].relative; }
  std::string absolute(const Node& node) const { return join_map_path(path_, node.relative); }
  std::string_view path() const { return path_; }

  // The first file at or after `relative` in tree order.
  std::uint32_t lower_bound(std::string_view relative) const {
    // Must compare exactly as the sort in the constructor does. A path that is not in the map
    // yields the next file after its place, or the number of files when there is none.
    const auto at = std::lower_bound(sorted_.begin(), sorted_.end(), relative,
                                     [](const Entry& entry, std::string_view key) {
                                       return is_before_in_tree(entry.relative, key);
                                     });
    return static_cast<std::uint32_t>(at - sorted_.begin());
  }

 private:
  struct Entry {
    std::string relative;
    const MappedFile* file;
  };

  // The range starts out empty. A leaf gets its end at once in build(), a directory when it is
  // closed.
  std::uint32_t add_node(std::string relative, bool is_file, std::uint32_t first) {
    Node node;
    node.relative = std::move(relative);
    node.is_file = is_file;
    node.first_file = node.end_file = first;
    nodes_.push_back(std::move(node));
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }

  // One pass over the sorted files with a stack of open directories. After "a/b/X.java", the file
  // "a/c/Y.java" keeps "a" open, closes "a/b" and opens "a/c". As the files of a directory are
  // adjacent, a closed directory never has to be opened again.
  void build() {
    // The top is a file when the one entry is the mapped path itself. It then has no children, and
    // its counts go straight to node 0.
    add_node("", sorted_.size() == 1 && sorted_[0].relative.empty(), 0);
    // The open directories, outermost first, each with its node and its path's length.
    std::vector<std::pair<std::uint32_t, std::size_t>> open = {{0, 0}};
    // Depth includes the top, so 1 leaves just the top open and 0 closes everything. The index
    // passed in is the first file that no longer belongs to the directories being closed.
    const auto close_to = [&](std::size_t depth, std::uint32_t file_index) {
      while (open.size() > depth) {
        nodes_[open.back().first].end_file = file_index;
        open.pop_back();
      }
    };
    for (std::uint32_t i = 0; i < sorted_.size(); ++i) {
      const std::string& relative = sorted_[i].relative;
      const MappedFile& file = *sorted_[i].file;
      if (relative.empty()) {  // the mapped path is this file itself
        add_totals(0, file);
        continue;
      }
      // Keep the open directories that are prefixes of this path.
      std::size_t depth = 1;
      while (depth < open.size()) {
        const std::string& directory = nodes_[open[depth].first].relative;
        // A common prefix is not enough: "ab/X.java" starts with "a" but does not lie in it, so
        // the byte after the prefix must be a slash.
        if (relative.size() > directory.size() && relative.starts_with(directory) &&
            relative[directory.size()] == '/') {
          ++depth;
        } else {
          break;
        }
      }
      close_to(depth, i);
      // Open the directories below the deepest one kept.
      std::size_t from = open.back().second == 0 ? 0 : open.back().second + 1;
      // Each further slash ends one directory: "p/q/A.java" opens "p" and then "p/q" as its child.
      // What remains after the last slash is the file.
      for (std::size_t slash = relative.find('/', from); slash != std::string::npos;
           slash = relative.find('/', from)) {
        // add_node may move all nodes, so the parent is looked up by index after the call and no
        // reference to a node is held across it.
        const std::uint32_t directory = add_node(relative.substr(0, slash), false, i);
        nodes_[open.back().first].children.push_back(directory);
        open.emplace_back(directory, slash);
        from = slash + 1;
      }
      const std::uint32_t leaf = add_node(relative, true, i);
      nodes_[leaf].end_file = i + 1;
      nodes_[open.back().first].children.push_back(leaf);
      add_totals(leaf, file);
      // The file counts for every directory still open, so the totals of a directory cover all
      // levels below it.
      for (const auto& [directory, length] : open) add_totals(directory, file);
    }
    close_to(0, static_cast<std::uint32_t>(sorted_.size()));
    nodes_[0].end_file = static_cast<std::uint32_t>(sorted_.size());
  }

  void add_totals(std::uint32_t index, const MappedFile& file) {
    Node& node = nodes_[index];
    node.files += 1;
    node.types += file.types;
    node.methods += file.methods;
    node.fields += file.fields;
    node.outline += file.outline;
  }

  std::string path_;
  std::vector<Entry> sorted_;
  std::vector<Node> nodes_;
};

// ---- Pages and texts ----

std::string totals_text(std::uint64_t files, std::uint64_t types, std::uint64_t methods,
                        std::uint64_t fields) {
  return number(files) + (files == 1 ? " file" : " files") + " with declarations, " +
         number(types) + (types == 1 ? " type" : " types") + ", " + number(methods) +
         (methods == 1 ? " method" : " methods") + ", " + number(fields) +
         (fields == 1 ? " field" : " fields");
}

// The JSON form is an array even when nothing was left out, while the text form then stays empty.
void append_unmapped(const RepoMap& map, std::string& text, std::string& json) {
  json.push_back('[');
  if (!map.unmapped.empty()) {
    text.append("Left out because the service could not read them (the rest is mapped):\n");
  }
  for (std::size_t i = 0; i < map.unmapped.size() && i < k_unmapped_listed; ++i) {
    const UnmappedPath& unmapped = map.unmapped[i];
    text.append("  ").append(unmapped.path).append(": ");
    text.append(unmapped.reason).push_back('\n');
    if (i > 0) json.push_back(',');
    json.append(R"({"path":)");
    append_json_string(json, unmapped.path);
    json.append(R"(,"reason":)");
    append_json_string(json, unmapped.reason);
    json.push_back('}');
  }
  const std::uint64_t listed = std::min<std::uint64_t>(map.unmapped.size(), k_unmapped_listed);
  // The total may be larger than the list, as add_map_part also takes over what the service
  // counted without naming. With 25 paths held and a total of 30, 20 are listed and the line says
  // "and 10 more".
  if (map.unmapped_total > listed) {
    text.append("  and ").append(number(map.unmapped_total - listed)).append(" more\n");
  }
  json.push_back(']');
}

// A page being made: its text, and the members of its structuredContent, written sorted by key
// as every object the bridge writes.
struct Composer {
  // Callers set the header here first, because add_totals appends its text after it.
  std::string text;
  std::vector<std::pair<std::string, std::string>> members;  // key, compact JSON value

  void member(std::string key, std::string json) {
    members.emplace_back(std::move(key), std::move(json));
  }
  // Two braces, and for each member two quotes, a colon and a comma. Counting a comma for the last
  // member too errs on the large side.
  PieceSize size() const {
    std::size_t structured = 2;
    for (const auto& [key, json] : members) structured += key.size() + json.size() + 4;
    return {text.size(), structured};
  }
  // Sorts the members in place, so callers may add them in any order. A length above 1 means that
  // something already follows the brace and a comma is due.
  std::string structured_json() {
    std::sort(members.begin(), members.end());
    std::string json = "{";
    for (const auto& [key, value] : members) {
      if (json.size() > 1) json.push_back(',');
      append_json_string(json, key);
      json.push_back(':');
      json.append(value);
    }
    json.push_back('}');
    return json;
  }
};

std::string json_text(std::string_view text) {
  std::string json;
  append_json_string(json, text);
  return json;
}

// Plans a page and then writes it. Planning gives every node a cost, the size of the rows that
// would stand for it, and collect_rows later repeats the same choices to make those rows. The two
// sides must stay in step, or a page planned to fit would not.
class PageMaker {
 public:
  PageMaker(const RepoMap& map, std::string_view path, std::size_t max_bytes, RowOrder order)
      : map_(map), tree_(map, path), budget_(max_bytes), max_bytes_(max_bytes), order_(order) {
    std::size_t longest = path.size();
    for (const MappedFile& file : map.files) longest = std::max(longest, file.path.size());
    // A footer names a file and a cursor that holds its path; reserved up front, so that a page
    // is cut only once. It depends only on absolute paths, so that a directory planned as a line
    // here is planned the same way when it is asked for itself.
    footer_reserve_ = 200 + longest + (4 * longest) / 3;
    std::string text, json;
    append_unmapped(map_, text, json);
    // The 12 bytes are the "unmapped" key with its quotes and colon, and a comma.
    unmapped_size_ = {text.size(), json.size() + 12};
    // One slot per node, sized once and never again, because cost1 and cost2 return references
    // into these vectors while they recurse.
    memo_cost1_.resize(tree_.node_count());
    memo_cost2_.resize(tree_.node_count());
    memo_summary_.resize(tree_.node_count());
  }

  // A cursor settles the view by itself. Without one, an outline is chosen when it fits, when
  // there is nothing to show, and for a single file whatever its size, since a file has no
  // children to summarise.
  Result<MapPage> make(const std::optional<MapPosition>& start) {
    if (start && start->view == MapPosition::View::outline) return outline(tree_.top(), start);
    if (start) return summary(start->row);
    if (tree_.top().is_file || tree_.file_count() == 0 || fits_outline(tree_.top())) {
      return outline(tree_.top(), std::nullopt);
    }
    return summary(0);
  }

 private:
  // How a node is shown: by one row of its own, by a summary row and the pages of its outline, or
  // by the rows of its children. `unknown` marks a slot that is not filled yet.
  enum class Choice : std::uint8_t { unknown, leaf, pages, expand };
  struct Cost {
    PieceSize size;
    Choice choice = Choice::unknown;
  };
  // `next` is "outline", "summary" or "page" and views a string literal, so rows can be copied
  // freely. `page` is set just for "page" rows, whose counts then replace those of the node.
  struct Row {
    std::uint32_t node;
    std::string_view next;
    std::optional<PageRange> page;
  };

  std::string outline_header(const Node& node) const {
    return "Outline of " + tree_.absolute(node) + ": " +
           totals_text(node.files, node.types, node.methods, node.fields) + ".\n";
  }
  // The header, the fixed members of structuredContent and the room for a footer.
  PieceSize fixed_size(const std::string& header) const {
    // The footer is charged to both sides because its cursor appears in the text and again as a
    // member of the JSON.
    return PieceSize{header.size(), 300 + 2 * tree_.path().size()} + unmapped_size_ +
           PieceSize{footer_reserve_, footer_reserve_};
  }

  // Uses the sums made while the tree was built, so no file is read for this answer.
  bool fits_outline(const Node& node) const {
    return budget_.fits(fixed_size(outline_header(node)) + node.outline);
  }

  // Outline pages of a node, cut at file boundaries; a file too large for one page is a page
  // of its own (and is then cut inside when it is shown).
  std::vector<PageRange> pages(const Node& node) const {
    std::vector<PageRange> ranges;
    const PieceSize fixed = fixed_size(outline_header(node));
    PieceSize used = fixed;
    for (std::uint32_t i = node.first_file; i < node.end_file; ++i) {
      const MappedFile& file = tree_.file(i);
      // Files are packed greedily. With a limit of 10000, fixed parts of 1000 and files of 5000,
      // 3000 and 2000, the first two make 9000 and share a page; the third would make 11000 and
      // opens the next one.
      if (ranges.empty() || !budget_.fits(used + file.outline)) {
        ranges.push_back({i, i});
        used = fixed;
      }
      used += file.outline;
      ranges.back().end_file = i + 1;
      ranges.back().types += file.types;
      ranges.back().methods += file.methods;
      ranges.back().fields += file.fields;
    }
    return ranges;
  }

  // Both the start and the check in the cursor refer to the node's own path, not to the mapped
  // one, as the row tells the reader to ask for that path with this cursor.
  std::string cursor_of_page(const Node& node, const PageRange& page) const {
    MapPosition position;
    position.view = MapPosition::View::outline;
    position.start = relative_to(tree_.absolute(node), tree_.file(page.first_file).path);
    return encode_map_cursor(tree_.absolute(node), position, order_);
  }

  void render_row(const Row& row, std::string& text, std::string& json) const {
    const Node& node = tree_.node(row.node);
    const std::uint64_t files = row.page ? row.page->end_file - row.page->first_file : node.files;
    const std::uint64_t types = row.page ? row.page->types : node.types;
    const std::uint64_t methods = row.page ? row.page->methods : node.methods;
    const std::uint64_t fields = row.page ? row.page->fields : node.fields;
    const std::string path = tree_.absolute(node);
    // Aligns to the right. A number wider than its column is written in full and pushes the rest
    // of the line along.
    const auto column = [&](const std::string& value, std::size_t width) {
      if (value.size() < width) text.append(width - value.size(), ' ');
      text.append(value).push_back(' ');
    };
    column(number(files), 6);
    column(number(types), 6);
    column(number(methods), 7);
    column(number(fields), 7);
    text.push_back(' ');
    text.append(row.next);
    // Makes the word and its padding 9 wide, so that paths line up: 5 spaces after "page", 2 after
    // "outline".
    text.append(9 - std::min<std::size_t>(row.next.size(), 8), ' ');
    text.append(path);
    json.push_back('{');
    if (row.page) {
      const std::string cursor = cursor_of_page(node, *row.page);
      const std::string& first = tree_.file(row.page->first_file).path;
      const std::string& last = tree_.file(row.page->end_file - 1).path;
      text.append("  cursor ").append(cursor).append("  from ").append(first);
      text.append(" to ").append(last);
      // "cursor", "first" and "last" belong to page rows alone. The shared keys are written around
      // them so that both kinds of row keep their keys sorted.
      json.append(R"("cursor":)");
      append_json_string(json, cursor);
      json.append(R"(,"fields":)").append(number(fields));
      json.append(R"(,"files":)").append(number(files));
      json.append(R"(,"first":)");
      append_json_string(json, first);
      json.append(R"(,"last":)");
      append_json_string(json, last);
    } else {
      json.append(R"("fields":)").append(number(fields));
      json.append(R"(,"files":)").append(number(files));
    }
    text.push_back('\n');
    json.append(R"(,"methods":)").append(number(methods));
    json.append(R"(,"next":")").append(row.next).append(R"(","path":)");
    append_json_string(json, path);
    json.append(R"(,"types":)").append(number(types));
    json.push_back('}');
  }

  // Renders the row and throws the text away, so the measured size cannot drift from what a page
  // later writes.
  PieceSize row_size(const Row& row) const {
    std::string text, json;
    render_row(row, text, json);
    return measured(text, json);
  }

  // Directories tell more than pages cut at arbitrary files, so a node is shown by its children
  // unless that takes much more room than its pages.
  static bool prefers_expansion(PieceSize expanded, PieceSize paged) {
    // Compares the text form alone. With pages that take 4000 bytes, the children may take up to
    // 4000 + 2000 + 1024 = 7024.
    return expanded.text <= paged.text + paged.text / 2 + 1024;
  }

  // A directory whose only entry is another directory has that one's counts: its line would
  // repeat them, so only the deeper one is shown.
  bool shows_heading(std::uint32_t index) const {
    // The single entry must be a directory; one that holds a single file still gets its line.
    const Node& node = tree_.node(index);
    return !(node.children.size() == 1 && !tree_.node(node.children.front()).is_file);
  }
  PieceSize heading_size(std::uint32_t index) const {
    return shows_heading(index) ? row_size({index, "summary", std::nullopt}) : PieceSize{};
  }

  PieceSize paged_rows_size(std::uint32_t index, const Node& node) const {
    PieceSize size;
    for (const PageRange& page : pages(node)) size += row_size({index, "page", page});
    return size;
  }

  // A node too large to show as one row: its children each as `child_cost` shows them, or its
  // summary and the pages of its outline, whichever is shorter.
  template <class ChildCost>
  Cost expanded_or_paged(std::uint32_t index, const Node& node, const ChildCost& child_cost) {
    const PieceSize paged =
        row_size({index, "summary", std::nullopt}) + paged_rows_size(index, node);
    // The heading may be empty here, while the paged form has its summary row in any case.
    // collect_rows makes the same distinction when it adds the rows.
    PieceSize expanded = heading_size(index);
    for (const std::uint32_t child : node.children) expanded += child_cost(child).size;
    return prefers_expansion(expanded, paged) ? Cost{expanded, Choice::expand}
                                              : Cost{paged, Choice::pages};
  }

  // Rows that show `node` so that every file below it is one call away from its outline: the
  // node itself, or its outline's pages, or its children in the same way, whichever is shorter.
  const Cost& cost1(std::uint32_t index) {
    // Without the stored result, a directory would be worked out again from each level above it.
    if (memo_cost1_[index].choice != Choice::unknown) return memo_cost1_[index];
    const Node& node = tree_.node(index);
    Cost chosen;
    // A file counts as one row even when its outline is over the limit: a call for it gives an
    // outline that continues by cursor.
    if (node.is_file || fits_outline(node)) {
      chosen = {row_size({index, "outline", std::nullopt}), Choice::leaf};
    } else {
      chosen = expanded_or_paged(index, node, [this](std::uint32_t child) { return cost1(child); });
    }
    return memo_cost1_[index] = chosen;
  }

  // The summary of a node whose lines are each one call from an outline.
  PieceSize fine_summary_size(std::uint32_t index) {
    if (memo_summary_[index].choice != Choice::unknown) return memo_summary_[index].size;
    // Starts from the fixed parts because this is the size of a whole page, unlike the costs,
    // which measure rows alone.
    PieceSize size = fixed_size(summary_header(tree_.node(index)));
    for (const std::uint32_t child : tree_.node(index).children) size += cost1(child).size;
    // The choice has no meaning of its own here; any value but `unknown` marks the slot as filled.
    memo_summary_[index] = {size, Choice::expand};
    return size;
  }
  bool fine_summary_fits(std::uint32_t index) { return budget_.fits(fine_summary_size(index)); }

  // Rows that show `node` so that every file below it is at most two calls from its outline:
  // the node itself when its own summary is of the kind above.
  const Cost& cost2(std::uint32_t index) {
    if (memo_cost2_[index].choice != Choice::unknown) return memo_cost2_[index];
    const Node& node = tree_.node(index);
    Cost chosen;
    if (node.is_file || fits_outline(node)) {
      chosen = {row_size({index, "outline", std::nullopt}), Choice::leaf};
    } else if (fine_summary_fits(index)) {
      // A call for this directory would find that its fine summary fits and list rows that lead to
      // outlines, which makes two calls in all.
      chosen = {row_size({index, "summary", std::nullopt}), Choice::leaf};
    } else {
      chosen = expanded_or_paged(index, node, [this](std::uint32_t child) { return cost2(child); });
    }
    return memo_cost2_[index] = chosen;
  }

  // Children are stored in tree order, which is the answer for the path order. By size, the node
  // with the most declarations comes first, and the stable sort keeps ties in tree order. Costs
  // are sums, so the order does not affect them.
  std::vector<std::uint32_t> ordered_children(const Node& node) const {
    std::vector<std::uint32_t> children = node.children;
    if (order_ == RowOrder::by_size) {
      std::stable_sort(children.begin(), children.end(), [&](std::uint32_t a, std::uint32_t b) {
        return tree_.node(a).declarations() > tree_.node(b).declarations();
      });
    }
    return children;
  }

  // `fine` follows the choices of cost1 and `coarse` those of cost2.
  enum class Level { fine, coarse };

  void collect_rows(std::uint32_t index, Level level, std::vector<Row>& rows) {
    const Node& node = tree_.node(index);
    const Cost& cost = level == Level::fine ? cost1(index) : cost2(index);
    if (cost.choice == Choice::leaf) {
      // A leaf at the coarse level can be a directory whose outline does not fit but whose summary
      // does, so the word for the row is decided again here.
      const bool whole = node.is_file || fits_outline(node);
      rows.push_back({index, whole ? "outline" : "summary", std::nullopt});
      return;
    }
    // Rows for pages need the summary row before them, so the exception for a directory with a
    // single subdirectory applies just to expanded nodes.
    if (cost.choice == Choice::pages || shows_heading(index))
      rows.push_back({index, "summary", std::nullopt});
    if (cost.choice == Choice::pages) {
      for (const PageRange& page : pages(node)) rows.push_back({index, "page", page});
      return;
    }
    for (const std::uint32_t child : ordered_children(node)) collect_rows(child, level, rows);
  }

  // Names the larger of the two outline sizes, next to the limit it is held against. The length of
  // this text is part of fixed_size, so a longer wording leaves less room for rows.
  std::string summary_header(const Node& node) const {
    return "Summary of " + tree_.absolute(node) + ": " +
           totals_text(node.files, node.types, node.methods, node.fields) + "; their outline (" +
           number(std::max(node.outline.text, node.outline.structured)) +
           " bytes) exceeds max_bytes " + number(max_bytes_) +
           ". Per line: files, types, methods, fields, what repo_map answers for the path "
           "(outline; "
           "summary; page: pass its cursor too), path.\n";
  }

  // The finest rows that fit: each one call from an outline; else the coarser ones, each at
  // most two calls from an outline; else the outline's own pages; else the coarser rows, paged.
  std::vector<Row> summary_rows() {
    const Node& top = tree_.top();
    std::vector<Row> rows;
    // Node 0 is the mapped path. Its own row is never listed here, since the header already gives
    // its counts.
    if (fine_summary_fits(0)) {
      for (const std::uint32_t child : ordered_children(top))
        collect_rows(child, Level::fine, rows);
      return rows;
    }
    PieceSize coarse = fixed_size(summary_header(top));
    for (const std::uint32_t child : top.children) coarse += cost2(child).size;
    // The pages of the outline are taken only when they fit and the coarse rows do not.
    if (!budget_.fits(coarse) &&
        budget_.fits(fixed_size(summary_header(top)) + paged_rows_size(0, top))) {
      for (const PageRange& page : pages(top)) rows.push_back({0, "page", page});
      return rows;
    }
    for (const std::uint32_t child : ordered_children(top))
      collect_rows(child, Level::coarse, rows);
    // Only a list that fits has room to spend. The longer list returned below goes out in parts,
    // as summary() stops at the limit and gives a cursor for the rest.
    if (budget_.fits(coarse)) return with_expanded_rows(std::move(rows), coarse);
    return rows;
  }

  // Coarse rows that fit leave room: a line that leads to a summary is replaced by the lines of
  // that summary, each one call from an outline, where the budget holds them, the smallest
  // first, so that as many directories as it allows are a call nearer to their files.
  std::vector<Row> with_expanded_rows(std::vector<Row> rows, PieceSize used) {
    // A summary row that could be replaced: its index in `rows`, the growth in bytes, and the rows
    // that would take its place.
    struct Candidate {
      std::size_t row;
      PieceSize added;
      std::vector<Row> finer;
    };
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& row = rows[i];
      const Node& node = tree_.node(row.node);
      // Headings of expanded directories and of paged nodes also say "summary", but their rows
      // already follow them. The leaf test leaves just the rows that stand alone for their
      // directory.
      if (row.page || row.next != "summary" || node.is_file ||
          cost2(row.node).choice != Choice::leaf) {
        continue;
      }
      Candidate candidate{i, {}, {}};
      collect_rows(row.node, Level::fine, candidate.finer);
      // Pages of an outline are long lines (a cursor, the first and the last file) that say
      // little of the tree: a line that stands for them says more in less room.
      if (std::any_of(candidate.finer.begin(), candidate.finer.end(),
                      [](const Row& fine) { return fine.page.has_value(); })) {
        continue;
      }
      PieceSize finer;
      for (const Row& fine : candidate.finer) finer += row_size(fine);
      const PieceSize replaced = row_size(row);
      // The sizes are unsigned, so a replacement that is shorter than the row must count as 0; a
      // plain subtraction would wrap to a huge value.
      candidate.added = {finer.text > replaced.text ? finer.text - replaced.text : 0,
                         finer.structured > replaced.structured
                             ? finer.structured - replaced.structured
                             : 0};
      candidates.push_back(std::move(candidate));
    }
    // Sorts by whichever form grows more. Equal growth keeps the order of the rows, so the same
    // map gives the same page.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) {
                       return std::max(a.added.text, a.added.structured) <
                              std::max(b.added.text, b.added.structured);
                     });
    // Indexed by row, because the candidates are now sorted by growth while the page must keep the
    // order of the rows.
    std::vector<std::vector<Row>> replacement(rows.size());
    for (Candidate& candidate : candidates) {
      // Goes on instead of stopping, as the text and the JSON have room of their own. With 100
      // bytes left in the text and 500 in the JSON, a growth of 150 and 150 fails, yet a later one
      // of 50 and 400 still fits.
      if (!budget_.fits(used + candidate.added)) continue;
      used += candidate.added;
      replacement[candidate.row] = std::move(candidate.finer);
    }
    std::vector<Row> expanded;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // An empty list means that the row was not replaced, since collect_rows yields at least one
      // row for any node.
      if (replacement[i].empty()) {
        expanded.push_back(rows[i]);
      } else {
        for (Row& fine : replacement[i]) expanded.push_back(std::move(fine));
      }
    }
    return expanded;
  }

  // Adds text as well as members, the list of unmapped paths, so it must run after the header is
  // set and before rows or files are appended.
  void add_totals(Composer& page, const Node& node) const {
    page.member("fields", number(node.fields));
    page.member("file_count", number(node.files));
    page.member("methods", number(node.methods));
    page.member("types", number(node.types));
    page.member("path", json_text(tree_.absolute(node)));
    std::string text, json;
    append_unmapped(map_, text, json);
    page.text.append(text);
    page.member("unmapped", json);
  }

  // An empty cursor becomes the JSON value null, and `left` alone decides whether the page counts
  // as truncated.
  static void add_paging(Composer& page, std::uint64_t left, const std::string& cursor) {
    page.member("cursor", cursor.empty() ? std::string("null") : json_text(cursor));
    page.member("left_out", number(left));
    page.member("truncated", left > 0 ? "true" : "false");
  }

  Result<MapPage> summary(std::size_t first_row) {
    const Node& top = tree_.top();
    // A cursor holds just an index into this list, so the list must come out the same for the same
    // map, path, order and limit.
    const std::vector<Row> rows = summary_rows();
    Composer page;
    page.text = summary_header(top);
    add_totals(page, top);
    page.member("view", R"("summary")");
    std::string rows_json = "[";
    // A start beyond the end shows no rows and leaves nothing over, so the answer has no cursor.
    std::size_t row = std::min(first_row, rows.size());
    // Measured before the rows and the paging members are added; the reserve, with 100 bytes more
    // on the JSON side, keeps room for them.
    PieceSize used = page.size() + PieceSize{footer_reserve_, footer_reserve_ + 100};
    for (; row < rows.size(); ++row) {
      std::string text, json;
      render_row(rows[row], text, json);
      const PieceSize size = measured(text, json);
      // A page shows at least one line, so that paging always moves on.
      if (row > first_row && !budget_.fits(used + size)) break;
      used += size;
      page.text.append(text);
      if (row > first_row) rows_json.push_back(',');
      rows_json.append(json);
    }
    rows_json.push_back(']');
    page.member("rows", std::move(rows_json));
    const std::size_t left = rows.size() - row;
    std::string cursor;
    if (left > 0) {
      MapPosition next;
      next.view = MapPosition::View::summary;
      next.row = row;
      cursor = encode_map_cursor(tree_.path(), next, order_);
      // Lines are numbered from one and the cursor from zero. When rows 0 to 39 of 90 are shown,
      // the text says 1 to 40 of 90 and the cursor holds 40, the next index.
      page.text.append("(Lines ").append(number(first_row + 1)).append(" to ").append(number(row));
      page.text.append(" of ").append(number(rows.size()));
      page.text.append(". Next lines: the same call with cursor ").append(cursor).append(")\n");
    }
    add_paging(page, left, cursor);
    return MapPage{std::move(page.text), page.structured_json()};
  }

  // The declarations [from, end) of one file that fit after `used`, at least one of them.
  static std::size_t declarations_that_fit(const AnswerBudget& budget, PieceSize used,
                                           std::string_view path,
                                           std::span<const MapDeclaration> declarations,
                                           std::size_t from) {
    std::string text, json;
    // Renders the block with an empty range first, to charge for the path line and the JSON around
    // the declarations.
    render_file_block(path, declarations, from, from, text, json);
    used += measured(text, json);
    std::size_t end = from;
    while (end < declarations.size()) {
      text.clear();
      json.clear();
      render_declaration(declarations[end], end == from, text, json);
      used += PieceSize{text.size(), json.size() + 1};
      // The first declaration goes in even when it is over the limit. Otherwise the next cursor
      // would point to the same place and paging would never end.
      if (end > from && !budget.fits(used)) break;
      ++end;
    }
    return end;
  }

  Result<MapPage> outline(const Node& node, const std::optional<MapPosition>& start) {
    std::uint32_t file = node.first_file;
    std::size_t declaration = 0;
    if (start) {
      // When the file named by the cursor is gone from the map, the page starts at the next one in
      // tree order. The start is relative to the mapped path here, which works because make()
      // passes the top node.
      file = std::max(node.first_file, tree_.lower_bound(start->start));
      // The declaration index belongs to that one file, so it is dropped when another file takes
      // its place.
      if (file < node.end_file && tree_.relative(file) == start->start) {
        declaration = start->declaration;
      }
    }
    Composer page;
    page.text = outline_header(node);
    add_totals(page, node);
    page.member("view", R"("outline")");
    if (tree_.file_count() == 0) {
      page.text.append(
          "No Java declarations were found there: it holds no .java file that declares "
          "anything the service could read.\n");
    }
    std::string files_json = "[";
    PieceSize used = page.size() + PieceSize{footer_reserve_, footer_reserve_ + 100};
    std::uint64_t left = 0;
    // As long as this equals end_file the page still takes files; any other value is where the
    // next page begins.
    std::uint32_t next_file = node.end_file;
    std::size_t next_declaration = 0;
    bool first_block = true;
    for (std::uint32_t i = file; i < node.end_file; ++i) {
      const MappedFile& mapped = tree_.file(i);
      // Once the page is full, the remaining files are only counted, from the totals kept in the
      // map and without reading them.
      if (next_file != node.end_file) {
        left += mapped.types + mapped.methods + mapped.fields;
        continue;
      }
      const std::size_t from = i == file ? declaration : 0;
      // A file that does not come first on the page is taken whole or left for the next one. The
      // first is always tried, whatever its size.
      if (from == 0 && !first_block && !budget_.fits(used + mapped.outline)) {
        next_file = i;
        left += mapped.types + mapped.methods + mapped.fields;
        continue;
      }
      // The file goes in whole, or, when it starts the page, as much of it as fits.
      Result<void> shown = with_file(map_, mapped, [&](const MapFileView& view) -> Result<void> {
        const std::size_t total = view.declarations.size();
        // Guards the range against a cursor whose index lies beyond the declarations of the file.
        const std::size_t begin = std::min(from, total);
        const std::size_t end =
            declarations_that_fit(budget_, used, mapped.path, view.declarations, begin);
        std::string text, json;
        render_file_block(mapped.path, view.declarations, begin, end, text, json);
        used += measured(text, json);
        page.text.append(text);
        if (!first_block) files_json.push_back(',');
        files_json.append(json);
        first_block = false;
        // The file was cut, so the next page starts inside it. If 30 of 50 declarations were shown
        // from the beginning, the cursor holds 30 and 20 are added to `left`.
        if (end < total) {
          next_file = i;
          next_declaration = end;
          left += total - end;
        }
        return {};
      });
      if (!shown) return std::move(shown).failure();
    }
    files_json.push_back(']');
    page.member("files", std::move(files_json));
    std::string cursor;
    if (next_file < node.end_file) {
      MapPosition next;
      next.view = MapPosition::View::outline;
      // Relative to the node, and the cursor is checked against the node's path, so it goes with a
      // call for that same path.
      next.start = relative_to(tree_.absolute(node), tree_.file(next_file).path);
      next.declaration = next_declaration;
      cursor = encode_map_cursor(tree_.absolute(node), next, order_);
      page.text.append("(").append(number(left)).append(" more declarations follow, from ");
      page.text.append(tree_.file(next_file).path);
      page.text.append(". Next page: the same call with cursor ").append(cursor).append(")\n");
    }
    add_paging(page, left, cursor);
    return MapPage{std::move(page.text), page.structured_json()};
  }

  // Not a copy: the map must outlive this object, and the tree points into its files.
  const RepoMap& map_;
  MapTree tree_;
  AnswerBudget budget_;
  std::size_t max_bytes_;
  RowOrder order_;
  // Bytes held back on every page for the line that gives the cursor, set in the constructor
  // before anything is measured.
  std::size_t footer_reserve_ = 0;
  PieceSize unmapped_size_;
  std::vector<Cost> memo_cost1_;
  std::vector<Cost> memo_cost2_;
  std::vector<Cost> memo_summary_;
};

}  // namespace

// The length of the text inside a JSON string, without the surrounding quotes. `a"b` counts 4, as
// the quote takes a backslash.
std::size_t json_escaped_size(std::string_view text) {
  std::size_t size = text.size();
  const char* p = text.data();
  const char* const end = p + text.size();
  while ((p = find_json_string_special(p, end)) != end) {
    switch (*p) {
      case '"':
      case '\\':
      case '\b':
      case '\f':
      case '\n':
      case '\r':
      case '\t':
        size += 1;
        break;
      default:
        size += 5;
    }
    ++p;
  }
  return size;
}

// The result views either the input or `storage`, so both must outlive it. A shortened text may
// exceed k_signature_bytes by the 3 bytes of the ellipsis.
std::string_view cut_signature(std::string_view signature, std::string& storage) {
  if (signature.size() <= k_signature_bytes) return signature;
  // The loop below steps back while the byte at the cut continues a UTF-8 character, so that a
  // character is dropped whole and never split.
  std::size_t cut = k_signature_bytes;
  while (cut > 0 && (static_cast<unsigned char>(signature[cut]) & 0xC0) == 0x80) --cut;
  storage.assign(signature.substr(0, cut)).append("…");
  return storage;
}

// An empty `relative` stands for the root itself, as when the mapped path is a file. A root that
// ends in a slash gets no second one: "/" and "p" give "/p".
std::string join_map_path(std::string_view root, std::string_view relative) {
  if (relative.empty()) return std::string(root);
  std::string path(root);
  if (!path.ends_with('/')) path.push_back('/');
  path.append(relative);
  return path;
}

Result<void> add_map_part(RepoMap& map, std::string part_root, ServiceAnswer answer) {
  // The index that the answer will have once it is appended at the end. Files record it now, so
  // nothing else may be added to `parts` in between.
  const auto part = static_cast<std::uint32_t>(map.parts.size());
  // The map may already hold paths from earlier parts; the difference gives what this part adds.
  const std::size_t unmapped_before = map.unmapped.size();
  Result<DeclarationsTotals> scanned = scan_declarations(
      answer.data(),
      [&](const MapFileView& view) -> Result<void> {
        MappedFile file;
        file.path = join_map_path(part_root, view.path);
        file.part = part;
        file.offset = view.offset;
        for (const MapDeclaration& declaration : view.declarations) {
          switch (kind_group(declaration.kind)) {
            case KindGroup::type:
              ++file.types;
              break;
            case KindGroup::method:
              ++file.methods;
              break;
            case KindGroup::field:
              ++file.fields;
              break;
          }
        }
        // Measured with the joined path, because that is the one an outline prints.
        file.outline = block_size(file.path, view.declarations, 0, view.declarations.size());
        map.files.push_back(std::move(file));
        return {};
      },
      [&](const SkippedFileView& skipped) {
        map.unmapped.push_back(
            {to_lossy_utf8(join_map_path(part_root, skipped.path)), std::string(skipped.reason)});
      });
  if (!scanned) return std::move(scanned).failure();
  // Takes the larger of the service's count and the paths it named. A total of 5 with 3 named adds
  // 5; a document without a total still adds the 3.
  map.unmapped_total +=
      std::max<std::uint64_t>(scanned->skipped_total, map.unmapped.size() - unmapped_before);
  // Moving the answer here is possible because the files keep an offset and copied paths, not
  // views. The root is appended with it, so both lists share one index.
  map.parts.push_back(std::move(answer));
  map.part_roots.push_back(std::move(part_root));
  return {};
}

std::string encode_map_cursor(std::string_view path, const MapPosition& position, RowOrder order) {
  JsonValue state = JsonValue::object();
  state.set(k_cursor_tool, "repo_map");
  // Holds a check value of the path rather than the path itself; decoding computes it again and
  // compares.
  state.set(k_cursor_check, static_cast<std::uint64_t>(text_check(path)));
  state.set(k_map_cursor_order, order == RowOrder::by_size ? "size" : "path");
  if (position.view == MapPosition::View::outline) {
    state.set(k_map_cursor_start, position.start);
    // Decoding reads a missing member as 0, so the start of a file needs none.
    if (position.declaration > 0) {
      state.set(k_map_cursor_declaration, static_cast<std::uint64_t>(position.declaration));
    }
  } else {
    state.set(k_map_cursor_row, static_cast<std::uint64_t>(position.row));
  }
  return encode_cursor(state);
}

Result<MapPosition> decode_map_cursor(std::string_view cursor, std::string_view path,
                                      RowOrder order) {
  // The checks run from the general to the particular: a readable cursor, the right tool, the same
  // path, the same order, then the position. Each failure has its own message, so the caller
  // learns which argument does not match.
  Result<JsonValue> state = decode_cursor(cursor);
  if (!state) return std::move(state).failure();
  const JsonValue* tool = state->find(k_cursor_tool);
  if (tool == nullptr || tool->if_string() == nullptr || *tool->if_string() != "repo_map") {
    return fail(
        "this cursor belongs to another tool; repo_map takes only cursors that repo_map "
        "gave out");
  }
  const JsonValue* check = state->find(k_cursor_check);
  if (check == nullptr || check->if_unsigned() == nullptr ||
      *check->if_unsigned() != text_check(path)) {
    return fail("this cursor was given out for another path; pass it with the path it came with");
  }
  // The order matters because a row index means another row once the rows are sorted differently.
  const JsonValue* order_member = state->find(k_map_cursor_order);
  const std::string_view order_name = order == RowOrder::by_size ? "size" : "path";
  if (order_member == nullptr || order_member->if_string() == nullptr ||
      *order_member->if_string() != order_name) {
    return fail("this cursor was given out for another order; pass it with the order it came with");
  }
  MapPosition position;
  // Tried before the row, as this member marks an outline cursor. A declaration index that is
  // missing or not an unsigned number leaves 0.
  if (const JsonValue* start = state->find(k_map_cursor_start);
      start != nullptr && start->if_string()) {
    position.view = MapPosition::View::outline;
    position.start = *start->if_string();
    if (const JsonValue* declaration = state->find(k_map_cursor_declaration);
        declaration != nullptr && declaration->if_unsigned()) {
      position.declaration = static_cast<std::size_t>(*declaration->if_unsigned());
    }
    return position;
  }
  const JsonValue* row = state->find(k_map_cursor_row);
  // With neither a start nor a row there is no position to resume from, so this is a failure and
  // not a silent return to the first page.
  if (row == nullptr || row->if_unsigned() == nullptr) {
    return fail(
        "not a cursor that this bridge gave out; call the tool without a cursor to start "
        "from the first page");
  }
  position.view = MapPosition::View::summary;
  position.row = static_cast<std::size_t>(*row->if_unsigned());
  return position;
}

Result<MapPage> render_map_page(const RepoMap& map, std::string_view path,
                                const std::optional<MapPosition>& start, std::size_t max_bytes,
                                RowOrder order) {
  // Lives for this one call. The page it returns owns its strings and keeps no view of the map.
  PageMaker maker(map, path, max_bytes, order);
  return maker.make(start);
}

}  // namespace adapter
