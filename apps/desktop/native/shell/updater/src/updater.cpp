/*
 * Fetches a release description, decides whether it offers a newer version, and then downloads,
 * verifies and installs that release. check_for_update yields an offer, which the caller passes to
 * download_and_install; both take the fetcher as an argument, and https_get is the libcurl one.
 * The downloaded body stays in memory until verify_release has accepted it, and the same bytes
 * then go to install_executable. Failures travel back as the fixed texts of update_error.
 * Installing leaves the running process as it is; restart_process is a separate step that starts
 * the new file.
 */
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "morvex/shell/updater.h"
#include "ovra/json/read.h"

namespace morvex_shell {
namespace {

constexpr std::uint64_t kMaxDownload = 512ull * 1024 * 1024;

template <class T = void>
UpdateResult<T> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

bool is_https(std::string_view url) { return url.starts_with("https://") && url.size() > 8; }

// The release description as the update endpoint serves it (read only).
struct Description {
  std::string version, url, signature;
  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<Description>("ReleaseDescription", required("version", &Description::version),
                                          required("url", &Description::url),
                                          required("signature", &Description::signature));
  }
};

// "version:X" as one word of the trusted comment.
bool names_version(std::string_view comment, std::string_view version) {
  // Whole words are compared, so an offer of "0.1.5" is not satisfied by "version:0.1.50". Two
  // spaces in a row produce an empty word, which matches nothing.
  std::string word = "version:" + std::string(version);
  while (!comment.empty()) {
    auto space = comment.find_first_of(" \t");
    if (comment.substr(0, space) == word) return true;
    if (space == std::string_view::npos) break;
    comment.remove_prefix(space + 1);
  }
  return false;
}

// write may take fewer bytes than asked, so the rest is retried. An interrupted call is repeated,
// and a result of 0 counts as failure, which keeps the loop from spinning.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// State for one transfer, handed to on_body as its user pointer. `events` and `curl` are borrowed
// and must stay valid until curl_easy_perform returns.
struct CurlBody {
  std::vector<std::uint8_t> bytes;
  const DownloadEvents* events = nullptr;
  CURL* curl = nullptr;
  bool started = false;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<CurlBody*>(user);
  std::size_t n = size * count;
  // The length is asked for at the first chunk, when the headers are in. libcurl gives -1 for an
  // unknown length, which is passed on as nullopt.
  if (!body->started) {
    body->started = true;
    curl_off_t length = -1;
    curl_easy_getinfo(body->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (body->events->started) {
      body->events->started(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                         : std::nullopt);
    }
  }
  // Tested before the insert, so the buffer stays within the limit; exactly 512 MiB still passes.
  // Returning 0 for a non-empty chunk makes libcurl abort the transfer.
  if (body->bytes.size() + n > kMaxDownload) {
    body->too_large = true;
    return 0;
  }
  body->bytes.insert(body->bytes.end(), data, data + n);
  if (body->events->progress) body->events->progress(n);
  return n;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    // from_chars accepts no sign or space for an unsigned type and reports overflow through `ec`;
    // the end test refuses trailing characters such as in "5a".
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
    if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    text.remove_prefix(i < 2 ? dot + 1 : text.size());
  }
  return v;
}

UpdateResult<std::optional<ReleaseOffer>> read_offer(std::string_view description_json,
                                                     std::string_view current) {
  auto d = ovra_json::from_bytes<Description>(description_json);
  if (!d) return fail<std::optional<ReleaseOffer>>(update_error::kDescription);
  auto offered = parse_version(d->version);
  auto ours = parse_version(current);
  if (!offered || !ours) return fail<std::optional<ReleaseOffer>>(update_error::kVersion);
  if (!is_https(d->url)) return fail<std::optional<ReleaseOffer>>(update_error::kNotHttps);
  // An equal or older release is a success with an empty optional, not an error. Parts compare as
  // numbers, so 0.1.10 is newer than 0.1.9.
  if (*offered <= *ours) return std::optional<ReleaseOffer>{};
  return std::optional<ReleaseOffer>(ReleaseOffer{d->version, d->url, d->signature});
}

// The offer's version comes from the unsigned description, so it counts for something just after
// the signed comment has been found to name it. The comparison with `current` is repeated here
// because an offer need not have come from read_offer.
UpdateResult<void> verify_release(const ReleaseOffer& offer, std::string_view pubkey,
                                  std::span<const std::uint8_t> bytes, std::string_view current) {
  auto key = parse_public_key(pubkey);
  if (!key) return std::unexpected(key.error());
  auto comment = verify_minisign(*key, offer.signature, bytes);
  if (!comment) return std::unexpected(comment.error());
  if (!names_version(*comment, offer.version)) return fail(update_error::kSignedVersion);
  auto offered = parse_version(offer.version);
  auto ours = parse_version(current);
  if (!offered || !ours) return fail(update_error::kVersion);
  if (*offered <= *ours) return fail(update_error::kNotNewer);
  return {};
}

UpdateResult<void> install_executable(const std::filesystem::path& executable,
                                      std::span<const std::uint8_t> bytes) {
  std::filesystem::path dir = executable.parent_path();
  // The temporary file shares the directory because rename replaces a file atomically only within
  // one file system. mkostemp writes the final name into this string.
  std::string temp = (dir / ("." + executable.filename().string() + ".update-XXXXXX")).string();
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(update_error::kInstall);
  // Data is flushed before the rename, so a crash cannot leave the program's name on unwritten
  // contents. mkostemp creates the file with mode 0600, hence the fchmod.
  bool ok = write_all(fd, bytes) && fsync(fd) == 0 && fchmod(fd, 0755) == 0;
  // close stands first so that it runs even when an earlier step failed.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), executable.c_str()) != 0) {
    unlink(temp.c_str());
    return fail(update_error::kInstall);
  }
  // The new program is already in place here, so a failed directory flush is not reported as a
  // failed install.
  if (int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return {};
}

bool can_replace(const std::filesystem::path& executable) {
  if (executable.empty()) return false;
  // Permission bits do not tell for root or on read-only mounts: try it.
  std::string probe = (executable.parent_path() / ".morvex-update-probe-XXXXXX").string();
  int fd = mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  unlink(probe.c_str());
  return true;
}

UpdateResult<std::vector<std::uint8_t>> https_get(const std::string& url,
                                                  const DownloadEvents& events) {
  if (!is_https(url)) return fail<std::vector<std::uint8_t>>(update_error::kNotHttps);
  static std::once_flag init;
  // Global initialisation must happen once per process, and call_once also holds when several
  // threads download at the same time.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return fail<std::vector<std::uint8_t>>(update_error::kDownload);
  CurlBody body;
  body.events = &events;
  body.curl = curl;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects have their own protocol list, so a redirect to plain http fails with
  // CURLE_UNSUPPORTED_PROTOCOL, reported below as kNotHttps.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Turns HTTP statuses of 400 and above into errors, so an error page is not taken for the body.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 20L);
  // There is no limit on the total time; a transfer is dropped when it stays below 1 byte per
  // second for 60 seconds.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) return fail<std::vector<std::uint8_t>>(update_error::kNotHttps);
  if (rc != CURLE_OK || body.too_large) return fail<std::vector<std::uint8_t>>(update_error::kDownload);
  return std::move(body.bytes);
}

UpdateResult<std::optional<ReleaseOffer>> check_for_update(const std::string& endpoint,
                                                           std::string_view current,
                                                           const Fetcher& fetch) {
  if (!is_https(endpoint)) return fail<std::optional<ReleaseOffer>>(update_error::kNotHttps);
  // Empty events suffice, since on_body tests each callback before calling it.
  auto body = fetch(endpoint, DownloadEvents{});
  if (!body) return std::unexpected(body.error());
  return read_offer(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()),
                    current);
}

UpdateResult<void> download_and_install(const ReleaseOffer& offer, std::string_view pubkey,
                                        std::string_view current,
                                        const std::filesystem::path& executable,
                                        const Fetcher& fetch, const DownloadEvents& events) {
  if (!is_https(offer.url)) return fail(update_error::kNotHttps);
  auto bytes = fetch(offer.url, events);
  if (!bytes) return std::unexpected(bytes.error());
  // Nothing has touched the disk up to this point, so a refused release leaves the executable as
  // it was.
  if (auto ok = verify_release(offer, pubkey, *bytes, current); !ok) return ok;
  return install_executable(executable, *bytes);
}

void restart_process(const std::filesystem::path& executable) {
  std::string path = executable.string();
  char* argv[] = {path.data(), nullptr};
  // execv keeps the process id and environment, and returns just on failure, so falling out of
  // this function means the old program is still running.
  execv(path.c_str(), argv);
}

}  // namespace morvex_shell
