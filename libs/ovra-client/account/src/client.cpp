#include "ovra/client/client.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "ovra/client/clock.h"
#include "ovra/client/session.h"
#include "ovra/client/uuid.h"
#include "work_files.h"

namespace ovra_client {

namespace fs = std::filesystem;

ProfileHold ProfileHold::take(const fs::path& dir) noexcept {
  ProfileHold h;
  h.fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (h.fd_ < 0) return h;
  int rc = 0;
  do {
    rc = ::flock(h.fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    h.exclusive_ = true;
    return h;
  }
  h.share();
  return h;
}

void ProfileHold::share() noexcept {
  if (fd_ < 0) return;
  int rc = 0;
  do {
    rc = ::flock(fd_, LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  exclusive_ = false;
  if (rc != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

ProfileHold::~ProfileHold() {
  if (fd_ >= 0) ::close(fd_);
}

ProfileHold& ProfileHold::operator=(ProfileHold&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    exclusive_ = o.exclusive_;
    o.fd_ = -1;
  }
  return *this;
}

Client::Client(fs::path dir, Keystore keystore, State state, Api api, ProfileHold hold)
    : dir_(std::move(dir)),
      hold_(std::move(hold)),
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
  // Working files of an operation that a crash interrupted (sealed and
  // downloaded copies, half-written outputs, plaintext among them) would
  // otherwise stay for good; a client working in the profile now may be
  // using them, so they are cleared only when there is none.
  ProfileHold hold = ProfileHold::take(dir);
  if (hold.exclusive()) client::clear_work_files(dir, state->protected_views);
  hold.share();
  return Client(dir, std::move(*keystore), std::move(*state), std::move(*api), std::move(hold));
}

Client Client::assemble(fs::path dir, Keystore keystore, State state, Api api) {
  ProfileHold hold = ProfileHold::take(dir);
  hold.share();
  return Client(std::move(dir), std::move(keystore), std::move(state), std::move(api), std::move(hold));
}

Result<void> Client::save() const {
  auto saved = state_.save(paths(dir_).second, keystore_);
  unsaved_ = !saved.has_value();
  return saved;
}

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
