/*
 * Applies a group of text edits to several files as one step, and takes such a group back later.
 * run_edit reads each distinct file, matches the edits in memory one after another and builds the
 * diffs before anything is written. commit_files does the writing for both run_edit and undo_edit:
 * locks, backups, new files, swaps, and a last look that can still reverse the swaps. The stamp
 * taken at reading ties these phases together, since the later checks compare against it. The
 * journal carries a committed group from run_edit to undo_edit.
 */
#include "patch/edit_transaction.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <numeric>
#include <utility>

#include "base/text.hpp"

namespace adapter {

namespace {

// Also serves as a marker: undo_edit compares a commit failure's text with it to tell a changed
// file from a failed step, so both must keep using this constant.
constexpr std::string_view k_changed = "file changed while the edit was made";
// How often a file is read again when it changed while it was being read.
constexpr int k_most_reads = 4;

// A file of a transaction as read: where it is, open, and its content.
struct OpenedFile {
  const PatchTarget* target = nullptr;
  Located located;
  Descriptor fd;
  struct stat metadata {};
  Stamp as_read{};
  std::string content;  // until it is handed over to what edits it
  // Where the content is once handed over; nothing while `content` holds it.
  const std::string* handed_over = nullptr;

  // Works for both callers of commit_files: run_edit moves the content into an EditedText and sets
  // `handed_over`, while undo_edit leaves it in `content`.
  const std::string& original() const { return handed_over ? *handed_over : content; }
};

// Returns content that belongs to one state of the file: the stamp taken before the read must
// equal the one taken after it, or the file is read again. That stamp and the open descriptor stay
// with the result for the checks at commit time.
Result<OpenedFile> open_file(const PatchTarget& target) {
  // openat takes a C string, which ends at the first NUL, so a name with one inside would reach a
  // different, shorter path.
  if (target.text.find('\0') != std::string::npos) return fail("path contains a NUL byte");
  Result<Located> located = locate(target.file, FinalLink::follow, target.text);
  if (!located) return std::move(located).failure();
  // Each try opens the name anew, so if another program has renamed a new file over it, the next
  // read gets that file and not the old one.
  for (int read = 0;; ++read) {
    OpenedFile file;
    file.target = &target;
    // Non-blocking so that a FIFO at the name cannot stall the worker before it is refused.
    file.fd.reset(::openat(located->directory.get(), located->name.c_str(),
                           O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!file.fd) return os_failure(errno);
    if (::fstat(file.fd.get(), &file.metadata) != 0) return os_failure(errno);
    if (S_ISDIR(file.metadata.st_mode)) return os_failure(EISDIR);
    if (!S_ISREG(file.metadata.st_mode)) return fail("not a regular file");
    if (static_cast<std::uint64_t>(file.metadata.st_size) > k_max_file_bytes) {
      return os_failure(EFBIG);
    }
    file.as_read = Stamp::of(file.metadata);
    Result<std::string> content =
        read_whole(file.fd.get(), static_cast<std::uint64_t>(file.metadata.st_size));
    if (!content) return std::move(content).failure();
    struct stat after;
    if (::fstat(file.fd.get(), &after) != 0) return os_failure(errno);
    // A write during the read could leave `content` half old and half new. With k_most_reads at 4,
    // the tries are numbered 0 to 3 and a mismatch on try 3 gives up.
    if (!(Stamp::of(after) == file.as_read)) {
      if (read + 1 == k_most_reads) return fail(std::string(k_changed));
      continue;
    }
    if (!is_valid_utf8(*content)) return fail("stream did not contain valid UTF-8");
    file.content = std::move(*content);
    // Moved out only on success, because a further try still needs the directory and the name.
    file.located = std::move(*located);
    return file;
  }
}

// Flushes each directory once, however many of the files are in it.
Result<void> sync_directories(const std::vector<int>& directories) {
  std::vector<FileId> flushed;
  for (const int fd : directories) {
    struct stat directory;
    // Descriptors opened separately can lead to the same directory, so identities are compared and
    // not descriptor numbers. If fstat fails the directory is still flushed, just not remembered.
    if (::fstat(fd, &directory) == 0) {
      if (std::find(flushed.begin(), flushed.end(), file_id_of(directory)) != flushed.end()) {
        continue;
      }
      flushed.push_back(file_id_of(directory));
    }
    if (Result<void> synced = sync_directory(fd); !synced) return synced;
  }
  return {};
}

struct CommitFailure {
  std::string text;
  std::size_t file;  // index of the file it concerns
};

// Two things are checked. The name must still lead to the file that was read, which fails once
// another file is renamed over it; and the open file must still bear the stamp of the read, which
// fails after a write in place.
bool is_unchanged(const OpenedFile& file) {
  struct stat named;
  struct stat now;
  return ::fstatat(file.located.directory.get(), file.located.name.c_str(), &named,
                   AT_SYMLINK_NOFOLLOW) == 0 &&
         file_id_of(named) == file.as_read.id && ::fstat(file.fd.get(), &now) == 0 &&
         Stamp::of(now) == file.as_read;
}

// Writes `contents[i]` over `files[i]` and the file's previous content to its backup, for all of
// them or none. The locks are taken in the order of the files' identities.
std::optional<CommitFailure> commit_files(PatchLocks& locks, std::vector<OpenedFile>& files,
                                          const std::vector<const std::string*>& contents,
                                          CarryOver& lost, const EditProbe& probe) {
  // `order` holds indexes into `files`, sorted by device and then inode. Files with identities (8,
  // 50), (8, 12) and (7, 99) give the order 2, 1, 0, whatever order the request named them in.
  std::vector<std::size_t> order(files.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const FileId& x = files[a].as_read.id;
    const FileId& y = files[b].as_read.id;
    return x.device != y.device ? x.device < y.device : x.inode < y.inode;
  });
  // Declared before the pending files and leases, so it is destroyed after them: whatever their
  // destructors still put back or remove happens under the locks.
  std::vector<std::unique_ptr<PatchLocks::Guard>> guards;
  for (std::size_t i : order) {
    guards.push_back(std::make_unique<PatchLocks::Guard>(locks, files[i].as_read.id));
  }
  const auto changed = [](std::size_t i) { return CommitFailure{std::string(k_changed), i}; };
  const auto failed = [](std::string text, std::size_t i) {
    return CommitFailure{std::move(text), i};
  };
  // The files were read before the locks were taken, so another transaction may have replaced one
  // in between.
  for (std::size_t i : order) {
    if (!is_unchanged(files[i])) return changed(i);
  }

  // These vectors, like `leases` and `exchanged` below, are indexed by position k in `order`,
  // whereas `files` and `contents` are indexed by order[k]. Mixing the two would pair a file with
  // another file's backup.
  std::vector<Located> backup_places;
  std::vector<PendingFile> backups;
  std::vector<PendingFile> successors;
  for (std::size_t i : order) {
    OpenedFile& file = files[i];
    Result<Located> place = locate(file.target->backup, FinalLink::replace, file.target->text);
    if (!place) return failed(std::move(place).error(), i);
    Result<PendingFile> backup =
        prepare_file(place->directory.get(), file.fd.get(), file.metadata, lost,
                     [&](int out) { return write_all(out, file.original()); });
    if (!backup) return failed(std::move(backup).error(), i);
    if (Result<void> sealed = backup->seal(); !sealed) return failed(sealed.error(), i);
    backups.push_back(std::move(*backup));
    backup_places.push_back(std::move(*place));
    // The rename would succeed on a file the caller may not write; refuse it as a write would.
    if (::faccessat(file.located.directory.get(), file.located.name.c_str(), W_OK, AT_EACCESS) !=
        0) {
      return failed(os_error_text(errno), i);
    }
    // Prepared in the file's own directory, because a rename or an exchange works only within one
    // file system.
    Result<PendingFile> successor =
        prepare_file(file.located.directory.get(), file.fd.get(), file.metadata, lost,
                     [&](int out) { return write_all(out, *contents[i]); });
    if (!successor) return failed(std::move(successor).error(), i);
    if (Result<void> sealed = successor->seal(); !sealed) return failed(sealed.error(), i);
    successors.push_back(std::move(*successor));
  }
  // Backups last among the writes that undo nothing: each must hold what its file held when the
  // transaction replaced it.
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (!is_unchanged(files[order[k]])) return changed(order[k]);
    if (Result<void> renamed = backups[k].replace(backup_places[k].name); !renamed) {
      return failed(renamed.error(), order[k]);
    }
  }
  // The backups' names are flushed before the first swap, and a failure here stops the commit
  // while the files still have their old content.
  std::vector<int> backup_directories;
  for (const Located& place : backup_places) backup_directories.push_back(place.directory.get());
  if (Result<void> synced = sync_directories(backup_directories); !synced) {
    // `order` is not empty here: with no files there is no directory whose flush could fail.
    return failed(synced.error(), order.front());
  }

