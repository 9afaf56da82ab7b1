/*
 * Turns the JSON payloads of the edit and undo actions into calls of run_edit and undo_edit, and
 * turns their outcomes back into response envelopes. An edit is decoded, its files are placed
 * under the confinement, and only then is the transaction run; the first failure on the way
 * becomes the answer. Both handlers hand over the same patch locks and the same journal, and the
 * transaction id in an edit's answer is what an undo takes. The request is moved into whichever
 * response is returned, so the handlers work on copies of the texts they need from it.
 */
#include "dispatch/edit_action.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "dispatch/patch_action.hpp"
#include "envelope/payload.hpp"
#include "patch/edit_transaction.hpp"
#include "patch/search_replace.hpp"

namespace adapter {

namespace {

// The sentence is built before the member is moved into the result; the other way round it would
// start with a moved-from name. For example "edits[2].file" and "must be a text" give
// "edits[2].file must be a text".
MemberFault fault(std::string member, std::string_view must) {
  std::string text = member + " " + std::string(must);
  return MemberFault{std::move(member), std::move(text)};
}

// A required text member of `object` (named `path` in the fault).
std::variant<std::string, MemberFault> required_text(const JsonValue& object, std::string_view key,
                                                     const std::string& path, bool may_be_empty) {
  const JsonValue* member = object.find(key);
  // A missing member and one of another type both end as null here, so they share one fault.
  const std::string* text = member == nullptr ? nullptr : member->if_string();
  if (text == nullptr) return fault(path, "must be a text");
  if (!may_be_empty && text->empty()) return fault(path, "must not be empty");
  // Returned as a copy, so the text outlives the payload once the request is moved into a
  // response.
  return *text;
}

// The member's path also goes into the details on its own, so a client need not parse the sentence
// to find it.
ResponseEnvelope bad_member(RequestEnvelope&& request, const MemberFault& fault) {
  JsonValue details = JsonValue::object();
  details.set("member", fault.member);
  return error_response(std::move(request), errors::k_bad_member, fault.text, std::move(details));
}

JsonValue edit_details(const EditRefusal& refusal) {
  JsonValue details = JsonValue::object();
  // The position counts from 0 in the payload's edits. The member is set even when the refusal
  // belongs to no single edit, so the details keep one shape.
  details.set("edit", refusal.edit ? JsonValue(*refusal.edit) : JsonValue());
  details.set("file", refusal.file);
  return details;
}

JsonValue texts_of(const std::vector<std::string>& texts) {
  JsonValue array = JsonValue::array();
  for (const std::string& text : texts) array.push_back(text);
  return array;
}

// The refusal names its edit only by position, so `payload` must be the one the transaction was
// built from: the expected occurrences are read back from it. Each kind adds its own members to
// the shared edit and file details.
ResponseEnvelope edit_refusal(RequestEnvelope&& request, const EditRefusal& refusal,
                              const EditPayload& payload) {
  JsonValue details = edit_details(refusal);
  const MatchRefusal& match = refusal.match;
  switch (refusal.kind) {
    case EditRefusal::Kind::failed:
      return error_response(std::move(request), errors::k_edit_failed, refusal.text,
                            std::move(details));
    case EditRefusal::Kind::ambiguous: {
      const Occurrences expected = payload.edits[*refusal.edit].occurrences;
      JsonValue lines = JsonValue::array();
      for (std::uint64_t line : match.lines) lines.push_back(line);
      details.set("count", match.count);
      details.set("expected", expected.all ? JsonValue("all") : JsonValue(expected.count));
      details.set("lines", std::move(lines));
      details.set("match", match_level_name(match.level));
      // With 3 matches where 1 was asked for, this reads "search text occurs 3 times, 1 expected".
      // When all occurrences were asked for there is no number to compare with, so the sentence
      // gives the uniqueness rule instead.
      const std::string text = "search text occurs " + std::to_string(match.count) + " times, " +
                               (expected.all ? std::string("a tolerant match must be unique")
                                             : std::to_string(expected.count) + " expected");
      return error_response(std::move(request), errors::k_edit_ambiguous, text, std::move(details));
    }
    case EditRefusal::Kind::miss: {
      JsonValue candidates = JsonValue::array();
      for (const Candidate& candidate : match.candidates) {
        JsonValue entry = JsonValue::object();
        entry.set("end_line", candidate.end_line);
        entry.set("line", candidate.line);
        entry.set("score", candidate.score);
        entry.set("text", candidate.text);
        candidates.push_back(std::move(entry));
      }
      // An edit that was already applied is still answered as a miss, with the same error code; a
      // client tells the two apart by this flag.
      details.set("already_applied", match.already_applied);
      details.set("candidates", std::move(candidates));
      return error_response(
          std::move(request), errors::k_edit_miss,
          match.already_applied ? "already applied: nothing to do" : "search text not found",
          std::move(details));
    }
  }
  // Reached only by a value outside the three kinds. The switch has no default, so a compiler can
  // warn when a new kind is not handled.
  return error_response(std::move(request), errors::k_edit_failed, refusal.text,
                        std::move(details));
}

// Only the dry-run flag comes from the payload; the rest is what the transaction reports, nested
// as files, then the line ranges and edits of each file.
JsonValue edit_document(const EditOutcome& outcome, const EditPayload& payload) {
  JsonValue files = JsonValue::array();
  for (const FileEdited& file : outcome.files) {
    JsonValue ranges = JsonValue::array();
    for (const LineRange& range : file.changed_lines) {
      JsonValue entry = JsonValue::object();
      entry.set("lines", range.lines);
      entry.set("start", range.start);
      ranges.push_back(std::move(entry));
    }
    JsonValue edits = JsonValue::array();
    for (const EditApplied& applied : file.edits) {
      JsonValue entry = JsonValue::object();
      entry.set("edit", applied.edit);
      entry.set("match", match_level_name(applied.level));
      entry.set("replacements", applied.replacements);
      edits.push_back(std::move(entry));
    }
    JsonValue entry = JsonValue::object();
    entry.set("backup_file", file.backup_file);
    entry.set("changed_lines", std::move(ranges));
    // The member is present even without a diff, so every file entry has the same members.
    entry.set("diff", file.diff ? JsonValue(*file.diff) : JsonValue());
    entry.set("edits", std::move(edits));
    entry.set("file", file.file);
    entry.set("replacements", file.replacements);
    files.push_back(std::move(entry));
  }
  JsonValue document = JsonValue::object();
  document.set("dry_run", payload.dry_run);
  document.set("files", std::move(files));
  // An empty id is not sent as an empty text, which the undo action would refuse as a transaction.
  document.set("transaction",
               outcome.transaction.empty() ? JsonValue() : JsonValue(outcome.transaction));
  return document;
}

}  // namespace

// Stops at the first fault, in the order edits, dry_run, match: with a bad search in edit 0 and a
// bad match mode, only "edits[0].search" is reported. Members it does not look up are ignored.
std::variant<EditPayload, MemberFault> decode_edit_payload(const JsonValue& payload) {
  if (!payload.is_object()) return fault("payload", "must be an object");
  const JsonValue* edits = payload.find("edits");
  const JsonValue::Array* list = edits == nullptr ? nullptr : edits->if_array();
  if (list == nullptr || list->empty()) return fault("edits", "must be a non-empty array");
  // Checked before any edit is decoded, so an oversized list costs no copying. A list of exactly
  // the limit passes.
  if (list->size() > k_most_edits) {
    return fault("edits", "must hold at most " + std::to_string(k_most_edits) + " edits");
  }
  EditPayload decoded;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const std::string path = "edits[" + std::to_string(i) + "]";
    const JsonValue& edit = (*list)[i];
    if (!edit.is_object()) return fault(path, "must be an object");
    EditPayload::Edit entry;
    std::variant<std::string, MemberFault> file =
        required_text(edit, "file", path + ".file", false);
    if (MemberFault* bad = std::get_if<MemberFault>(&file)) return std::move(*bad);
    entry.file = std::move(std::get<std::string>(file));
    std::variant<std::string, MemberFault> search =
        required_text(edit, "search", path + ".search", false);
    if (MemberFault* bad = std::get_if<MemberFault>(&search)) return std::move(*bad);
    entry.search = std::move(std::get<std::string>(search));
    // Unlike the file and the search text, the replacement may be empty: that is how an edit
    // removes the text it finds. The member must still be there.
    std::variant<std::string, MemberFault> replace =
        required_text(edit, "replace", path + ".replace", true);
    if (MemberFault* bad = std::get_if<MemberFault>(&replace)) return std::move(*bad);
    entry.replace = std::move(std::get<std::string>(replace));
    // Left out, the member keeps the default of Occurrences. Given, it has to be a count above 0
    // or the exact text "all"; 0 and any other text end in the fault.
    if (const JsonValue* occurrences = edit.find("occurrences")) {
      const std::uint64_t* count = occurrences->if_unsigned();
      const std::string* all = occurrences->if_string();
      if (count != nullptr && *count > 0) {
        entry.occurrences.count = *count;
      } else if (all != nullptr && *all == "all") {
        entry.occurrences.all = true;
      } else {
        return fault(path + ".occurrences", "must be a positive integer or \"all\"");
      }
    }
    decoded.edits.push_back(std::move(entry));
  }
  // Optional, but a wrong type is refused rather than taken as false, so that a client asking for
  // a dry run in the wrong form does not get a real edit.
  if (const JsonValue* dry_run = payload.find("dry_run")) {
    const bool* flag = dry_run->if_bool();
    if (flag == nullptr) return fault("dry_run", "must be a boolean");
    decoded.dry_run = *flag;
  }
  if (const JsonValue* match = payload.find("match")) {
    // The mode is compared as written, so "Exact" is a fault; leaving the member out keeps the
    // default mode.
    const std::string* mode = match->if_string();
    if (mode != nullptr && *mode == "exact") {
      decoded.mode = MatchMode::exact;
    } else if (mode != nullptr && *mode == "tolerant") {
      decoded.mode = MatchMode::tolerant;
    } else {
      return fault("match", "must be \"exact\" or \"tolerant\"");
    }
  }
  return decoded;
}

