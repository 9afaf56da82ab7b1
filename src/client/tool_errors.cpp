/*
 * Turns the service's error answers, and the failure texts of calls that got no usable answer,
 * into text that says what to do next. explain_service_error starts from the answer's own summary
 * and appends advice picked by the error code or, in some cases, by the message; small helpers
 * read optional members of the error for it. explain_call_failure does the same for a failure text
 * by way of call_failure_kind. Both keep the original text in front and return it alone when no
 * advice fits.
 */
#include "client/tool_errors.hpp"

namespace adapter {

namespace {

std::string quoted(std::string_view text) {
  std::string out;
  write_json_string(text, out);
  return out;
}

// The texts of a details member that is a list of texts, joined with commas.
std::string listed_texts(const JsonValue& error, std::string_view key) {
  // Absent details, an absent member and one that is not an array all give an empty text, which
  // the callers take to mean that there is nothing to list.
  const JsonValue* details = error.find("details");
  const JsonValue* list = details == nullptr ? nullptr : details->find(key);
  std::string joined;
  if (list == nullptr || list->if_array() == nullptr) return joined;
  for (const JsonValue& entry : *list->if_array()) {
    if (const std::string* text = entry.if_string()) joined += (joined.empty() ? "" : ", ") + *text;
  }
  return joined;
}

// "edit 1 of /abs/B.java" for a refused code.edit, from its details.
std::string edit_named(const JsonValue& error) {
  const JsonValue* details = error.find("details");
  if (details == nullptr) return "";
  const JsonValue* edit = details->find("edit");
  const JsonValue* file = details->find("file");
  std::string named;
  // Either part may be missing: the number alone gives "edit 1", the file alone gives its path,
  // and neither gives an empty text, which the caller leaves out.
  if (edit != nullptr && edit->if_unsigned() != nullptr) {
    named = "edit " + std::to_string(*edit->if_unsigned());
  }
  if (file != nullptr && file->if_string() != nullptr && !file->if_string()->empty()) {
    named += (named.empty() ? "" : " of ") + *file->if_string();
  }
  return named;
}

// An absent member, or one that is not a boolean, counts as false; it takes an explicit true for
// the answer to count as retryable.
bool is_retryable(const ServiceAnswer& answer) {
  const JsonValue* retryable = answer.error().find("retryable");
  return retryable != nullptr && retryable->if_bool() != nullptr && *retryable->if_bool();
}

}  // namespace

// The first branch that matches decides, so their order matters: a message that starts with the
// path refusal gets that advice before the codes further down are looked at. The advice brings its
// own full stop or colon, since it is joined directly to the summary.
std::string explain_service_error(const ServiceAnswer& answer, std::string_view root) {
  const std::string_view code = answer.error_code();
  const std::string_view message = answer.error_message();
  std::string text = answer.error_summary();
  if (code == "COMMON_PRECONDITION_REQUIRED") {
    text += ". The service answers symbol lookups only after a warm-up. Next: call system_warmup";
    text +=
        root.empty() ? std::string(" with the project root") : " with project_root " + quoted(root);
    text += ", then call this tool again.";
  } else if (message.starts_with("path outside VEXA_ADAPTER_ROOTS: ")) {
    text +=
        ". The service is confined to the directories listed in its VEXA_ADAPTER_ROOTS. Next: "
        "use a path inside one of them (whoever runs the service knows which they are).";
  } else if (code == "TESSMEND_SEARCH_MISS") {
    text +=
        ". Nothing was changed. Next: the search text must occur in the file exactly, byte "
        "for byte (white space, line ends and letter case included); copy it from the file "
        "as it is now.";
  } else if (code == "TESSMEND_APPLY_FAILED") {
    text +=
        ". Next: check that the target is an existing, readable and writable UTF-8 text "
        "file; repo_map of its directory lists the Java files there.";
  } else if (code == "ADAPTER_EDIT_FAILED") {
    const std::string named = edit_named(answer.error());
    if (!named.empty()) text += " (" + named + ")";
    text += ". Nothing was written: every file of the call is as it was.";
    // Searched for anywhere in the message, since an earlier branch has already taken the messages
    // that start with these words.
    if (message.find("path outside VEXA_ADAPTER_ROOTS: ") != std::string_view::npos) {
      text +=
          " The service is confined to the directories listed in its VEXA_ADAPTER_ROOTS. Next: "
          "edit files inside one of them.";
    } else if (message.ends_with("No such file or directory (os error 2)")) {
      // This tail and the ones below are matched word for word against the service's message; one
      // worded differently falls through to the retry hint, or to no further advice.
      text += " Next: check the path; edit_files changes files that exist, it makes none.";
    } else if (message.ends_with("file changed while the edit was made")) {
      text +=
          " Another program changed the file meanwhile. Next: call again; the edits are checked "
          "against the file as it is then.";
    } else if (message.ends_with("stream did not contain valid UTF-8")) {
      text += " The service edits only files of UTF-8 text.";
    } else if (message.ends_with("a transaction edits at most 64 files")) {
      text += " Next: split the edits into calls of at most 64 files each.";
    } else if (is_retryable(answer)) {
      // Tested last, so that a recognised cause gets its own advice even when the answer is also
      // marked retryable.
      text += " The service says this may succeed if tried again.";
    }
  } else if (code == "ADAPTER_UNDO_CONFLICT") {
    const std::string files = listed_texts(answer.error(), "files");
    if (!files.empty()) text += ": " + files;
    text +=
        ". Nothing was written. Next: undo the later transactions of these files first, newest "
        "first. A change by another program cannot be undone this way: each file's backup, "
        "FILE.tessmend.bak, holds what its last edit replaced.";
  } else if (code == "ADAPTER_UNDO_NOT_HELD") {
    text +=
        ": it was undone already, or forgotten for newer ones (the service holds the last 64, "
        "at most 64 MiB), or the service has restarted since. Nothing was written.";
    // Paths from the details are preferred; without them the reader gets the naming pattern of the
    // backups instead.
    const std::string backups = listed_texts(answer.error(), "backups");
    text += backups.empty()
                ? " Each file's backup is beside it, FILE.tessmend.bak, holding what the last "
                  "edit of that file replaced."
                : " The backups of its files, each holding what the last edit of that file "
                  "replaced: " +
                      backups + ".";
  } else if (code == "ADAPTER_PATH_NOT_FOUND") {
    text +=
        ". Nothing was read. Next: check the path; repo_map of a directory above it lists "
        "the Java files there by their absolute paths.";
  } else if (code == "ADAPTER_READ_FAILED") {
    text +=
        ". Next: read_code reads one regular file of UTF-8 text at a time; give the path of "
        "such a file.";
  } else if (code == "ADAPTER_SCAN_FAILED") {
    text += ". Nothing was answered. Next: try a smaller directory below it.";
  } else if (code == "ADAPTER_UNDO_FAILED") {
    text += ". No file was changed. The service says this may succeed if tried again.";
  } else if (message.starts_with("system.warmup failed: read_dir failed for ")) {
    // Chosen by message and tested before COMMON_INTERNAL, so a warm-up that could not list its
    // directory gets this advice rather than the retry hint, should it carry that code.
    text += ". Next: project_root must be a directory that the service can list.";
  } else if (code == "COMMON_INTERNAL" && is_retryable(answer)) {
    text += ". The service says this may succeed if tried again.";
  }
  return text;
}

// The kind is worked out from the text itself, so the failure must be passed in as call_service or
// fetch_discovery worded it, before anything is added.
std::string explain_call_failure(std::string_view failure) {
  std::string text(failure);
  switch (call_failure_kind(failure)) {
    case CallFailure::bad_address:
      text +=
          ". Next: the address must be HOST:PORT, such as 127.0.0.1:8787 or localhost:8787: set "
          "VEXA_ADAPTER_ADDR in the harness's entry for vexa_call mcp (or give it --addr) to the "
          "address that vexa_adapter listens on.";
      break;
    case CallFailure::unknown_host:
      text +=
          ". Next: check the host name in the harness's entry for vexa_call mcp (VEXA_ADAPTER_ADDR "
          "or --addr); vexa_adapter's start line names the address it listens on.";
      break;
    case CallFailure::not_listening:
      text +=
          ". Next: start vexa_adapter (it listens on the address in its VEXA_ADAPTER_ADDR), "
          "or start vexa_call mcp with --addr set to the address it listens on.";
      break;
    case CallFailure::connect_timeout:
      text +=
          ". Next: nothing took the connection; check the address in the harness's entry for "
          "vexa_call mcp (VEXA_ADAPTER_ADDR or --addr).";
      break;
    case CallFailure::answer_timeout:
      text +=
          ". Next: a very large tree takes long to read; try a smaller path, or start "
          "vexa_call mcp with a longer --timeout.";
      break;
    case CallFailure::not_the_service:
      text +=
          ". Next: start vexa_call mcp with --addr (or VEXA_ADAPTER_ADDR) set to the address "
          "that vexa_adapter listens on; its start line names it.";
      break;
    case CallFailure::closed:
      text += ". Next: vexa_adapter's standard error says why it closed the connection.";
      break;
    // These kinds add nothing, and the failure text goes back as it came. With each kind listed
    // and no default, a compiler that checks switches can point out a kind added later.
    case CallFailure::cancelled:
    case CallFailure::other:
      break;
  }
  return text;
}

}  // namespace adapter
