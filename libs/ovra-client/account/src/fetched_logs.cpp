#include "ovra/client/fetched_logs.h"

#include "ovra/client/contacts.h"

namespace ovra_client {

Result<const HashedLog*> FetchedLogs::get(Client& c, std::string_view account_id) {
  if (auto it = logs_.find(account_id); it != logs_.end()) return &it->second;
  auto log = fetch_log(c, account_id);
  ++fetches_;
  if (!log) return std::unexpected(std::move(log.error()));
  const std::size_t n = log->entries.size();
  if (n > kMaxHeldEntries - held_entries_) {
    passing_ = HashedLog::of(std::move(*log));
    return &passing_;
  }
  held_entries_ += n;
  return &logs_.emplace(std::string(account_id), HashedLog::of(std::move(*log))).first->second;
}

}  // namespace ovra_client
