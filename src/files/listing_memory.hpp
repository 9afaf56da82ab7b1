#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "base/memory_budget.hpp"

namespace adapter {

// The memory a walk's file list takes, counted against the service's budget as the list grows,
// a step at a time and before the step is made, so that many walks of large trees at once hold
// the budget rather than memory beside it. A step that does not fit waits on the calling thread
// (a pool thread), in the budget's one line and under its one rule (BudgetHold::grow_waiting);
// a list that would need more than the whole budget is refused. Steps are small while the list
// is small, so that the list of a small tree is a small grant, never queued behind large ones.
// Thread-safe: the threads of one walk may count at once.
class ListingMemory {
 public:
  // Null: nothing is counted, and nothing refused.
  explicit ListingMemory(MemoryBudget* budget) : hold_(budget_hold(budget)), budget_(budget) {}
  ListingMemory(const ListingMemory&) = delete;
  ListingMemory& operator=(const ListingMemory&) = delete;

  // Counts `bytes` more, after waiting for room when the budget has none; false, counting
  // nothing, when the list would then need more than the whole budget.
  bool grow(std::size_t bytes);
  // Counts `bytes` less, and gives back what is held beyond what is counted.
  void shrink(std::size_t bytes);
  std::size_t bytes() const;
  // The list is complete, and only kept from now on: its grant is given up if it was forced
  // past the limit (BudgetHold::give_up_forced), so that the next waiter may be, and the bytes
  // held move to a hold of the caller's, given back when that goes.
  BudgetHold settle();

 private:
  static BudgetHold budget_hold(MemoryBudget* budget) {
    return budget == nullptr ? BudgetHold() : BudgetHold(*budget);
  }

  mutable std::mutex mutex_;  // guards hold_ and counted_
  BudgetHold hold_;           // at least counted_
  std::size_t counted_ = 0;
  MemoryBudget* const budget_;
};

// The refusal of a list that needs more than the whole budget.
inline std::string listing_over_budget_text() {
  return "out of memory: the file list needs more than the whole memory budget";
}

}  // namespace adapter
