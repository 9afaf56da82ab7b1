/*
 * Walks a root, has the pool's threads turn each file into a part, and joins the parts into one
 * JSON document that can be made in installments. answer_tree starts the walk and runs a
 * TreeAnswer for the first window; if the document is not whole by then, the same TreeAnswer lives
 * on in the refill and goes on where it stopped. Its counts, skipped files and leading comma
 * therefore carry over from one run to the next. The scans run on many threads and share nothing
 * mutable here, while the joining is done by one thread at a time.
 */
#include "dispatch/code_tree_answer.hpp"

#include <utility>

#include "base/text.hpp"
#include "files/line_page.hpp"

namespace adapter {

namespace {

// Each file's part of a tree action's answer: its items, at most one more than the limit, so
// that a file alone shows that there were more.
class TreeFileScan final : public SourceFileScan {
 public:
  // Limit 5 gives 6 items per file. No limit, or one that adding 1 would wrap round to 0, gives
  // SIZE_MAX.
  TreeFileScan(std::shared_ptr<const CodeFileScan> scan, std::optional<std::uint64_t> limit)
      : scan_(std::move(scan)),
        most_per_file_(limit && *limit < SIZE_MAX ? static_cast<std::size_t>(*limit) + 1
                                                  : SIZE_MAX) {}

  ScannedPart scan(const ScannedFile& file) const override {
    if (!file.failure.empty()) return skipped_part(file);
    ScannedPart part;
    scan_->scan(answer_path(file.relative), file.text, most_per_file_, part);
    return part;
  }

 private:
  const std::shared_ptr<const CodeFileScan> scan_;
  const std::size_t most_per_file_;
};

// One tree action's answer as it is made: the walk, where it has got to, and how it ends. Used
// by one thread at a time (the handler's, then each refill's).
class TreeAnswer final : public SourceScanSink {
 public:
  TreeAnswer(SourceScan walk, TreeDocument document, std::optional<std::uint64_t> limit)
      : walk_(std::move(walk)), document_(std::move(document)), limit_(limit) {}

  // Takes the next part in walk order; false asks the walk to stop, because the limit has cut the
  // answer or the installment is full.
  bool take(ScannedPart&& part) override {
    if (!part.skipped.empty()) {
      skipped_.add(std::move(part.skipped));
      return true;
    }
    // first_part_ stays set here, so the comma is still dropped from the first part that has
    // items.
    if (part.item_ends.empty()) return true;
    if (limit_) {
      const std::size_t items = part.item_ends.size();
      // A full answer counts as truncated only once another part with items turns up; a limit met
      // exactly by the last item leaves it false.
      if (items_ == *limit_) {
        truncated_ = true;
        return false;
      }
      // With limit 5, 3 items taken and 4 in this part, 2 are kept: the bytes up to the end of the
      // second, then those after the fourth, which may close the file's own brackets. At least one
      // is kept, since a full answer returned above. Subtracting from the limit cannot wrap, as
      // items_ never passes it.
      if (items > *limit_ - items_) {
        const auto kept = static_cast<std::size_t>(*limit_ - items_);
        part.part =
            part.part.substr(0, part.item_ends[kept - 1]) + part.part.substr(part.item_ends.back());
        truncated_ = true;
      }
      items_ += std::min<std::uint64_t>(items, *limit_ - items_);
    }
    // Must come after the cut: the item ends are offsets into the part with its comma still on.
    if (first_part_) part.part.erase(0, 1);
    first_part_ = false;
    written_ += part.part.size();
    // A block of its own, as the scanning thread wrote it: no copy on the one thread that
    // hands parts over.
    blocks_->push_back(std::move(part.part));
    // The part that crosses `room` is kept whole, so an installment can be larger than asked for.
    return !truncated_ && written_ < room_;
  }

  // Appends the next installment, about `room` bytes, to `blocks`; true once the answer is whole.
  bool run(std::vector<std::string>& blocks, std::size_t room) {
    // The sink's target and byte count are set anew for each installment; blocks_ is meant for
    // this call only.
    blocks_ = &blocks;
    room_ = room;
    written_ = 0;
    walk_.run(room, *this);
    // A cut answer is whole even though the walk has files left. Once this method returns true the
    // tail is written, so it must not be called again.
    if (!truncated_ && !walk_.is_done()) return false;
    std::string tail;
    {
      JsonWriter writer(tail);
      writer.literal("]");
      writer.encoded(document_.middle);
      skipped_.write(writer);
      if (!document_.takes_limit) {
        writer.literal("}");
      } else if (truncated_) {
        writer.literal(R"(,"truncated":true})");
      } else {
        writer.literal(R"(,"truncated":false})");
      }
    }
    blocks.push_back(std::move(tail));
    return true;
  }

