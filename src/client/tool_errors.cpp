#include "client/tool_errors.hpp"

namespace adapter {

namespace {

std::string quoted(std::string_view text) {
  std::string out;
  write_json_string(text, out);
  return out;
}

}  // namespace

bool is_read_failure(const ServiceAnswer& answer, std::string* cause) {
  if (answer.is_ok() || answer.error_code() != "COMMON_INTERNAL") return false;
  for (const std::string_view prefix :
       {std::string_view("repo.map failed: "), std::string_view("symbol.lookup failed: ")}) {
    if (answer.error_message().starts_with(prefix)) {
      if (cause != nullptr) *cause = std::string(answer.error_message().substr(prefix.size()));
      return true;
    }
  }
  return false;
}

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
  } else if (message.starts_with("system.warmup failed: read_dir failed for ")) {
    text += ". Next: project_root must be a directory that the service can list.";
  } else if (code == "COMMON_INTERNAL" && answer.error().find("retryable") != nullptr &&
             answer.error().find("retryable")->if_bool() != nullptr &&
             *answer.error().find("retryable")->if_bool()) {
    text += ". The service says this may succeed if tried again.";
  }
  return text;
}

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
    case CallFailure::cancelled:
    case CallFailure::other:
      break;
  }
  return text;
}

}  // namespace adapter
