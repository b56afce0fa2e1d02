// The local account server: the JSON interface under "/api/v1" that the
// client calls, bound to 127.0.0.1 only, with its records in one SQLite file
// inside a data directory.
//
// The server is honest: it checks every signed record it receives (identity
// logs, device certificates, revocations, signed prekeys, sign-in
// signatures) with the identity library, keeps passwords only as Argon2id
// hashes and session, poll and recovery tokens only as hashes, and refuses
// whatever a careful server must refuse. For client tests it also carries a
// fault switch that only the owner of the AccountServer object can turn on
// (never anything that arrives over the network): it serves forked,
// rolled-back or foreign identity logs, swapped enrollment keys and nonces,
// hostile prekey counts, empty, 204 or HTML answers, and drops connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/wire/message_limits.h"
// The records as value trees, the form in which this server answers and in
// which the tests that drive it build bodies by hand.
#include "ovra/wire/trees.h"

namespace ovra_account_server {

struct Options {
  // Argon2id cost of stored password hashes (libargon2's encoded form, with
  // a random 16-byte salt). Tests lower these.
  std::uint32_t argon2_t = 2;
  std::uint32_t argon2_m_kib = 19456;
  std::uint32_t argon2_p = 1;

  std::int64_t challenge_lifetime = 120;        // seconds a sign-in challenge stays usable
  std::int64_t session_lifetime = 86400;        // seconds a session token stays valid
  std::int64_t enrollment_lifetime = 1800;      // seconds an enrollment request stays open
  std::int64_t recovery_token_lifetime = 900;   // seconds a recovery token stays usable

  std::size_t threads = 8;                      // worker threads of the HTTP server
  std::size_t max_body_bytes = 8 * 1024 * 1024; // larger request bodies are refused (413)
  // A message post ("POST /messages") may carry the longest message
  // envelope the format allows for a full batch of targets; every other
  // request keeps max_body_bytes.
  std::size_t max_message_post_bytes = ovra_client::kMaxMessagePostBytes;
  // Encoded entries an account's identity log may hold in all: the log is
  // served whole in one answer, which clients take up to 256 MiB; 64 MiB of
  // entries make about 86 MiB of base64 text.
  std::size_t max_log_bytes = 64 * 1024 * 1024;
  // A fetch of the message queue stops before the item that would take its
  // envelopes past this many bytes of base64 text (one item always goes):
  // clients refuse answers beyond a bound of their own, and a queue of
  // large items must still come out, a few at a time.
  std::size_t max_fetch_bytes = 16 * 1024 * 1024;
  std::int64_t request_deadline = 20;           // seconds from connect for a request's head and body to arrive
  // A body must keep coming: a worker waits for it no longer than
  // `body_grace_ms`, plus one second for each `min_body_rate` bytes that
  // have arrived since; one that falls behind is cut (400).
  std::int64_t body_grace_ms = 2000;
  std::size_t min_body_rate = 256 * 1024;
  // Bytes the blobs of one account may hold in all, whatever they are for,
  // and the bytes its cloud vault entries may name in all (507 beyond).
  std::uint64_t vault_quota_bytes = std::uint64_t{10} << 30;

  // Blob storage is collected: an upload not completed within
  // `upload_lifetime` seconds of its creation goes with its parts; a blob
  // goes at its expiry, with the vault entries that name it; a completed
  // blob that nothing refers to (no vault entry and no unexpired grant; an
  // attachment stays until its own expiry) goes `unreferenced_blob_grace`
  // seconds after it was completed or a vault entry last let go of it.
  std::int64_t upload_lifetime = 86400;
  std::int64_t unreferenced_blob_grace = 3600;

  // Blobs: with presigned_blobs, a new blob's parts go to addresses of the
  // storage listener (a second loopback port) and downloads are read from
  // there; otherwise both go through the account server. Storage addresses
  // stay usable this many seconds.
  bool presigned_blobs = false;
  std::int64_t storage_address_lifetime = 3600;
};

// One handled request, as tests read it: never a query string, a body or a
// header.
struct RequestRecord {
  std::string method;
  std::string path;  // the path without its query
  int status = 0;    // 0 when the connection was dropped
};

// How a faulty answer replaces the real one.
enum class FaultKind : std::uint8_t {
  Empty200,      // status 200 with an empty body
  NoContent204,  // status 204, no body
  Html500,       // status 500 with an HTML page
  Json,          // the given status and JSON text
  Drop,          // the connection is closed before any answer is written
};

// A fault for requests whose method and path (without query, full path
// including "/api/v1") match. `after` runs the real handler first, so its
// effects happen and only the answer is lost or replaced.
struct RouteFault {
  std::string method;        // "GET", "POST", ...; empty matches every method
  std::string path;          // exact path; a trailing "*" matches any path with that prefix
  FaultKind kind = FaultKind::Html500;
  bool after = false;
  int status = 500;          // Json only
  std::string body;          // Json only: the text served
  int times = -1;            // how many matching requests it affects; -1 for all
  int skip = 0;              // how many matching requests pass untouched before it affects any
};

struct Faults {
  std::vector<RouteFault> routes;

