/*
 * Turns a symbol request into a search under one root and its result into a response. The payload
 * is read first, then the root is checked against the confinement, and only then does find_symbol
 * walk the tree on the service's pool. Each refusal consumes the request and returns at once, so
 * nothing may read the request after it.
 */
#include "dispatch/symbol_action.hpp"

#include <optional>
#include <string>
#include <utility>

#include "dispatch/actions.hpp"
#include "envelope/payload.hpp"
#include "symbols/symbol_lookup.hpp"

namespace adapter {

namespace {

JsonValue symbol_details(const std::string& symbol) {
  JsonValue details = JsonValue::object();
  details.set("symbol", symbol);
  return details;
}

// Taking the hit by value lets its texts be moved into the document instead of copied.
JsonValue hit_document(SymbolHit hit) {
  JsonValue document = JsonValue::object();
  document.set("file", std::move(hit.file));
  document.set("kind", std::move(hit.kind));
  document.set("line", hit.line);
  document.set("signature", std::move(hit.signature));
  document.set("symbol", std::move(hit.symbol));
  return document;
}

}  // namespace

// The checks run in this order and the first one that fails answers.
ResponseEnvelope handle_symbol_action(const ServiceState& service, RequestEnvelope&& request,
                                      std::string_view action) {
  const std::string root = project_root_from_payload(request.payload).value_or(".");
  const std::string* symbol_text = payload_text(request.payload, "symbol");
  if (symbol_text == nullptr) return error_response(std::move(request), errors::k_missing_symbol);
  // The pointer refers into the request's payload, so the text is copied to remain usable once the
  // request is moved into a response.
  const std::string symbol = *symbol_text;
  // This is answered before the root is checked, so a root outside the confinement still gives the
  // time-out.
  if (action == k_symbol_lookup_action &&
      payload_bool(request.payload, "force_lsp_timeout").value_or(false)) {
    return error_response(std::move(request), errors::k_lsp_timeout, symbol_details(symbol));
  }
  std::optional<Place> place = service.confinement.place_of(root);
  if (!place) return error_response(std::move(request), errors::k_path_outside_roots, root);
  Result<std::optional<SymbolHit>> hit =
      find_symbol(walk_root_of(service, root, std::move(*place)), symbol, service.pool);
  if (!hit) {
    return error_response(std::move(request), errors::k_symbol_lookup_failed, hit.error());
  }
  // The result has two levels: a failed search was answered above, while a search that ran and
  // found nothing holds an empty optional.
  if (!*hit) {
    return error_response(std::move(request), errors::k_symbol_not_found, symbol_details(symbol));
  }
  return success_response(std::move(request), hit_document(std::move(**hit)));
}

}  // namespace adapter