 private:
  SourceScan walk_;
  const TreeDocument document_;
  const std::optional<std::uint64_t> limit_;
  SkippedFiles skipped_;
  std::uint64_t items_ = 0;
  bool truncated_ = false;
  bool first_part_ = true;
  std::vector<std::string>* blocks_ = nullptr;
  std::size_t room_ = 0;
  std::size_t written_ = 0;
};

}  // namespace

void SkippedFiles::add(std::string entry) {
  // Of 130 unreadable files the first 100 are listed, and total_ is 130.
  if (listed_.size() < k_most_skipped_listed) listed_.push_back(std::move(entry));
  ++total_;
}

void SkippedFiles::write(JsonWriter& writer) const {
  writer.literal(R"(,"skipped":[)");
  for (std::size_t i = 0; i < listed_.size(); ++i) {
    if (i > 0) writer.literal(",");
    // The entries are JSON already, as skipped_part wrote them, and are not escaped again.
    writer.encoded(listed_[i]);
  }
  writer.literal(R"(],"skipped_total":)");
  writer.unsigned_number(total_);
}

std::string answer_path(std::string_view relative) { return to_lossy_utf8(relative); }

ScannedPart skipped_part(const ScannedFile& file) {
  ScannedPart part;
  JsonWriter writer(part.skipped);
  writer.literal(R"({"path":)");
  writer.string(answer_path(file.relative));
  writer.literal(R"(,"reason":)");
  writer.string(file.failure);
  writer.literal("}");
  return part;
}

ScannedPart too_many_part(std::string_view path, std::string_view what) {
  const std::string reason = "more than " + std::to_string(k_most_per_file) + " " +
                             std::string(what) + ": more than an answer takes from one file";
  // The path may have been through answer_path before; valid UTF-8 comes out of it unchanged.
  return skipped_part(ScannedFile{path, {}, reason});
}

std::variant<SourceScan, TreeRefusal> start_tree_walk(const ServiceState& service,
                                                      const std::string& root,
                                                      std::shared_ptr<const SourceFileScan> scanner,
                                                      ScanAhead ahead) {
  std::optional<Place> place = service.confinement.place_of(root);
  if (!place) return TreeRefusal{&errors::k_path_outside_roots, root};
  switch (kind_of_place(*place)) {
    case PlaceKind::missing:
      return TreeRefusal{&errors::k_path_not_found, root};
    case PlaceKind::outside_root:
      return TreeRefusal{&errors::k_path_outside_roots, root};
    // These go on to SourceScan::start, whose own error is the answer if it cannot list them.
    case PlaceKind::regular_file:
    case PlaceKind::directory:
    case PlaceKind::other:
    case PlaceKind::unknown:
      break;
  }
  const WalkRoot walk_root = walk_root_of(service, root, std::move(*place));
  Result<SourceScan> walk = SourceScan::start(walk_root, service.pool, std::move(scanner), ahead);
  if (!walk) return TreeRefusal{&errors::k_scan_failed, walk.error()};
  return std::move(*walk);
}

ResponseEnvelope answer_tree(const ServiceState& service, RequestEnvelope&& request,
                             const std::string& root, std::shared_ptr<const CodeFileScan> scan,
                             TreeDocument document, std::optional<std::uint64_t> limit) {
  std::variant<SourceScan, TreeRefusal> walk =
      start_tree_walk(service, root, std::make_shared<const TreeFileScan>(std::move(scan), limit),
                      ScanAhead::next_installment);
  if (const TreeRefusal* refusal = std::get_if<TreeRefusal>(&walk)) {
    return error_response(std::move(request), *refusal->kind, refusal->text);
  }
  std::vector<std::string> blocks;
  // The head is copied out before the document moves into the answer, which still needs `middle`
  // and `takes_limit` for the tail. Its bytes are not counted against the window.
  blocks.push_back(document.head);
  auto answer = std::make_shared<TreeAnswer>(std::move(std::get<SourceScan>(walk)),
                                             std::move(document), limit);
  if (answer->run(blocks, first_window_of(service))) {
    return success_response(std::move(request), EncodedJson{{}, std::move(blocks)});
  }
  // The shared pointer keeps the walk and its state alive for as long as the refill is held.
  AnswerRefill rest = [answer](std::vector<std::string>& more, std::size_t room) -> Result<bool> {
    return answer->run(more, room);
  };
  return success_response(std::move(request),
                          EncodedJson{{}, std::move(blocks), {}, std::move(rest)});
}

}  // namespace adapter