  // From here a failure puts back every file already swapped: dropping a successor that holds
  // its file aside puts that file back.
  std::vector<std::unique_ptr<ReadLease>> leases;
  std::vector<bool> exchanged(order.size(), false);
  // Undoes positions swapped - 1 down to 0; with `swapped` at 2 that is position 1, then 0.
  // Results are dropped, since the caller reports the failure that led here. Backups already
  // renamed into place stay.
  const auto roll_back = [&](std::size_t swapped) {
    for (std::size_t k = swapped; k-- > 0;) {
      if (exchanged[k]) {
        (void)successors[k].put_back();
        continue;
      }
      // Renamed over its file where the file system cannot exchange: written back anew.
      OpenedFile& file = files[order[k]];
      // The open descriptor still refers to the replaced file after the rename, so prepare_file
      // can be given the same descriptor and metadata as for the successor, this time with the
      // original content.
      Result<PendingFile> original =
          prepare_file(file.located.directory.get(), file.fd.get(), file.metadata, lost,
                       [&](int out) { return write_all(out, file.original()); });
      if (original && original->seal()) (void)original->replace(file.located.name);
    }
  };
  for (std::size_t k = 0; k < order.size(); ++k) {
    OpenedFile& file = files[order[k]];
    leases.push_back(std::make_unique<ReadLease>(file.fd.get()));
    // The lease is taken before the check, so that an open for writing that comes after the check
    // can still show up as a broken lease in the last look. A writer that already has the file
    // open counts as a change.
    if (leases.back()->state() == ReadLease::State::writer_open || !is_unchanged(file)) {
      // Position k itself has not been swapped yet, so only the ones before it are put back.
      roll_back(k);
      return changed(order[k]);
    }
    Result<bool> swapped = successors[k].exchange(file.located.name);
    if (!swapped) {
      roll_back(k);
      return failed(swapped.error(), order[k]);
    }
    // False means the successor was renamed over the file and nothing is held aside; roll_back
    // then has to write the original anew, and the last look skips the file.
    exchanged[k] = *swapped;
  }
  // Flushed before the last look, as patch.apply does: an open for writing that found an old
  // file just before its exchange has reached the lease by then.
  std::vector<int> directories;
  for (std::size_t i : order) directories.push_back(files[i].located.directory.get());
  (void)sync_directories(directories);
  if (probe) probe(EditStage::swapped);
  for (std::size_t k = 0; k < order.size(); ++k) {
    OpenedFile& file = files[order[k]];
    if (!exchanged[k]) continue;
    // The old file is looked at in two ways, as the entry set aside and through the descriptor it
    // was read from, and the lease must be unbroken. One failing test puts back every file,
    // including those that passed.
    const std::optional<struct stat> aside = successors[k].aside_status();
    struct stat now;
    const bool kept = aside && is_same_content_stamp(file.as_read, *aside) &&
                      !leases[k]->is_broken() && ::fstat(file.fd.get(), &now) == 0 &&
                      is_same_content_stamp(file.as_read, now);
    if (!kept) {
      roll_back(order.size());
      return changed(order[k]);
    }
  }
  // Only after all files have passed are the old ones let go. Discarding one inside the loop above
  // would leave nothing to exchange back if a later file failed.
  for (const auto& lease : leases) lease->release();
  for (PendingFile& successor : successors) successor.discard_aside();
  return std::nullopt;
}

EditRefusal failure_of(std::optional<std::size_t> edit, std::string file, std::string text) {
  EditRefusal refusal;
  refusal.kind = EditRefusal::Kind::failed;
  refusal.edit = edit;
  refusal.file = std::move(file);
  refusal.text = std::move(text);
  return refusal;
}

}  // namespace

