/*
 * Keeps committed edits available for undo by moving each between two queues: held_ has the full
 * images, forgotten_ just an id and its backup names. record adds at the back and evicts from the
 * front; take removes one for an undo, after which restore puts it back or forget keeps its names.
 * bytes_ must equal the image bytes in held_, so whatever changes that queue adjusts it too.
 */
#include "patch/edit_journal.hpp"

#include <algorithm>
#include <cstdio>
#include <random>
#include <utility>

namespace adapter {

// Eight hex digits and the terminator fill the nine bytes exactly. A source value of 42 gives
// "0000002a", and the first id is then "tx-0000002a-1".
EditJournal::EditJournal() {
  std::random_device source;
  char nonce[9];
  std::snprintf(nonce, sizeof nonce, "%08x", static_cast<unsigned>(source()));
  process_nonce_ = nonce;
}

std::string EditJournal::next_id() {
  std::lock_guard lock(mutex_);
  return "tx-" + process_nonce_ + "-" + std::to_string(next_++);
}

std::size_t EditJournal::bytes_of(const Transaction& transaction) {
  std::size_t bytes = 0;
  for (const FileImage& file : transaction.files) bytes += file.before.size() + file.after.size();
  return bytes;
}

// Needs a non-empty held_. `oldest` refers into the queue, so its names and size are read before
// the pop destroys it.
void EditJournal::forget_oldest() {
  Transaction& oldest = held_.front();
  std::vector<std::string> backups;
  for (const FileImage& file : oldest.files) backups.push_back(file.backup_file);
  forgotten_.emplace_back(oldest.id, std::move(backups));
  if (forgotten_.size() > k_most_forgotten) forgotten_.pop_front();
  bytes_ -= bytes_of(oldest);
  held_.pop_front();
}

void EditJournal::record(Transaction transaction, MemoryBudget& budget) {
  const std::size_t bound = std::min(k_most_bytes, budget.limit() / 4);
  const std::size_t bytes = bytes_of(transaction);
  std::lock_guard lock(mutex_);
  // One too large goes straight to forgotten_ and evicts nothing. Past this check, the loop below
  // is sure to make room, at the latest when held_ is empty.
  if (!can_hold(bytes, budget)) {
    std::vector<std::string> backups;
    for (const FileImage& file : transaction.files) backups.push_back(file.backup_file);
    forgotten_.emplace_back(std::move(transaction.id), std::move(backups));
    if (forgotten_.size() > k_most_forgotten) forgotten_.pop_front();
    return;
  }
  // Stopping below the maximum count leaves a place for the new one. With a bound of 64 MiB and 10
  // MiB arriving, eviction goes on until at most 54 MiB are held.
  while (!held_.empty() && (held_.size() >= k_most_transactions || bytes_ + bytes > bound)) {
    forget_oldest();
  }
  // The images are in memory already: counted even past the limit, never waited for.
  transaction.hold = BudgetHold(budget);
  transaction.hold.resize(bytes);
  bytes_ += bytes;
  held_.push_back(std::move(transaction));
}

// bytes_ stays as it is, since take already subtracted the images.
void EditJournal::forget(std::string id, std::vector<std::string> backups) {
  std::lock_guard lock(mutex_);
  forgotten_.emplace_back(std::move(id), std::move(backups));
  if (forgotten_.size() > k_most_forgotten) forgotten_.pop_front();
}

std::optional<Transaction> EditJournal::take(std::string_view id) {
  std::lock_guard lock(mutex_);
  const auto found = std::find_if(held_.begin(), held_.end(),
                                  [&](const Transaction& held) { return held.id == id; });
  if (found == held_.end()) return std::nullopt;
  // The size is computed from `taken` because the queue's element is moved from. A second take of
  // the same id finds nothing, so two undos cannot both get it.
  Transaction taken = std::move(*found);
  held_.erase(found);
  bytes_ -= bytes_of(taken);
  return taken;
}

void EditJournal::restore(Transaction transaction) {
  std::lock_guard lock(mutex_);
  bytes_ += bytes_of(transaction);
  // Ids count up, so the place it had is before the first newer one.
  const auto newer = std::find_if(held_.begin(), held_.end(), [&](const Transaction& held) {
    // Length is compared first because the counter has no leading zeros: as plain text, an id
    // ending in "-10" would sort before one ending in "-9".
    return held.id.size() > transaction.id.size() ||
           (held.id.size() == transaction.id.size() && held.id > transaction.id);
  });
  held_.insert(newer, std::move(transaction));
}

// Returns a copy, which stays valid when the entry is later pushed out.
std::optional<std::vector<std::string>> EditJournal::forgotten_backups(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const auto& [forgotten_id, backups] : forgotten_) {
    if (forgotten_id == id) return backups;
  }
  return std::nullopt;
}

std::size_t EditJournal::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t EditJournal::size() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

}  // namespace adapter
