// Prekey upkeep: keeps the server's stock of one-time and signed prekeys of
// every suite this device holds between its low-water mark and its target,
// keeps their secrets in the key store, drops the secrets no sender can use
// any more, saves what it changed, then uploads in bounded batches.

#include "ovra/client/prekeys.h"

#include <set>
#include <string_view>

#include "ovra/client/api.h"
#include "ovra/client/keys.h"
#include "ovra/wire/server_records.h"
#include "ovra/client/session.h"
#include "ovra/client/clock.h"
#include "ovra/crypto/hash.h"
#include "ovra/identity/b64.h"
#include "ovra/identity/prekey.h"

namespace ovra_client {

namespace {

// Makes one prekey of a kind and suite: takes the next id, stores the
// secret under the hex fingerprint of its public key and appends the
// encoded prekey to the upload list.
Result<void> make_prekey(Secrets& secrets, State& state, const ovra_crypto::SigningKey& device_key,
                         std::uint16_t suite, std::uint8_t kind, std::int64_t now, std::int64_t lifetime,
                         std::vector<std::string>& uploads) {
  const std::uint64_t id = state.next_prekey_id;
  state.next_prekey_id = id + 1;
  auto kem = ovra_crypto::KemSecretKey::generate(suite);
  if (!kem) return std::unexpected(ClientError(kem.error()));
  ovra_crypto::KemPublicKey pk = kem->public_key();
  const std::string key_id = ovra_crypto::hash::to_hex(pk.fingerprint());
  auto signed_pk =
      ovra_identity::SignedPrekey::sign(device_key, kind, state.device_id, id, now + lifetime, std::move(pk));
  if (!signed_pk) return std::unexpected(ClientError(signed_pk.error()));

  PrekeySecret secret;
  secret.kind = kind;
  secret.suite = suite;
  secret.prekey_id = id;
  secret.seed = ovra_identity::b64::enc_secret(kem->to_seed_bytes().bytes());
  secret.created = now;
  secrets.prekeys.insert_or_assign(key_id, std::move(secret));
  uploads.push_back(ovra_identity::b64::enc(signed_pk->encode()));
  return {};
}

}  // namespace

Result<void> replenish_prekeys(Client& c) { return replenish_prekeys_at(c, now()); }

Result<void> retire_spent_prekeys(Client& c, std::span<const std::string> acknowledged) {
  auto& spent = c.inbox().spent_prekeys;
  if (spent.empty() || acknowledged.empty()) return {};
  const std::set<std::string_view> done(acknowledged.begin(), acknowledged.end());
  auto& prekeys = c.keystore().secrets.prekeys;
  bool removed = false;
  for (auto it = spent.begin(); it != spent.end();) {
    if (!done.contains(it->second)) {
      ++it;
      continue;
    }
    removed = prekeys.erase(it->first) > 0 || removed;  // the entry wipes itself
    it = spent.erase(it);
  }
  return removed ? c.save_keys() : Result<void>{};
}

Result<void> replenish_prekeys_at(Client& c, std::int64_t t) {
  if (auto s = ensure_session(c); !s) return s;
  auto counts = c.api().get("/prekeys/count", api::answer_limit<PrekeyCountAnswer>());
  if (!counts) return std::unexpected(std::move(counts.error()));

  std::vector<std::string> uploads;
  Secrets& secrets = c.keystore().secrets;
  for (std::uint16_t suite : device_suites(c)) {
    auto have = client::prekey_count(*counts, suite);
    if (!have) return std::unexpected(std::move(have.error()));
    auto keys = device_keys(c, suite);
    if (!keys) return std::unexpected(std::move(keys.error()));
    const client::StockLevel level =
        c.prekey_stock() == PrekeyStock::Light ? client::kLightStock : client::stock_level(suite);
    if (have->one_time < level.low) {
      // have->one_time is held to 0..target, so this is at most the target.
      for (std::int64_t i = have->one_time; i < level.target; ++i) {
        if (auto r = make_prekey(secrets, c.state(), keys->first, suite, ovra_identity::kPrekeyOneTime, t,
                                 client::kOneTimeLifetime, uploads);
            !r)
          return r;
      }
    }
    std::int64_t last = 0;
    if (suite == 1) {
      last = c.state().spk_created;
    } else if (auto it = c.state().spk_created_by_suite.find(suite); it != c.state().spk_created_by_suite.end()) {
      last = it->second;
    }
    if (have->signed_ == 0 || t - last > client::kSignedRotation) {
      if (auto r = make_prekey(secrets, c.state(), keys->first, suite, ovra_identity::kPrekeySigned, t,
                               client::kSignedLifetime, uploads);
          !r)
        return r;
      if (suite == 1) {
        c.state().spk_created = t;
      } else {
        c.state().spk_created_by_suite[suite] = t;
      }
    }
  }

  // Signed-prekey secrets older than their lifetime go. A one-time secret
  // leaves when a message uses it, or once no sender can: handed out but
  // never used, it would otherwise stay for good.
  bool dropped = false;
  for (auto it = secrets.prekeys.begin(); it != secrets.prekeys.end();) {
    const std::int64_t age = t - it->second.created;
    if ((it->second.kind == ovra_identity::kPrekeySigned && age > client::kSignedLifetime) ||
        (it->second.kind == ovra_identity::kPrekeyOneTime && age > client::kOneTimeSecretKept)) {
      it = secrets.prekeys.erase(it);  // the entry wipes itself
      dropped = true;
    } else {
      ++it;
    }
  }

  // Only what changed is written: a stock that needed nothing (the common
  // case, every few seconds while the program is open) writes no file. New
  // prekeys change both files (their secrets, the next prekey id and the
  // signed-prekey dates); dropped secrets only the key store.
  if (!uploads.empty() || dropped) {
    if (auto r = c.save_keys(); !r) return r;
  }
  if (!uploads.empty()) {
    if (auto r = c.save(); !r) return r;
  }

  for (const auto& [first, last] : client::upload_batches(uploads)) {
    const PrekeyUpload upload{{uploads.begin() + static_cast<std::ptrdiff_t>(first),
                               uploads.begin() + static_cast<std::ptrdiff_t>(last)}};
    auto r = c.api().post("/prekeys", to_body(upload));
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

}  // namespace ovra_client

namespace ovra_client::client {

namespace {

std::int64_t clamp_count(std::int64_t v, std::int64_t target) noexcept {
  if (v < 0) return 0;
  if (v > target) return target;
  return v;
}

}  // namespace

StockLevel stock_level(std::uint16_t suite) noexcept {
  switch (suite) {
    case 2: return {8, 20};
    case 3: return {4, 10};
    default: return {20, 50};
  }
}

Result<PrekeyCount> prekey_count(const ovra_json::Value& answer, std::uint16_t suite) {
  PrekeyCountAnswer read;
  if (auto ok = ovra_json::read_value(answer, read); !ok)
    return std::unexpected(api::detail::decode_error(ok.error()));
  const SuiteCounts* from = &read.top;
  if (read.suites) {
    if (auto it = read.suites->find(std::to_string(suite)); it != read.suites->end() && it->second) from = &*it->second;
  }
  const StockLevel level = stock_level(suite);
  PrekeyCount c;
  c.one_time = clamp_count(from->one_time.value.value_or(0), level.target);
  c.signed_ = clamp_count(from->signed_.value.value_or(0), level.target);
  return c;
}

std::vector<std::pair<std::size_t, std::size_t>> upload_batches(const std::vector<std::string>& items) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t first = 0;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::size_t count = i - first;
    const bool joins = count == 0 || (count < kUploadMaxItems && bytes + items[i].size() <= kUploadMaxBytes);
    if (!joins) {
      out.emplace_back(first, i);
      first = i;
      bytes = 0;
    }
    bytes += items[i].size();
  }
  if (first < items.size()) out.emplace_back(first, items.size());
  return out;
}

}  // namespace ovra_client::client
