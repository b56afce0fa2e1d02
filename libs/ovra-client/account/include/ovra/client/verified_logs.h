// VerifiedLogs: the verdicts on identity logs already judged while this
// profile is unlocked, so that a log seen again unchanged is not verified
// again from its start.
//
// A verdict is remembered under the digest of everything it depends on: the
// pin it was judged against and the hash of every entry in order. Verification reads no clock, so an identical input has an
// identical verdict; any other log (longer, forked, rolled back, another
// account's) or another pin is judged in full. The table lives in memory
// only and goes with the client when the profile is locked.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "ovra/client/records.h"
#include "ovra/crypto/hash.h"
#include "ovra/identity/log.h"
#include "ovra/identity/trust.h"

namespace ovra_client {

// A log with the hash of each of its entries, in order, worked out once
// when it was taken: a log judged many times (once per inbox item of its
// account) is then not read through again for every verdict.
struct HashedLog {
  ovra_identity::IdentityLog log;
  std::vector<ovra_crypto::Digest> entry_hashes;

  static HashedLog of(ovra_identity::IdentityLog log);
};

class VerifiedLogs {
 public:
  // At most this many verdicts are kept; the table starts afresh when full.
  static constexpr std::size_t kMaxVerdicts = 1'024;

  // The verdict of ovra_identity::trust::evaluate_refresh(log, pin).
  ovra_identity::trust::RefreshOutcome judge(const ovra_identity::IdentityLog& log, const std::optional<Pin>& pin);
  // The same, with the entry hashes the log carries.
  ovra_identity::trust::RefreshOutcome judge(const HashedLog& log, const std::optional<Pin>& pin);
  std::size_t size() const noexcept { return verdicts_.size(); }

 private:
  ovra_identity::trust::RefreshOutcome verdict(const ovra_identity::IdentityLog& log,
                                               std::span<const ovra_crypto::Digest> entry_hashes,
                                               const std::optional<Pin>& pin);

  std::map<ovra_crypto::Digest, ovra_identity::trust::RefreshOutcome> verdicts_;
};

}  // namespace ovra_client
