// The self-updater: the release offered at the update endpoint, checked
// against the update key in the minisign format, written over the program.
//
// Release description (JSON, at the update endpoint):
//   {"version": "0.1.5", "url": "https://…", "signature": "<minisig file text>"}
// The signature's trusted comment must hold the word "version:" followed by
// the offered version, so a signed older build cannot be offered as a newer
// one. Nothing is written before the signature over the exact downloaded
// bytes has been checked.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvex_shell {

// Fixed error texts, in the order the steps can fail.
namespace update_error {
inline constexpr std::string_view kNotHttps = "the update address is not https";
inline constexpr std::string_view kDownload = "the update could not be downloaded";
inline constexpr std::string_view kDescription = "the release description is not valid";
inline constexpr std::string_view kVersion = "the release version is not valid";
inline constexpr std::string_view kPublicKey = "the update key is not valid";
inline constexpr std::string_view kSignatureFormat = "the release signature is not valid";
inline constexpr std::string_view kOtherKey = "the release was signed with another key";
inline constexpr std::string_view kBadSignature = "the release signature does not match";
inline constexpr std::string_view kSignedVersion = "the release version is not the signed one";
inline constexpr std::string_view kNotNewer = "the release is not newer";
inline constexpr std::string_view kInstall = "the program file cannot be replaced";
inline constexpr std::string_view kNoUpdate = "no update is pending";
}  // namespace update_error

template <class T>
using UpdateResult = std::expected<T, std::string>;

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

// "MAJOR.MINOR.PATCH", decimal, no sign, no leading zero, nothing else.
std::optional<Version> parse_version(std::string_view text);

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// Reads a public key from the base64 of its file (comment line and key
// line), from the file text itself, or from the key line alone.
UpdateResult<MinisignKey> parse_public_key(std::string_view text);

// Checks a minisign signature file over `message`: the key id, the
// signature in the prehashed "ED" form (over BLAKE2b-512 of the message) or
// the legacy "Ed" form, and the global signature over the signature and the
// trusted comment. Yields the trusted comment.
UpdateResult<std::string> verify_minisign(const MinisignKey& key, std::string_view signature_file,
                                          std::span<const std::uint8_t> message);

struct ReleaseOffer {
  std::string version;
  std::string url;
  std::string signature;
};

// Reads a release description; a release address that is not https is
// refused. Nothing when the offer is not newer than `current` (the check then
// offers nothing).
UpdateResult<std::optional<ReleaseOffer>> read_offer(std::string_view description_json,
                                                     std::string_view current);

// Verifies downloaded bytes against the offer: signature, then the version
// named in the trusted comment, then that it is newer than `current`.
UpdateResult<void> verify_release(const ReleaseOffer& offer, std::string_view pubkey,
                                  std::span<const std::uint8_t> bytes, std::string_view current);

// Writes `bytes` over `executable`: a temporary file in the same directory,
// flushed to disk, mode 0755, renamed over it, and the directory flushed.
// On failure the executable is unchanged and no temporary file remains.
UpdateResult<void> install_executable(const std::filesystem::path& executable,
                                      std::span<const std::uint8_t> bytes);

// True when a file may be created beside `executable`, so that an update
// can be installed; false for a program installed where its user may not
// write (by the package manager), whose updates come from there instead.
bool can_replace(const std::filesystem::path& executable);

// Progress of one download: the announced length once known, then each chunk.
struct DownloadEvents {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> progress;
};

// An HTTPS GET, redirects included, answering the whole body. The real one
// is `https_get`; tests hand their own.
using Fetcher = std::function<UpdateResult<std::vector<std::uint8_t>>(
    const std::string& url, const DownloadEvents& events)>;

// libcurl limited to https for the request and every redirect, with the
// server's certificate and host name checked. Bodies above 512 MiB fail.
UpdateResult<std::vector<std::uint8_t>> https_get(const std::string& url,
                                                  const DownloadEvents& events);

// The whole check: fetch the description from `endpoint` (https only) and
// read the offer.
UpdateResult<std::optional<ReleaseOffer>> check_for_update(const std::string& endpoint,
                                                           std::string_view current,
                                                           const Fetcher& fetch);

// Download, verify and install. `events` sees the download's progress.
UpdateResult<void> download_and_install(const ReleaseOffer& offer, std::string_view pubkey,
                                        std::string_view current,
                                        const std::filesystem::path& executable,
                                        const Fetcher& fetch, const DownloadEvents& events);

// Replaces the process with `executable`, started with no arguments. Returns
// only when that fails.
void restart_process(const std::filesystem::path& executable);

}  // namespace morvex_shell
