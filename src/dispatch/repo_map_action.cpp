#include "dispatch/repo_map_action.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_writer.hpp"
#include "base/text.hpp"
#include "envelope/payload.hpp"
#include "index/file_scan.hpp"

namespace adapter {

namespace {

void write_entry(const MethodEntry& entry, JsonWriter& writer) {
  writer.literal(R"({"line":)");
  writer.unsigned_number(entry.line);
  writer.literal(R"(,"name":)");
  writer.string(entry.name);
  writer.literal(R"(,"signature":)");
  writer.string(entry.signature);
  writer.literal("}");
}

void write_tail(std::string_view language, std::string_view root, JsonWriter& writer) {
  writer.literal(R"(],"language":)");
  writer.string(language);
  writer.literal(R"(,"root":)");
  writer.string(root);
  writer.literal("}");
}

constexpr char k_head[] = R"({"files":[)";

// What an encoded file takes beside its entries and its path: the comma before it, its keys
// and brackets, and a few escapes in the path.
constexpr std::size_t k_file_punctuation_bytes = 64;

// The document of a whole tree runs to tens of megabytes. Written in blocks of about this size,
// it never needs the copy a growing string makes when it doubles.
constexpr std::size_t k_block_bytes = std::size_t{1} << 20;
// What one file most often adds past the block size: room for it in the same allocation.
constexpr std::size_t k_block_slack = std::size_t{64} << 10;
// What a block of its own costs beside its capacity: its place in the list of blocks and the
// allocator's own record of it.
constexpr std::size_t k_block_overhead_bytes = sizeof(std::string) + 16;

// The files of a map in walk order, each whole or in parts as a build hands it over: the same
// bytes for a file however it was cut. One per map.
class FileListWriter {
 public:
  void write(std::string_view path, const std::vector<MethodEntry>& classes,
             const std::vector<MethodEntry>& methods, bool opens, bool closes, JsonWriter& writer) {
    if (opens) {
      begin_file(writer);
      writer.literal(R"({"classes":[)");
      classes_ = 0;
      methods_ = 0;
      methods_open_ = false;
    }
    for (const MethodEntry& entry : classes) {
      if (classes_++ > 0) writer.literal(",");
      write_entry(entry, writer);
    }
    if ((!methods.empty() || closes) && !methods_open_) {
      writer.literal(R"(],"methods":[)");
      methods_open_ = true;
    }
    for (const MethodEntry& entry : methods) {
      if (methods_++ > 0) writer.literal(",");
      write_entry(entry, writer);
    }
    if (closes) {
      writer.literal(R"(],"path":)");
      writer.string(path);
      writer.literal("}");
    }
  }

  // A whole file as write puts it in a map after another file: the same bytes, comma first.
  static void encode(const FilePart& file, std::string& out) {
    // Allocated once, at about what the encoding takes (the entries as the build counts them,
    // and the path with the file's own punctuation): grown by doubling, it held up to twice
    // that (peak RSS of the JDK's map 2.96x the answer, then 2.56x).
    std::size_t size = file.path.size() + k_file_punctuation_bytes;
    for (const MethodEntry& entry : file.classes) size += declaration_bytes(entry);
    for (const MethodEntry& entry : file.methods) size += declaration_bytes(entry);
    out.reserve(size);
    {
      JsonWriter writer(out);
      writer.literal(",");
      FileListWriter{}.write(file.path, file.classes, file.methods, true, true, writer);
    }
    // The estimate runs over by a few dozen bytes, much for a small file held until its client
    // takes it; the scanning threads give it back, not the one that hands files over.
    if (out.capacity() - out.size() > out.size() / 8) out.shrink_to_fit();
  }

  // Takes a file that `encode` wrote into `encoded` as the next one, dropping its comma when
  // it is the first of the map.
  void place_encoded(std::string& encoded) {
    if (first_file_) encoded.erase(0, 1);
    first_file_ = false;
  }

 private:
  // The comma between files, before each but the first.
  void begin_file(JsonWriter& writer) {
    if (!first_file_) writer.literal(",");
    first_file_ = false;
  }