// Each edit's `file` must be a valid index into request.files, as the first loop already uses it
// as a subscript. Nothing on disk changes before commit_files, so earlier returns need no
// clean-up, and once it has succeeded no path refuses any more.
std::variant<EditOutcome, EditRefusal> run_edit(PatchLocks& locks, EditJournal& journal,
                                                MemoryBudget& budget, const EditRequest& request,
                                                const EditProbe& probe) {
  // The first edit of each file, which a failure of that file names.
  std::vector<std::size_t> first_edit(request.files.size(), request.edits.size());
  // Walks backwards so that the smallest index is written last and stays. With edits on files 0,
  // 1, 0 the result is {0, 1}; a file without edits keeps edits.size(), which edit_of turns into
  // nothing.
  for (std::size_t e = request.edits.size(); e-- > 0;) first_edit[request.edits[e].file] = e;
  const auto edit_of = [&](std::size_t file) -> std::optional<std::size_t> {
    if (first_edit[file] == request.edits.size()) return std::nullopt;
    return first_edit[file];
  };
  if (request.files.size() > k_most_edit_files) {
    return failure_of(
        std::nullopt, {},
        "a transaction edits at most " + std::to_string(k_most_edit_files) + " files");
  }

  // Each distinct file once; `same[i]` is the file that the i-th name reaches.
  std::vector<OpenedFile> files;
  std::vector<std::size_t> same(request.files.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < request.files.size(); ++i) {
    Result<OpenedFile> file = open_file(request.files[i]);
    if (!file) return failure_of(edit_of(i), request.files[i].text, std::move(file).error());
    // Compares device and inode, not names, so two paths joined by a symbolic or hard link share
    // one text. Otherwise the second copy would be written over the first one's edits.
    const auto known = std::find_if(files.begin(), files.end(), [&](const OpenedFile& opened) {
      return opened.as_read.id == file->as_read.id;
    });
    if (known != files.end()) {
      same[i] = static_cast<std::size_t>(known - files.begin());
      continue;
    }
    // Counted after the duplicate check, so a file reached by two names weighs once.
    total += file->content.size();
    if (total > k_most_edit_bytes) {
      return failure_of(edit_of(i), request.files[i].text, os_error_text(EFBIG));
    }
    same[i] = files.size();
    files.push_back(std::move(*file));
  }

  std::vector<EditedText> texts;
  std::vector<FileEdited> edited(files.size());
  for (std::size_t f = 0; f < files.size(); ++f) {
    texts.emplace_back(std::move(files[f].content));
  }
  // Moved only now that every text is in place: the vector holds them where they stay.
  for (std::size_t f = 0; f < files.size(); ++f) {
    files[f].handed_over = &texts[f].original();
    edited[f].file = files[f].target->text;
    edited[f].backup_file = backup_path_of(files[f].target->text);
  }
  for (std::size_t e = 0; e < request.edits.size(); ++e) {
    const Replacement& replacement = request.edits[e];
    const std::size_t f = same[replacement.file];
    // Matches against the current text, not the one read: if edit 0 turns "a" into "b", edit 1 on
    // that file can search for "b". A refusal returns at once, and the edits applied so far are
    // dropped with `texts`.
    std::variant<EditMatch, MatchRefusal> match =
        match_edit(texts[f].text(), replacement.search, replacement.replace, replacement.occurrences, request.mode);
    if (MatchRefusal* refusal = std::get_if<MatchRefusal>(&match)) {
      EditRefusal answer;
      answer.kind = refusal->kind == MatchRefusal::Kind::ambiguous ? EditRefusal::Kind::ambiguous
                                                                   : EditRefusal::Kind::miss;
      answer.edit = e;
      answer.file = request.files[replacement.file].text;
      answer.match = std::move(*refusal);
      return answer;
    }
    const EditMatch& found = std::get<EditMatch>(match);
    std::uint64_t grown = texts[f].text().size();
    // The subtraction may wrap, but with a 64-bit size_t the sum still comes out right: putting 2
    // bytes for 5 adds 2^64 - 3, which lowers `grown` by 3.
    for (const Span& span : found.spans) grown += span.replacement.size() - (span.end - span.begin);
    if (grown > k_max_file_bytes) {
      return failure_of(e, request.files[replacement.file].text, os_error_text(EFBIG));
    }
    texts[f].apply(found.spans);
    edited[f].edits.push_back(EditApplied{e, found.level, found.spans.size()});
    edited[f].replacements += found.spans.size();
  }

  std::size_t diff_bytes = 0;
  for (std::size_t f = 0; f < files.size(); ++f) {
    // Each file may use what the earlier diffs have left of the shared bound. The changed lines
    // are reported even when the diff itself is too long.
    FileDiff diff = unified_diff(texts[f], files[f].target->text, k_most_diff_bytes - diff_bytes);
    edited[f].changed_lines = std::move(diff.changed_lines);
    if (diff.is_too_long) {
      diff_bytes = k_most_diff_bytes;  // and the files after it go without theirs too
      continue;
    }
    diff_bytes += diff.text.size();
    edited[f].diff = std::move(diff.text);
  }

  EditOutcome outcome;
  if (!request.dry_run) {
    if (probe) probe(EditStage::checked);
    std::vector<const std::string*> contents;
    for (const EditedText& text : texts) contents.push_back(&text.text());
    if (std::optional<CommitFailure> failure =
            commit_files(locks, files, contents, outcome.not_carried_over, probe)) {
      // A commit failure carries an index into the distinct files, while edit_of wants an index
      // into the request's names. With `same` as {0, 1, 0}, file 0 maps back to name 0, its first.
      return failure_of(edit_of(static_cast<std::size_t>(
                            std::find(same.begin(), same.end(), failure->file) - same.begin())),
                        files[failure->file].target->text, std::move(failure->text));
    }
    Transaction transaction;
    transaction.id = journal.next_id();
    std::size_t image_bytes = 0;
    for (const EditedText& text : texts) image_bytes += text.original().size() + text.text().size();
    // Images copied only when the journal can keep them; else it keeps the backups' names.
    const bool kept = journal.can_hold(image_bytes, budget);
    for (std::size_t f = 0; f < files.size(); ++f) {
      const PatchTarget& target = *files[f].target;
      transaction.files.push_back(FileImage{
          target.text, target.file, target.backup, edited[f].backup_file,
          kept ? texts[f].original() : std::string(), kept ? texts[f].text() : std::string()});
    }
    // Copied before the branches below, as both of them move the transaction or its id away.
    outcome.transaction = transaction.id;
    if (kept) {
      journal.record(std::move(transaction), budget);
    } else {
      std::vector<std::string> backups;
      for (const FileEdited& file : edited) backups.push_back(file.backup_file);
      journal.forget(std::move(transaction.id), std::move(backups));
    }
    if (!files.empty()) outcome.first_file = files.front().target->text;
  }
  outcome.files = std::move(edited);
  return outcome;
}

