// FetchedLogs: the identity logs fetched during one run of an operation that
// meets the same accounts many times (the inbox sync), so that each
// account's log is asked of the server once per run, not once per item.
//
// Only the fetching is shared: every user of a log still judges it against
// the pin it holds at that moment, in its own order, exactly as with a log
// fetched for it alone; only the entry hashes its verdict is looked up under
// are worked out once, when the log arrives. A failed fetch is not kept, so
// the next item of that account asks the server again. The object lives on
// the caller's stack for one run and is then dropped; a log handed out lives
// as long as anyone holds it.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "ovra/client/client.h"
#include "ovra/client/error.h"
#include "ovra/client/verified_logs.h"
#include "ovra/identity/log.h"

namespace ovra_client {

class FetchedLogs {
 public:
  // Logs are kept while their entries number at most this many in all (the
  // length of one full log on the server); a log that does not fit is
  // handed out once and fetched again when asked for again.
  static constexpr std::size_t kMaxHeldEntries = 4'096;

  // The log of an account: the one fetched earlier in this run, else
  // fetch_log(c, account_id), whose errors it gives. The log handed out is
  // shared with the object and stays valid while the caller holds it.
  [[nodiscard]] Result<std::shared_ptr<const HashedLog>> get(Client& c, std::string_view account_id);
  // Server fetches made through this object.
  std::size_t fetches() const noexcept { return fetches_; }

 private:
  std::map<std::string, std::shared_ptr<const HashedLog>, std::less<>> logs_;
  std::size_t held_entries_ = 0;
  std::size_t fetches_ = 0;
};

}  // namespace ovra_client
