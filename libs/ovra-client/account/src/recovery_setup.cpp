// Recovery set-up: a manager device makes a new recovery key, stores the
// account identity key sealed under it on the server, keeps the public half
// of the backup key pair and hands the code back.
#include <algorithm>


#include "ovra/client/recovery_setup.h"

#include "ovra/client/keys.h"
#include "ovra/client/recovery.h"
#include "ovra/client/session.h"
#include "ovra/identity/b64.h"

namespace ovra_client {

Result<RecoverySetup> setup_recovery(Client& c) {
  if (!c.keystore().secrets.aik) return std::unexpected(ClientError::not_manager());
  auto key = RecoveryKey::generate();
  if (!key) return std::unexpected(std::move(key.error()));

  Kit kit;
  kit.v = 1;
  kit.account_id = c.state().account_id;
  kit.username = c.state().username;
  kit.aik = *c.keystore().secrets.aik;  // the seed text as stored, not decoded
  kit.aik_suite = c.keystore().secrets.aik_suite;
  auto sealed = key->seal_kit(kit);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  auto auth = key->auth();
  if (!auth) return std::unexpected(std::move(auth.error()));

  // From the moment the new kit may reach the server, the code the person
  // holds may no longer work, and a lost answer would hide it: the code is
  // recorded as not saved first, so that whatever fails from here on leaves
  // the reminder up until a new code is shown and acknowledged. When that
  // cannot be recorded, nothing is sent.
  if (c.state().recovery_acknowledged) {
    c.state().recovery_acknowledged = false;
    if (auto s = c.save(); !s) return std::unexpected(std::move(s.error()));
  }
  // A client just unlocked holds no session yet: sign in first rather than
  // be refused and tell the person the device may have been revoked.
  if (auto s = ensure_session(c); !s) return std::unexpected(std::move(s.error()));
  auto answer = c.api().put(
      "/recovery/kit",
      to_body(RecoveryKitRequest{ovra_identity::b64::enc(*sealed), ovra_identity::b64::enc_secret(auth->bytes())}));
  if (!answer) return std::unexpected(std::move(answer.error()));

  // From here on the server holds the new kit and the old code is void.
  const auto suites = device_suites(c);
  const std::uint16_t top = *std::max_element(suites.begin(), suites.end());
  auto backup = key->backup_kem_for(top);
  if (!backup) return std::unexpected(std::move(backup.error()));
  c.state().recovery_backup_pk = ovra_identity::b64::enc(backup->public_key().to_bytes());

  RecoverySetup out;
  out.code = key->to_code();
  // A failed save must not lose the only code that now works: it is handed
  // back with the save's error beside it.
  if (auto s = c.save(); !s) out.save_error = std::move(s.error());
  return out;
}

Result<void> acknowledge_recovery(Client& c) {
  c.state().recovery_acknowledged = true;
  return c.save();
}

}  // namespace ovra_client
