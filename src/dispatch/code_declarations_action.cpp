#include "dispatch/code_declarations_action.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_writer.hpp"
#include "dispatch/code_payload.hpp"
#include "dispatch/code_tree_answer.hpp"
#include "syntax/java_ranking.hpp"
#include "syntax/java_syntax.hpp"

namespace adapter {

namespace {

constexpr std::size_t k_kind_count = 9;
// In the order of JavaDeclarationKind, so that a kind's bit is its value.
constexpr std::array<std::string_view, k_kind_count> k_kind_names = {
    "class",  "interface",   "enum",  "record",       "annotation",
    "method", "constructor", "field", "enum_constant"};

// A ranked answer is made whole, so it holds what it answers: at most this many.
constexpr std::uint64_t k_default_ranked_limit = 50;
constexpr std::uint64_t k_most_ranked = 10'000;

constexpr std::array<std::string_view, 2> k_match_names = {"exact", "ranked"};

struct DeclarationQuery {
  std::string path;
  std::optional<std::string> name;
  bool ranked = false;
  std::uint64_t kinds = 0;  // bit per JavaDeclarationKind; 0: every kind
  std::optional<std::uint64_t> limit;
};

bool is_wanted(const DeclarationQuery& query, const JavaDeclaration& declaration) {
  return query.kinds == 0 || (query.kinds >> static_cast<unsigned>(declaration.kind) & 1) != 0;
}

void write_declaration(const JavaDeclaration& declaration, std::optional<JavaMatch> match,
                       JsonWriter& writer) {
  writer.literal(R"({"column":)");
  writer.unsigned_number(declaration.column);
  writer.literal(R"(,"end_line":)");
  writer.unsigned_number(declaration.end_line);
  writer.literal(R"(,"kind":)");
  writer.string(wire_name(declaration.kind));
  writer.literal(R"(,"line":)");
  writer.unsigned_number(declaration.line);
  if (match) {
    writer.literal(R"(,"match":)");
    writer.string(wire_name(*match));
  }
  writer.literal(R"(,"name":)");
  writer.string(declaration.name);
  writer.literal(R"(,"qualified_name":)");
  writer.string(declaration.qualified_name);
  writer.literal(R"(,"signature":)");
  writer.string(declaration.signature);
  writer.literal(R"(,"start_line":)");
  writer.unsigned_number(declaration.begin_line);
  if (is_type_kind(declaration.kind)) {
    writer.literal(R"(,"supertypes":[)");
    for (std::size_t i = 0; i < declaration.supertypes.size(); ++i) {
      if (i > 0) writer.literal(",");
      writer.string(declaration.supertypes[i]);
    }
    writer.literal("]");
  }
  writer.literal("}");
}

// About what a declaration's entry takes, for one allocation per file.
std::size_t entry_bytes(const JavaDeclaration& declaration) {
  return 128 + declaration.name.size() + declaration.qualified_name.size() +
         declaration.signature.size() + 16 * declaration.supertypes.size();
}

// The declarations of a file, at most `most` (stopped past them), or none when it cannot
// declare the exact name asked for.
JavaScanned<JavaDeclaration> declarations_of(std::string_view text,
                                             const std::optional<std::string>& exact_name,
                                             std::size_t most) {
  if (exact_name && !may_hold_name(text, simple_name_of(*exact_name))) return {};
  return java_declarations_at_most(text, most);
}

// Each file as {"declarations":[...],"path":...}, its declarations in the order of their names.
class DeclarationScan final : public CodeFileScan {
 public:
  explicit DeclarationScan(DeclarationQuery query) : query_(std::move(query)) {}

  void scan(std::string_view path, std::string_view text, std::size_t most,
            ScannedPart& part) const override {
    // Unfiltered, the scan need hold no more than the answer takes; filtered, it holds the
    // file's declarations up to the bound, which the filter then thins.
    const bool filtered = query_.name || query_.kinds != 0;
    const bool bounded = filtered || most > k_most_per_file;
    JavaScanned<JavaDeclaration> scanned =
        declarations_of(text, query_.name, bounded ? k_most_per_file : most);
    if (scanned.stopped && bounded) {
      part = too_many_part(path, "declarations");
      return;
    }
    std::vector<JavaDeclaration>& found = scanned.records;
    std::erase_if(found, [&](const JavaDeclaration& declaration) {
      return !is_wanted(query_, declaration) ||
             (query_.name && !java_declaration_matches(declaration, *query_.name));
    });
    if (found.size() > most) found.resize(most);
    if (found.empty()) return;
    std::size_t bytes = 64 + 2 * path.size();
    for (const JavaDeclaration& declaration : found) bytes += entry_bytes(declaration);
    part.part.reserve(bytes);
    part.item_ends.reserve(found.size());
    JsonWriter writer(part.part);
    writer.literal(R"(,{"declarations":[)");
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (i > 0) writer.literal(",");
      write_declaration(found[i], std::nullopt, writer);
      part.item_ends.push_back(writer.size());
    }
    writer.literal(R"(],"path":)");
    writer.string(path);
    writer.literal("}");
  }

