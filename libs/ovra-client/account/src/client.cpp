#include "ovra/client/client.h"

#include <system_error>

#include "ovra/client/clock.h"
#include "ovra/client/session.h"
#include "ovra/client/uuid.h"

namespace ovra_client {

namespace fs = std::filesystem;

Client::Client(fs::path dir, Keystore keystore, State state, Api api)
    : dir_(std::move(dir)),
      keystore_(std::move(keystore)),
      state_(std::move(state)),
      api_(std::move(api)),
      policy_(ovra_crypto::SuitePolicy::default_policy()) {
  api_.set_reauth(device_reauth(state_.device_id, keystore_.secrets));
}

std::pair<fs::path, fs::path> Client::paths(const fs::path& dir) {
  return {dir / keystore::kFileName, dir / State::kFileName};
}

bool Client::exists(const fs::path& dir) {
  std::error_code ec;
  const fs::file_status st = fs::status(dir / keystore::kFileName, ec);
  return !ec && fs::exists(st);
}

Result<Client> Client::open(const fs::path& dir, const Protector& protector) {
  const auto [keystore_path, state_path] = paths(dir);
  auto keystore = Keystore::open(keystore_path, protector);
  if (!keystore) return std::unexpected(std::move(keystore.error()));
  auto state = State::load(state_path, *keystore);
  if (!state) return std::unexpected(std::move(state.error()));
  auto api = Api::create(state->server);
  if (!api) return std::unexpected(std::move(api.error()));
  // Temporary files of saves that a crash interrupted hold sealed copies of
  // secrets the live files may since have dropped.
  keystore::remove_stale_temporaries(dir, kStaleTemporaryAge);
  return Client(dir, std::move(*keystore), std::move(*state), std::move(*api));
}

Client Client::assemble(fs::path dir, Keystore keystore, State state, Api api) {
  return Client(std::move(dir), std::move(keystore), std::move(state), std::move(api));
}

Result<void> Client::save() const { return state_.save(paths(dir_).second, keystore_); }

Result<void> Client::save_keys() { return keystore_.save(); }

Result<fs::path> Client::tmp_path(std::string_view purpose) const {
  const fs::path tmp = dir_ / kTmpDir;
  std::error_code ec;
  fs::create_directories(tmp, ec);  // a failure shows in the caller's own file operation
  auto id = uuid::v4();
  if (!id) return std::unexpected(std::move(id.error()));
  std::string name(purpose);
  name.push_back('-');
  name.append(*id);
  return tmp / name;
}

fs::path Client::view_dir() const { return dir_ / kTmpDir / kViewDir; }

ovra_envelope::Metadata Client::metadata(std::uint8_t kind) const {
  ovra_envelope::Metadata m(kind, state_.account_id, state_.device_id);
  m.created = static_cast<std::uint64_t>(now());  // now() is never negative
  return m;
}

}  // namespace ovra_client