// Works on a payload that may not have been decoded yet, so an entry without a usable file is
// skipped here and left for decode_edit_payload to report. Names are returned as written, in order
// and with repeats.
std::vector<std::string> edit_file_keys(const RequestEnvelope& request) {
  std::vector<std::string> files;
  const JsonValue::Array* edits = payload_array(request.payload, "edits");
  if (edits == nullptr) return files;
  for (const JsonValue& edit : *edits) {
    if (const std::string* file = payload_text(edit, "file")) files.push_back(*file);
  }
  return files;
}

ResponseEnvelope handle_code_edit(const ServiceState& service, RequestEnvelope&& request) {
  // The decoded payload owns its texts, so the error paths below can still name a file while the
  // request is moved away.
  std::variant<EditPayload, MemberFault> decoded = decode_edit_payload(request.payload);
  if (const MemberFault* bad = std::get_if<MemberFault>(&decoded)) {
    return bad_member(std::move(request), *bad);
  }
  const EditPayload& payload = std::get<EditPayload>(decoded);

  // Every file and its backup is checked against the roots before any is read.
  EditRequest edit_request;
  edit_request.mode = payload.mode;
  edit_request.dry_run = payload.dry_run;
  for (const EditPayload::Edit& edit : payload.edits) {
    // Edits of the same file share one target: files A, B, A give the targets A, B and the indices
    // 0, 1, 0. Names are compared as written, so two spellings of one file become two targets.
    // When nothing matches, the index equals the size, which is just where the new target is
    // pushed.
    std::size_t file = 0;
    while (file < edit_request.files.size() && edit_request.files[file].text != edit.file) ++file;
    if (file == edit_request.files.size()) {
      std::optional<Place> place = service.confinement.place_of(edit.file);
      if (!place)
        return error_response(std::move(request), errors::k_path_outside_roots, edit.file);
      // The backup needs a check of its own: a link already standing at its name could lead
      // outside the roots even though the file itself lies inside.
      const std::string backup_text = backup_path_of(edit.file);
      std::optional<Place> backup = service.confinement.place_of(backup_text);
      if (!backup) {
        return error_response(std::move(request), errors::k_path_outside_roots, backup_text);
      }
      edit_request.files.push_back(PatchTarget{edit.file, std::move(*place), std::move(*backup)});
    }
    // The index stays valid because targets are only appended, never removed or reordered.
    edit_request.edits.push_back(Replacement{file, edit.search, edit.replace, edit.occurrences});
  }

  std::variant<EditOutcome, EditRefusal> outcome =
      run_edit(service.patch_locks, service.patch_locks.journal(), service.budget, edit_request);
  if (const EditRefusal* refusal = std::get_if<EditRefusal>(&outcome)) {
    return edit_refusal(std::move(request), *refusal, payload);
  }
  const EditOutcome& done = std::get<EditOutcome>(outcome);
  // The edit document has no member for what was not carried over, so it is reported here, apart
  // from the answer.
  report_not_carried_over("code.edit", done.first_file, done.not_carried_over);
  return success_response(std::move(request), edit_document(done, payload));
}

