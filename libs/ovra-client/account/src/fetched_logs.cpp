/*
 * Answers an account's log from memory when an earlier fetch kept it, and otherwise fetches it and
 * keeps it while there is room.
 */
#include "ovra/client/fetched_logs.h"

#include "ovra/client/contacts.h"

namespace ovra_client {

Result<std::shared_ptr<const HashedLog>> FetchedLogs::get(Client& c, std::string_view account_id) {
  if (auto it = logs_.find(account_id); it != logs_.end()) return it->second;
  auto log = fetch_log(c, account_id);
  ++fetches_;
  if (!log) return std::unexpected(std::move(log.error()));
  const std::size_t n = log->entries.size();
  auto hashed = std::make_shared<const HashedLog>(HashedLog::of(std::move(*log)));
  // This check keeps held_entries_ at or below kMaxHeldEntries, so the subtraction does not wrap.
  if (n > kMaxHeldEntries - held_entries_) return hashed;  // too large to keep: handed out once
  held_entries_ += n;
  logs_.emplace(std::string(account_id), hashed);
  return hashed;
}

}  // namespace ovra_client
