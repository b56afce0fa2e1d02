/*
 * Remembers the outcome of judging an identity log against a pin, so that evaluate_refresh runs
 * only for a pair not in the table. Both judge overloads end in verdict, which looks up a digest
 * of the entry hashes and the pin; a HashedLog brings its hashes along, a bare log is hashed on
 * each call.
 */
#include "ovra/client/verified_logs.h"

#include <vector>

#include "ovra/json/write.h"

namespace ovra_client {

namespace {

std::vector<ovra_crypto::Digest> hashes_of(const ovra_identity::IdentityLog& log) {
  std::vector<ovra_crypto::Digest> out;
  out.reserve(log.entries.size());
  for (const auto& e : log.entries) out.push_back(e.hash());
  return out;
}

ovra_crypto::Digest key_of(std::span<const ovra_crypto::Digest> hashes, const std::optional<Pin>& pin) {
  const ovra_crypto::SecretBytes pin_text = pin ? ovra_json::to_bytes(*pin) : ovra_crypto::SecretBytes();
  // Keeps "no pin" apart from a pin in the digest. The pin goes in as its whole serialised text,
  // so a change there asks for a new verdict.
  const std::uint8_t has_pin = pin ? 1 : 0;
  std::vector<std::span<const std::uint8_t>> parts{std::span(&has_pin, 1), pin_text.bytes()};
  parts.reserve(2 + hashes.size());
  for (const auto& h : hashes) parts.emplace_back(h);
  return ovra_crypto::hash::sha384_parts("ovra/v1/client/log-verdict", parts);
}

}  // namespace

HashedLog HashedLog::of(ovra_identity::IdentityLog log) {
  // The hashes must be taken before the log is moved from.
  auto hashes = hashes_of(log);
  return HashedLog{std::move(log), std::move(hashes)};
}

ovra_identity::trust::RefreshOutcome VerifiedLogs::judge(const ovra_identity::IdentityLog& log,
                                                         const std::optional<Pin>& pin) {
  return verdict(log, hashes_of(log), pin);
}

ovra_identity::trust::RefreshOutcome VerifiedLogs::judge(const HashedLog& log, const std::optional<Pin>& pin) {
  return verdict(log.log, log.entry_hashes, pin);
}

// entry_hashes must be those of log, in order: the lookup goes by them and never reads the log
// itself.
ovra_identity::trust::RefreshOutcome VerifiedLogs::verdict(const ovra_identity::IdentityLog& log,
                                                           std::span<const ovra_crypto::Digest> entry_hashes,
                                                         const std::optional<Pin>& pin) {
  const ovra_crypto::Digest key = key_of(entry_hashes, pin);
  if (auto it = verdicts_.find(key); it != verdicts_.end()) return it->second;
  auto out = ovra_identity::trust::evaluate_refresh(log, pin);
  // A full table is dropped whole, which costs only the work of judging again.
  if (verdicts_.size() >= kMaxVerdicts) verdicts_.clear();
  verdicts_.emplace(key, out);
  return out;
}

}  // namespace ovra_client