std::variant<UndoOutcome, UndoRefusal> undo_edit(PatchLocks& locks, EditJournal& journal,
                                                 std::string_view id) {
  // The transaction is out of the journal's hands from here on, so a refusal after this point must
  // go through give_back or a later undo could not find it. give_back moves it away, so it must be
  // the last use.
  std::optional<Transaction> transaction = journal.take(id);
  if (!transaction) {
    UndoRefusal refusal;
    refusal.kind = UndoRefusal::Kind::not_held;
    refusal.backups = journal.forgotten_backups(id).value_or(std::vector<std::string>{});
    return refusal;
  }
  const auto give_back = [&](UndoRefusal refusal) -> std::variant<UndoOutcome, UndoRefusal> {
    journal.restore(std::move(*transaction));
    return refusal;
  };

  std::vector<PatchTarget> targets;
  for (const FileImage& image : transaction->files) {
    targets.push_back(PatchTarget{image.text, image.file, image.backup});
  }
  std::vector<OpenedFile> files;
  UndoRefusal changed;
  changed.kind = UndoRefusal::Kind::changed;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    Result<OpenedFile> file = open_file(targets[i]);
    // A file that cannot be opened counts as changed too. The loop goes on after a mismatch so
    // that the refusal names all such files.
    if (!file || file->content != transaction->files[i].after) {
      changed.files.push_back(targets[i].text);
      continue;
    }
    files.push_back(std::move(*file));
  }
  if (!changed.files.empty()) return give_back(std::move(changed));

  // `files` and the images line up by index only because any mismatch has returned above. The
  // pointers lead into `transaction`, which must stay put until commit_files is done.
  std::vector<const std::string*> contents;
  for (const FileImage& image : transaction->files) contents.push_back(&image.before);
  CarryOver lost;
  if (std::optional<CommitFailure> failure = commit_files(locks, files, contents, lost, {})) {
    // Told apart by the text alone: a file that changed during the commit is reported like one
    // found changed before it, and other failures keep their own message.
    if (failure->text == k_changed) {
      changed.files.push_back(targets[failure->file].text);
      return give_back(std::move(changed));
    }
    UndoRefusal refusal;
    refusal.kind = UndoRefusal::Kind::failed;
    refusal.text = targets[failure->file].text + ": " + failure->text;
    return give_back(std::move(refusal));
  }
  UndoOutcome outcome;
  for (const FileImage& image : transaction->files) {
    outcome.files.push_back(image.text);
    outcome.backups.push_back(image.backup_file);
  }
  // The images are spent, as the files hold `before` again. The journal is left with the id and
  // the backups' names, which is what the not_held refusal above looks up.
  journal.forget(transaction->id, outcome.backups);
  return outcome;
}

}  // namespace adapter