ResponseEnvelope handle_code_undo(const ServiceState& service, RequestEnvelope&& request) {
  // Checked first because required_text looks its member up in an object.
  if (!request.payload.is_object()) {
    return bad_member(std::move(request), fault("payload", "must be an object"));
  }
  std::variant<std::string, MemberFault> id =
      required_text(request.payload, "transaction", "transaction", false);
  if (const MemberFault* bad = std::get_if<MemberFault>(&id)) {
    return bad_member(std::move(request), *bad);
  }
  const std::string& transaction = std::get<std::string>(id);
  std::variant<UndoOutcome, UndoRefusal> outcome =
      undo_edit(service.patch_locks, service.patch_locks.journal(), transaction);
  if (const UndoRefusal* refusal = std::get_if<UndoRefusal>(&outcome)) {
    JsonValue details = JsonValue::object();
    // Set before the switch, so that every kind of refusal names the transaction it is about.
    details.set("transaction", transaction);
    switch (refusal->kind) {
      // An id that is not held is answered with backups, and a changed file with the files
      // concerned. Only a failure passes on a text of its own.
      case UndoRefusal::Kind::not_held:
        details.set("backups", texts_of(refusal->backups));
        return error_response(std::move(request), errors::k_undo_not_held, std::move(details));
      case UndoRefusal::Kind::changed:
        details.set("files", texts_of(refusal->files));
        return error_response(std::move(request), errors::k_undo_conflict, std::move(details));
      case UndoRefusal::Kind::failed:
        return error_response(std::move(request), errors::k_undo_failed, refusal->text,
                              std::move(details));
    }
  }
  // Each kind of refusal returns from the switch above. A new kind has to return as well, because
  // std::get throws when the variant holds a refusal.
  const UndoOutcome& done = std::get<UndoOutcome>(outcome);
  JsonValue files = JsonValue::array();
  // The two lists run in parallel: the backup at a position belongs to the file at the same
  // position, so there must be a backup for each file.
  for (std::size_t i = 0; i < done.files.size(); ++i) {
    JsonValue entry = JsonValue::object();
    entry.set("backup_file", done.backups[i]);
    entry.set("file", done.files[i]);
    files.push_back(std::move(entry));
  }
  JsonValue document = JsonValue::object();
  document.set("files", std::move(files));
  document.set("transaction", transaction);
  return success_response(std::move(request), std::move(document));
}

}  // namespace adapter
