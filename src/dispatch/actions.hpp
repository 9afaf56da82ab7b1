#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dispatch/service_state.hpp"
#include "envelope/request.hpp"
#include "envelope/response.hpp"

namespace adapter {

// The names that other code refers to; every other name stands only in its row.
inline constexpr std::string_view k_warmup_action = "system.warmup";
inline constexpr std::string_view k_symbol_lookup_action = "symbol.lookup";

enum class Gate { open, requires_warmup };

// Where an action's handler may run: in memory it is answered on the connection's event loop;
// one that blocks on the file system runs on the worker pool, and one that walks a whole tree
// runs there as heavy work, which may not take the pool's last thread.
enum class Work { in_memory, blocking, whole_tree };

// Whether the handler reads the payload (or meta): only then is its tree built.
enum class Payload { read, unused };

// Which listing names the action: the eight of the protocol's first version, which
// system.health and GET /methods list and whose bytes never change, or an extension beyond it
// (named code.*), which GET /extensions lists. Both are routed alike.
enum class Listing { v0, extension };

// A handler consumes the accepted request and answers it with exactly one envelope, using what
// the service shares. Most need only the request; the symbol actions share one handler that is
// told which name matched.
using RequestHandler = ResponseEnvelope (*)(const ServiceState& service, RequestEnvelope&& request);
using NamedActionHandler = ResponseEnvelope (*)(const ServiceState& service,
                                                RequestEnvelope&& request, std::string_view action);
using ActionHandler = std::variant<RequestHandler, NamedActionHandler>;

// The files an action writes, as its request names them, read from its payload before the work
// is handed to the pool: work that names a file waits behind other work that names it, holding
// no thread (see PendingAnswer::exclusive_keys).
using ExclusiveKeys = std::vector<std::string> (*)(const RequestEnvelope& request);

// One action the service offers. The router, the method catalogue and its counts are all read
// from the one table of these, so adding an action is one row and one handler.
struct Action {
  std::string_view name;  // matched as a whole, byte for byte; an alias is a row of its own
  Gate gate;
  std::string_view category;
  std::string_view description;
  Work work;
  ActionHandler handler;
  Payload payload = Payload::read;
  Listing listing = Listing::v0;
  ExclusiveKeys exclusive_keys = nullptr;
};

// Every action: those of each listing in the order it lists them.
std::span<const Action> actions();

// The row whose name is exactly `name`; nullptr when none is.
const Action* find_action(std::string_view name);

}  // namespace adapter