 private:
  const DeclarationQuery query_;
};

// The rank of a match as one number, lower first: the engine's rank, then the shorter name
// (the one nearer the query).
std::uint64_t key_of(const JavaRank& rank, const JavaDeclaration& declaration) {
  return std::uint64_t{rank.qualifier_differs} << 63 |
         std::uint64_t{static_cast<std::uint8_t>(rank.match)} << 56 |
         std::min<std::uint64_t>(declaration.name.size(), std::uint64_t{1} << 32);
}

// The ranked matches of each file, best first, at most one more than the limit: its part is
// its path's JSON text, then each entry, each an item with its key.
class RankedScan final : public SourceFileScan {
 public:
  RankedScan(DeclarationQuery query, std::uint64_t limit)
      : query_(std::move(query)), most_(static_cast<std::size_t>(limit) + 1) {}

  ScannedPart scan(const ScannedFile& file) const override {
    if (!file.failure.empty()) return skipped_part(file);
    ScannedPart part;
    scan(answer_path(file.relative), file.text, most_, part);
    return part;
  }

 private:
  void scan(std::string_view path, std::string_view text, std::size_t most,
            ScannedPart& part) const {
    struct Candidate {
      std::uint64_t key;
      const JavaDeclaration* declaration;
      JavaMatch match;
    };
    const JavaScanned<JavaDeclaration> scanned = java_declarations_at_most(text, k_most_per_file);
    if (scanned.stopped) {
      part = too_many_part(path, "declarations");
      return;
    }
    const std::vector<JavaDeclaration>& found = scanned.records;
    std::vector<Candidate> candidates;
    for (const JavaDeclaration& declaration : found) {
      if (!is_wanted(query_, declaration)) continue;
      if (const std::optional<JavaRank> rank = rank_declaration(declaration, *query_.name)) {
        candidates.push_back(Candidate{key_of(*rank, declaration), &declaration, rank->match});
      }
    }
    if (candidates.empty()) return;
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.key < b.key; });
    if (candidates.size() > most) candidates.resize(most);
    JsonWriter writer(part.part);
    writer.string(path);
    part.item_ends.push_back(writer.size());
    part.item_keys.push_back(0);
    for (const Candidate& candidate : candidates) {
      write_declaration(*candidate.declaration, candidate.match, writer);
      part.item_ends.push_back(writer.size());
      part.item_keys.push_back(candidate.key);
    }
  }

  const DeclarationQuery query_;
  const std::size_t most_;
};

// A ranked answer: the best matches of the whole tree, kept as files hand theirs over, so that
// it holds about twice the limit however many match.
class RankedAnswer final : public SourceScanSink {
 public:
  explicit RankedAnswer(std::uint64_t limit) : limit_(static_cast<std::size_t>(limit)) {}

  bool take(ScannedPart&& part) override {
    if (!part.skipped.empty()) {
      skipped_.add(std::move(part.skipped));
      return true;
    }
    if (part.item_ends.empty()) return true;
    const std::size_t file = paths_.size();
    paths_.push_back(part.part.substr(0, part.item_ends[0]));
    for (std::size_t i = 1; i < part.item_ends.size(); ++i) {
      candidates_.push_back(Candidate{
          part.item_keys[i], file, i,
          part.part.substr(part.item_ends[i - 1], part.item_ends[i] - part.item_ends[i - 1])});
    }
    // One more than the limit is kept, to know whether there were more.
    if (candidates_.size() > 2 * (limit_ + 1)) {
      std::nth_element(candidates_.begin(), candidates_.begin() + limit_, candidates_.end());
      candidates_.resize(limit_ + 1);
    }
    return true;
  }