  // Identity logs served by GET "/accounts/{}/identity-log" and "/recovery/log".
  std::map<std::string, std::vector<std::string>> log_override;  // account id -> base64 entries served instead
  std::map<std::string, std::size_t> log_rollback;               // account id -> newest entries left off
  std::map<std::string, std::string> log_foreign;                // account id -> account whose log is served

  // GET "/prekeys/count": this JSON text is served instead of the counts
  // (it must be JSON; a RouteFault serves any other text).
  std::optional<std::string> prekey_count_body;
  // GET "/accounts/{}/bundle": every bundle carries this prekey text instead.
  std::optional<std::string> bundle_prekey;

  // Enrollment: texts served in place of the stored ones.
  std::optional<std::string> enrollment_aik_fp;        // POST "/enrollments" answer
  std::optional<std::string> enrollment_manager_nonce; // GET "/enrollments/{}" to the new device
  std::optional<std::string> enrollment_device_nonce;  // GET "/enrollments" to the manager
  std::optional<std::string> enrollment_sig_pk;        // GET "/enrollments" to the manager
  std::optional<std::string> enrollment_kem_pk;
  std::optional<std::string> enrollment_extra_keys;
  std::optional<std::string> enrollment_commit;
  std::optional<std::string> provisioning;             // GET "/enrollments/{}" once approved
  std::optional<std::string> recovery_kit;             // POST "/recovery/fetch" answer

  // Messages. The next `drop_acks` acknowledgements answer success but
  // delete nothing; the next `redeliver_acked` fetches of a device's queue
  // hand out its acknowledged items again; GET "/accounts/{id}/identity-log"
  // answers 503 the given number of times for the account.
  int drop_acks = 0;
  int redeliver_acked = 0;
  std::map<std::string, int> log_unavailable;

  // Blobs. A new blob's upload address list leaves off this many of its
  // last addresses; the next `drop_part_uploads` part uploads to the
  // storage listener lose their connection after the body arrived, nothing
  // stored; the next `truncate_downloads` blob downloads (through the server
  // or from storage) end halfway, with the full length announced.
  std::size_t short_upload_urls = 0;
  int drop_part_uploads = 0;
  int truncate_downloads = 0;

  // Every answer (of the account server and the storage listener) is held
  // back this long after it was made, as a network between client and
  // server would hold it; the wait is outside the one-request-at-a-time
  // section, so it delays only the request it belongs to.
  std::chrono::milliseconds answer_delay{0};

  // Called with the method and full path of each request as it arrives,
  // before any fault or handler, while its client waits for the answer: a
  // test looks there at what the client holds at that moment.
  std::function<void(std::string_view method, std::string_view path)> on_request;
};

// An item queued for one device as if another party had posted it
// (AccountServer::inject_message): nothing about it is checked.
struct InjectedMessage {
  std::string to_device;
  std::string sender_account;
  std::string sender_device;
  std::vector<std::uint8_t> envelope;
};

class AccountServer {
 public:
  explicit AccountServer(Options options = {});
  ~AccountServer();
  AccountServer(const AccountServer&) = delete;
  AccountServer& operator=(const AccountServer&) = delete;

  // Opens (or creates) the database in `data_dir`, binds 127.0.0.1:`port`
  // (0 picks a free port) and serves on a thread of its own. Returns the
  // bound port, or a message when the directory, the database or the port
  // cannot be used. SIGPIPE is set to be ignored for the whole process, so
  // that a client that goes away mid-answer cannot end it.
  std::expected<std::uint16_t, std::string> start(std::uint16_t port, const std::filesystem::path& data_dir);
  // Stops serving and closes the database; start may be called again.
  void stop();
  std::uint16_t port() const noexcept;

  // The fault switch: off (empty) unless a test sets it.
  void set_faults(Faults faults);
  void clear_faults();

  // Queues a crafted item (see InjectedMessage); returns its message id,
  // or nothing when the server is not running.
  std::optional<std::string> inject_message(const InjectedMessage& m);

  // How many one-time prekeys of the account's devices, all suites, the
  // server still holds (0 when it is not running).
  std::int64_t one_time_prekeys(const std::string& account_id);

  // The storage listener's port (0 while stopped).
  std::uint16_t storage_port() const noexcept;

  // Tests only: sees the method, path and raw body of every request to the
  // account server and to the storage listener before it is handled (an
  // empty function: none).
  using BodyTap = std::function<void(std::string_view method, std::string_view path, std::string_view body)>;
  void set_body_tap(BodyTap tap);

  // Every request handled since start or the last clear, oldest first.
  std::vector<RequestRecord> request_log() const;
  void clear_request_log();

  // The server's clock is the system clock plus this offset (tests move
  // time forward to expire tokens and requests).
  void advance_clock(std::int64_t seconds);
  std::int64_t now() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovra_account_server
