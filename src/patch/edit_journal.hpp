#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/memory_budget.hpp"
#include "files/beneath.hpp"

namespace adapter {

// What an undo needs of one file of a committed transaction.
struct FileImage {
  std::string text;         // the file as the client named it
  Place file;               // where it is opened
  Place backup;             // where its backup is written
  std::string backup_file;  // the backup's name, as in the answer
  std::string before;       // the content the transaction replaced
  std::string after;        // the content it wrote
};

struct Transaction {
  std::string id;
  std::vector<FileImage> files;
  BudgetHold hold;  // the bytes of every image, counted in the service's budget
};

// The committed transactions that can still be undone: the newest 64, whose images together
// take at most 64 MiB (and at most a quarter of the memory budget), counted in that budget.
// Older ones are forgotten, their backups' names kept a while longer so that an undo can name
// them. In memory only: a restart forgets every one. Thread-safe; the mutex guards everything.
class EditJournal {
 public:
  static constexpr std::size_t k_most_transactions = 64;
  static constexpr std::size_t k_most_bytes = std::size_t{64} << 20;
  // Forgotten transactions whose backups are still named.
  static constexpr std::size_t k_most_forgotten = 4096;

  EditJournal();
  EditJournal(const EditJournal&) = delete;
  EditJournal& operator=(const EditJournal&) = delete;

  // A fresh id: unique within the process, and unlike any of an earlier process.
  std::string next_id();

  // Keeps `transaction`, its images counted in `budget`, forgetting the oldest as needed; one
  // whose images alone pass the bound is not kept at all.
  void record(Transaction transaction, MemoryBudget& budget);

  // Whether images of `bytes` in all are within the bound, for `budget`.
  static bool can_hold(std::size_t bytes, const MemoryBudget& budget) {
    return bytes <= std::min(k_most_bytes, budget.limit() / 4);
  }

  // Takes the transaction out while it is undone; nothing when it is not held.
  std::optional<Transaction> take(std::string_view id);
  // Puts a transaction taken out back in its place among the others (an undo that was refused).
  void restore(Transaction transaction);
  // Remembers an undone transaction as forgotten, naming its backups.
  void forget(std::string id, std::vector<std::string> backups);
  // The backups of a forgotten transaction; nothing when the id is unknown here.
  std::optional<std::vector<std::string>> forgotten_backups(std::string_view id) const;

  std::size_t bytes() const;
  std::size_t size() const;

 private:
  static std::size_t bytes_of(const Transaction& transaction);
  void forget_oldest();  // under mutex_

  mutable std::mutex mutex_;
  std::deque<Transaction> held_;  // oldest first
  std::size_t bytes_ = 0;
  std::deque<std::pair<std::string, std::vector<std::string>>> forgotten_;
  std::uint64_t next_ = 1;
  std::string process_nonce_;
};

}  // namespace adapter
