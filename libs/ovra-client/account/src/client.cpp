#include "ovra/client/client.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <system_error>

#include "ovra/client/clock.h"
#include "ovra/client/session.h"
#include "ovra/client/uuid.h"
#include "ovra/client/view_files.h"
#include "kept_device.h"
#include "work_files.h"

namespace ovra_client {

namespace fs = std::filesystem;

// This process's hold of one profile directory. The flock belongs to `fd`;
// it is released when the last client of the profile here is released.
struct client::HoldEntry {
  int fd = -1;
  std::size_t count = 0;
  pid_t pid = 0;  // the process that took it (a child made by fork holds nothing)
};

namespace {

struct HoldRegistry {
  std::mutex mutex;
  std::map<std::pair<dev_t, ino_t>, std::shared_ptr<client::HoldEntry>> entries;
  // The profile directories a client of this process has had open, by path.
  std::set<std::string> seen;
  pid_t seen_by = 0;
};

std::string seen_key(const fs::path& dir) {
  std::error_code ec;
  fs::path key = fs::absolute(dir, ec);
  if (ec) key = dir;
  return key.lexically_normal().string();
}

// The directories seen by this process (a child made by fork starts afresh).
std::set<std::string>& seen(HoldRegistry& r) {
  if (r.seen_by != ::getpid()) {
    r.seen.clear();
    r.seen_by = ::getpid();
  }
  return r.seen;
}

// Never destroyed: a client may be released while the program ends.
HoldRegistry& holds() {
  static HoldRegistry* r = new HoldRegistry;
  return *r;
}

int lock_exclusive(int fd) noexcept {
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

}  // namespace

Result<ProfileHold> ProfileHold::take(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ClientError::from_errno(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(ClientError::from_errno(err));
  }
  HoldRegistry& r = holds();
  std::lock_guard guard(r.mutex);
  std::shared_ptr<client::HoldEntry>& entry = r.entries[{st.st_dev, st.st_ino}];
  if (!entry || entry->pid != ::getpid()) entry = std::make_shared<client::HoldEntry>();
  ProfileHold h;
  h.dir_key_ = seen_key(dir);
  const bool unseen = !seen(r).contains(h.dir_key_);
  if (entry->count > 0) {
    ::close(fd);
    ++entry->count;
    h.entry_ = entry;
    return h;
  }
  if (const int err = lock_exclusive(fd); err != 0) {
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unexpected(ClientError::invalid_input(std::string(kInUse)));
    return std::unexpected(ClientError::from_errno(err));
  }
  entry->fd = fd;
  entry->count = 1;
  entry->pid = ::getpid();
  h.first_ = true;
  h.first_in_process_ = unseen;
  h.entry_ = entry;
  return h;
}

void ProfileHold::settle() {
  if (!entry_) return;
  std::lock_guard guard(holds().mutex);
  seen(holds()).insert(dir_key_);
}

void ProfileHold::release() noexcept {
  if (!entry_) return;
  const std::shared_ptr<client::HoldEntry> entry = std::move(entry_);
  entry_.reset();
  std::lock_guard guard(holds().mutex);
  if (entry->pid != ::getpid() || entry->count == 0) return;
  if (--entry->count == 0) {
    ::close(entry->fd);
    entry->fd = -1;
  }
}

ProfileHold::~ProfileHold() { release(); }

ProfileHold::ProfileHold(ProfileHold&& o) noexcept
    : entry_(std::move(o.entry_)),
      dir_key_(std::move(o.dir_key_)),
      first_(o.first_),
      first_in_process_(o.first_in_process_) {
  o.entry_.reset();
}

ProfileHold& ProfileHold::operator=(ProfileHold&& o) noexcept {
  if (this != &o) {
    release();
    entry_ = std::move(o.entry_);
    o.entry_.reset();
    dir_key_ = std::move(o.dir_key_);
    first_ = o.first_;
    first_in_process_ = o.first_in_process_;
  }
  return *this;
}

Client::Client(fs::path dir, Keystore keystore, State state, Api api, ProfileHold hold, std::optional<State> on_disk)
    : dir_(std::move(dir)),
      hold_(std::move(hold)),
      keystore_(std::move(keystore)),
      state_(std::move(state)),
      api_(std::move(api)),
      policy_(ovra_crypto::SuitePolicy::default_policy()) {
  if (on_disk) {
    on_disk_ = std::make_unique<State>(std::move(*on_disk));
    on_disk_known_ = true;
  }
  hold_.settle();
  api_.set_reauth(device_reauth(state_.device_id, keystore_.secrets));
}

std::pair<fs::path, fs::path> Client::paths(const fs::path& dir) {
  return {dir / keystore::kFileName, dir / State::kFileName};
}

bool Client::exists(const fs::path& dir) {
  std::error_code ec;
  const fs::path keys = dir / keystore::kFileName;
  const fs::file_status st = fs::status(keys, ec);
  if (ec || !fs::exists(st)) return false;
  // An empty file is no key store: what an older build left while it was
  // still making the profile.
  if (fs::is_regular_file(st) && fs::file_size(keys, ec) == 0 && !ec) return false;
  return true;
}

namespace {

// Opens the profile in `dir` with the key store `open_keys` opens from the
// path given: what Client::open does once it has the protector.
template <class OpenKeys>
Result<Client> open_with(const fs::path& dir, OpenKeys open_keys) {
  // One process at a time: a second one would overwrite the first one's
  // files with its own older state. The lock comes before the files are
  // read, so that what is read is what the last holder left; a directory
  // that cannot be locked for another reason is reported after the files'
  // own errors.
  auto hold = ProfileHold::take(dir);
  if (!hold && hold.error().kind() == ClientError::Kind::InvalidInput) return std::unexpected(std::move(hold.error()));
  const auto [keystore_path, state_path] = Client::paths(dir);
  auto keystore = open_keys(keystore_path);
  if (!keystore) return std::unexpected(std::move(keystore.error()));
  auto state = State::load(state_path, *keystore);
  if (!state) return std::unexpected(std::move(state.error()));
  // What the file holds, before the changes below, which only a save writes.
  State on_disk = *state;
  auto api = Api::create(state->server);
  if (!api) return std::unexpected(std::move(api.error()));
  if (!hold) return std::unexpected(std::move(hold.error()));
  // Temporary files of saves that a crash interrupted hold sealed copies of
  // secrets the live files may since have dropped. While no other client of
  // the profile lives, no save is running and every one is such a leftover;
  // otherwise a young one may be another client's save under way.
  keystore::remove_stale_temporaries(dir, hold->first() ? std::chrono::seconds(0) : Client::kStaleTemporaryAge);
  // A new device kept for a creation, restore or enrollment here is of no
  // further use once a profile is: one that a crash left after writing it.
  client::forget_kept_devices(dir);
  // Working files of an operation that a crash interrupted (sealed and
  // downloaded copies, half-written outputs, plaintext among them) would
  // otherwise stay for good; a client working in the profile now may be
  // using them, so they are cleared only when there is none. Plaintext
  // views go too unless an earlier client of this process may have opened
  // them: the process that listed them has ended.
  if (hold->first_in_process()) {
    client::clear_work_files(dir, {});
    const fs::path views = dir / Client::kTmpDir / Client::kViewDir;
    std::erase_if(state->protected_views, [&views](const ProtectedView& v) { return view_file_gone(views, v); });
  } else if (hold->first()) {
    client::clear_work_files(dir, state->protected_views);
  }
  return Client::assemble(dir, std::move(*keystore), std::move(*state), std::move(*api), std::move(*hold),
                          std::move(on_disk));
}

}  // namespace

Result<Client> Client::open(const fs::path& dir, const Protector& protector) {
  return open_with(dir, [&protector](const fs::path& path) { return Keystore::open(path, protector); });
}

Result<Client> Client::reread() const {
  // This client holds the profile, so the new one joins that hold and no
  // working file is cleared.
  auto again = open_with(dir_, [this](const fs::path&) { return keystore_.reread(); });
  if (again) again->prekey_stock_ = prekey_stock_;
  return again;
}

Client Client::assemble(fs::path dir, Keystore keystore, State state, Api api, ProfileHold hold,
                        std::optional<State> on_disk) {
  return Client(std::move(dir), std::move(keystore), std::move(state), std::move(api), std::move(hold),
                std::move(on_disk));
}

Result<void> Client::save() const {
  // Rewriting what the file already holds protects nothing, and costs a
  // whole sealed copy of the state on disk each time.
  if (on_disk_known_ && *on_disk_ == state_) return {};
  on_disk_known_ = false;
  auto saved = state_.save(paths(dir_).second, keystore_);
  unsaved_ = !saved.has_value();
  if (!saved) return saved;
  try {
    if (on_disk_) {
      on_disk_->update_to(state_);
    } else {
      on_disk_ = std::make_unique<State>(state_);
    }
    on_disk_known_ = true;
  } catch (const std::bad_alloc&) {
    // Not known to match the file, so the next save writes again.
  }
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
