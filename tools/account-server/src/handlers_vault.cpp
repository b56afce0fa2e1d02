// The cloud vault as far as account operations need it: the listing, which
// device revocation and approval read before re-keying. Entries are made
// with blob uploads, which this server does not take yet, so the list holds
// only what the vault table holds.
#include "ovra/identity/b64.h"
#include "service.h"

namespace ovra_account_server {

Reply Service::vault_list(Call& c) {
  nlohmann::json list = nlohmann::json::array();
  auto s = db().q(
      "SELECT id, blob_id, enc_meta, size, created_at, updated_at FROM vault_objects WHERE account_id = ?1 "
      "ORDER BY created_at, id",
      c.who().account_id);
  while (s.step()) {
    list.push_back({{"id", s.text(0)},
                    {"blob_id", s.text(1)},
                    {"enc_meta", ovra_identity::b64::enc(s.blob(2))},
                    {"size", s.i64(3)},
                    {"created_at", s.i64(4)},
                    {"updated_at", s.i64(5)}});
  }
  return Reply{200, list};
}

}  // namespace ovra_account_server