  std::string document() {
    std::sort(candidates_.begin(), candidates_.end());
    const bool truncated = candidates_.size() > limit_;
    if (truncated) candidates_.resize(limit_);
    std::size_t bytes = 128;
    for (const Candidate& candidate : candidates_) {
      bytes += candidate.entry.size() + paths_[candidate.file].size() + 32;
    }
    std::string out;
    out.reserve(bytes);
    {
      JsonWriter writer(out);
      writer.literal(R"({"files":[)");
      // Runs of matches from one file, in rank order: a file comes again when its matches are
      // not next to one another in the ranking.
      for (std::size_t i = 0; i < candidates_.size(); ++i) {
        const bool opens = i == 0 || candidates_[i - 1].file != candidates_[i].file;
        const bool closes =
            i + 1 == candidates_.size() || candidates_[i + 1].file != candidates_[i].file;
        if (opens) {
          if (i > 0) writer.literal(",");
          writer.literal(R"({"declarations":[)");
        } else {
          writer.literal(",");
        }
        writer.encoded(candidates_[i].entry);
        if (closes) {
          writer.literal(R"(],"path":)");
          writer.encoded(paths_[candidates_[i].file]);
          writer.literal("}");
        }
      }
      writer.literal("]");
      skipped_.write(writer);
      writer.literal(R"(,"truncated":)");
      if (truncated) {
        writer.literal("true}");
      } else {
        writer.literal("false}");
      }
    }
    return out;
  }

 private:
  struct Candidate {
    std::uint64_t key;
    std::size_t file;  // in walk order
    std::size_t item;  // in the file's rank order
    std::string entry;
    friend bool operator<(const Candidate& a, const Candidate& b) {
      if (a.key != b.key) return a.key < b.key;
      if (a.file != b.file) return a.file < b.file;
      return a.item < b.item;
    }
  };

  const std::size_t limit_;
  std::vector<std::string> paths_;  // of the files with candidates, as JSON texts
  std::vector<Candidate> candidates_;
  SkippedFiles skipped_;
};

std::optional<DeclarationQuery> read_query(MemberReader& members) {
  DeclarationQuery query;
  query.path = members.required_text("path");
  query.name = members.optional_text("name");
  if (query.name && query.name->empty()) members.refuse("name", "must not be empty");
  const std::optional<std::size_t> match = members.choice("match", k_match_names, false);
  query.ranked = match == std::size_t{1};
  if (const std::optional<std::uint64_t> kinds = members.choices("kinds", k_kind_names)) {
    query.kinds = *kinds;
  }
  query.limit = members.optional_positive("limit");
  if (query.ranked && !query.name) members.refuse("name", "must be a text with match \"ranked\"");
  if (query.ranked && query.limit && *query.limit > k_most_ranked) {
    members.refuse("limit", "must be at most " + std::to_string(k_most_ranked) +
                                " with match \"ranked\" (a ranked answer is made whole)");
  }
  if (members.fault()) return std::nullopt;
  return query;
}

ResponseEnvelope answer_ranked(const ServiceState& service, RequestEnvelope&& request,
                               DeclarationQuery query) {
  const std::uint64_t limit = query.limit.value_or(k_default_ranked_limit);
  const std::string root = query.path;
  // Made whole: each installment is asked for at once, so nothing is gained by scanning ahead.
  std::variant<SourceScan, TreeRefusal> walk = start_tree_walk(
      service, root, std::make_shared<const RankedScan>(std::move(query), limit), ScanAhead::none);
  if (const TreeRefusal* refusal = std::get_if<TreeRefusal>(&walk)) {
    return error_response(std::move(request), *refusal->kind, refusal->text);
  }
  RankedAnswer answer(limit);
  SourceScan& scan = std::get<SourceScan>(walk);
  while (!scan.is_done()) scan.run(first_window_of(service), answer);
  std::vector<std::string> blocks;
  blocks.push_back(answer.document());
  return success_response(std::move(request), EncodedJson{{}, std::move(blocks)});
}

}  // namespace

ResponseEnvelope handle_code_declarations(const ServiceState& service, RequestEnvelope&& request) {
  MemberReader members(request.payload);
  std::optional<DeclarationQuery> query = read_query(members);
  if (!query) return refuse_member(std::move(request), *members.fault());
  if (query->ranked) return answer_ranked(service, std::move(request), std::move(*query));
  const std::string root = query->path;
  const std::optional<std::uint64_t> limit = query->limit;
  return answer_tree(service, std::move(request), root,
                     std::make_shared<const DeclarationScan>(std::move(*query)),
                     TreeDocument{R"({"files":[)", ""}, limit);
}

}  // namespace adapter