  bool first_file_ = true;
  std::size_t classes_ = 0;  // of the file being written
  std::size_t methods_ = 0;
  bool methods_open_ = false;
};

// Writes the files of a map into blocks as a build hands them over. One per map, used by one
// thread at a time.
class MapWriter {
 public:
  // From now on parts go to `blocks`, and the writer is full once it has written `room` bytes.
  void begin(std::vector<std::string>& blocks, std::size_t room) {
    blocks_ = &blocks;
    shared_ = false;
    room_ = room;
    written_ = 0;
  }

  bool take(FilePart& part) {
    if (!part.prepared.empty()) {
      // A file written whole on the thread that scanned it is a block of its own: copied into
      // a shared block, it cost the one thread that hands files over a copy and a free each
      // (the JDK's map took a quarter longer). It counts as what it holds, not as its bytes:
      // a small file's block takes about half as much again, and a window of small files
      // held that much more than the room it was made in.
      files_.place_encoded(part.prepared);
      written_ += part.prepared.capacity() + k_block_overhead_bytes;
      blocks_->push_back(std::move(part.prepared));
      shared_ = false;
      return written_ < room_;
    }
    if (!shared_ || blocks_->back().size() >= k_block_bytes) {
      // At its full size at once: grown by doubling, each block was copied on the way and
      // touched fresh pages of about four times its size, on the one thread that hands over.
      blocks_->emplace_back().reserve(k_block_bytes + k_block_slack);
      shared_ = true;
    }
    std::string& block = blocks_->back();
    const std::size_t before = block.size();
    {
      JsonWriter writer(block);
      files_.write(part.path, part.classes, part.methods, part.opens, part.closes, writer);
    }
    written_ += block.size() - before;
    return written_ < room_;
  }

 private:
  std::vector<std::string>* blocks_ = nullptr;
  bool shared_ = false;  // the last of `blocks_` is one that parts are written into
  std::size_t room_ = 0;
  std::size_t written_ = 0;
  FileListWriter files_;
};

// A map written as its client takes it: the build, where it has got to, and how it ends. Whole
// files are encoded on the threads that scan them.
struct MapInProgress final : FileSink {
  explicit MapInProgress(std::string root) : root_text(std::move(root)) {}

  bool take(FilePart&& part) override { return writer.take(part); }
  void prepare(FilePart& whole_file) const override {
    FileListWriter::encode(whole_file, whole_file.prepared);
    whole_file.classes = {};
    whole_file.methods = {};
  }
  void end(std::vector<std::string>& blocks) const {
    if (blocks.empty()) blocks.emplace_back();
    JsonWriter tail(blocks.back());
    write_tail(k_index_language, root_text, tail);
  }

  const std::string root_text;  // as the document names it
  MapWriter writer;
  std::optional<IndexBuild> build;
};

}  // namespace

ResponseEnvelope handle_repo_map(const ServiceState& service, RequestEnvelope&& request) {
  const std::string root = project_root_from_payload(request.payload).value_or(".");
  std::optional<Place> place = service.confinement.place_of(root);
  if (!place) return error_response(std::move(request), errors::k_path_outside_roots, root);
  // Only the first window is written here; the build has checked every file by then, so the
  // answer is a success, and the rest is written as the client takes it. Each file is written
  // as soon as the walk order reaches it, so the whole index is never held.
  const std::size_t window = service.answer_window == 0 ? SIZE_MAX : service.answer_window;
  auto map = std::make_shared<MapInProgress>(to_lossy_utf8(root));
  std::vector<std::string> blocks(1);
  blocks.back().append(k_head);
  map->writer.begin(blocks, window);
  const WalkRoot walk_root = walk_root_of(service, root, std::move(*place));
  Result<IndexBuild> built = build_static_index(walk_root, service.pool, window, *map);
  if (!built) return error_response(std::move(request), errors::k_repo_map_failed, built.error());
  if (built->is_done()) {
    map->end(blocks);
    return success_response(std::move(request), EncodedJson{{}, std::move(blocks)});
  }
  map->build.emplace(std::move(*built));
  AnswerRefill rest = [map](std::vector<std::string>& more, std::size_t room) -> Result<bool> {
    map->writer.begin(more, room);
    if (Result<void> next = map->build->resume(room, *map); !next) {
      return fail(std::string(errors::k_repo_map_failed.message) + next.error());
    }
    if (!map->build->is_done()) return false;
    map->end(more);
    return true;
  };
  return success_response(std::move(request),
                          EncodedJson{{}, std::move(blocks), {}, std::move(rest)});
}

}  // namespace adapter
