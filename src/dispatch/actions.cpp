/*
 * Keeps every action in one constant table and gives it out whole or by name. A row says what must
 * hold before the action runs, where its work may run, which handler answers it and which listing
 * names it; fields left off its end take the defaults of Action. The table's size is written out,
 * so it has to change with the rows: a row too many does not compile, and one too few leaves a
 * blank row whose empty name find_action would match.
 */
#include "dispatch/actions.hpp"

#include <array>

#include "dispatch/code_calls_action.hpp"
#include "dispatch/code_declarations_action.hpp"
#include "dispatch/code_read_action.hpp"
#include "dispatch/code_references_action.hpp"
#include "dispatch/code_search_action.hpp"
#include "dispatch/edit_action.hpp"
#include "dispatch/graph_calls_action.hpp"
#include "dispatch/method_catalog.hpp"
#include "dispatch/patch_action.hpp"
#include "dispatch/repo_map_action.hpp"
#include "dispatch/symbol_action.hpp"
#include "dispatch/warmup_action.hpp"

namespace adapter {

namespace {

// The order of this table is the order of the catalogue's "methods" array, and then of the
// extensions' listing; clients read them as listed.
constexpr std::array<Action, 15> k_actions{{
    {"system.health", Gate::open, "system", "service health and capability listing",
     Work::in_memory, handle_system_health, Payload::unused},
    {k_warmup_action, Gate::open, "system", "preheat runtime and semantic index", Work::whole_tree,
     handle_system_warmup},
    {"repo.map", Gate::open, "context", "repository skeleton map", Work::whole_tree,
     handle_repo_map},
    {k_symbol_lookup_action, Gate::requires_warmup, "context", "symbol resolution (LSP preferred)",
     Work::whole_tree, handle_symbol_action},
    {"symbol.lookup.static", Gate::requires_warmup, "context",
     "symbol resolution from static index", Work::whole_tree, handle_symbol_action},
    {"symbol.resolve", Gate::requires_warmup, "context", "canonical symbol resolve alias",
     Work::whole_tree, handle_symbol_action},
    {"patch.apply", Gate::open, "edit", "apply search/replace patch", Work::blocking,
     handle_patch_apply, Payload::read, Listing::v0, patch_target_keys},
    {"graph.calls", Gate::requires_warmup, "graph", "call graph query", Work::in_memory,
     handle_graph_calls},
    {"code.edit", Gate::open, "edit",
     "edit files by search/replace, all or nothing, with a diff and a dry run", Work::blocking,
     handle_code_edit, Payload::read, Listing::extension, edit_file_keys},
    {"code.undo", Gate::open, "edit", "undo a committed code.edit transaction", Work::blocking,
     handle_code_undo, Payload::read, Listing::extension},
    {"code.declarations", Gate::open, "context",
     "declarations of Java files from their syntax, all or by name, exact or ranked",
     Work::whole_tree, handle_code_declarations, Payload::read, Listing::extension},
    {"code.references", Gate::open, "context",
     "occurrences of an identifier in code, each with its kind and enclosing declaration",
     Work::whole_tree, handle_code_references, Payload::read, Listing::extension},
    {"code.calls", Gate::open, "graph",
     "callers or callees of a method, found by name without types", Work::whole_tree,
     handle_code_calls, Payload::read, Listing::extension},
    {"code.read", Gate::open, "context", "a page of a file's lines", Work::blocking,
     handle_code_read, Payload::read, Listing::extension},
    {"code.search", Gate::open, "context",
     "lines matching a text or an RE2 expression, in code, comments or strings", Work::whole_tree,
     handle_code_search, Payload::read, Listing::extension},
}};

}  // namespace

// A view of the table itself, without a copy. The table is constant and lives as long as the
// program, so the span stays valid and threads can read it without a lock.
std::span<const Action> actions() { return k_actions; }

// Goes through the rows in order and compares whole names, so "symbol.lookup" does not stop at
// "symbol.lookup.static" and "Repo.Map" finds nothing. If two rows had the same name, the later
// one would never be reached.
const Action* find_action(std::string_view name) {
  // Taken by reference, because the address is returned: that of a copy would dangle once the loop
  // moved on.
  for (const Action& action : k_actions) {
    if (action.name == name) return &action;
  }
  // An unknown name is an ordinary outcome, so callers test for null before they read the row.
  return nullptr;
}

}  // namespace adapter
