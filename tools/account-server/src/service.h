// The server's inner object: the database, the clock, the fault switch, the
// route table and every handler. The HTTP layer (server.cpp) calls
// Service::dispatch for each request under one lock, so handlers never run
// concurrently and each runs inside one database transaction.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "body.h"
#include "ovra/account_server/server.h"
#include "ovra/crypto/hash.h"
#include "ovra/identity/log.h"
#include "ovra/wire/answers.h"
#include "ovra/wire/server_answers.h"
#include "ovra/wire/server_records.h"
#include "ovra/wire/trees.h"
#include "router.h"
#include "store.h"
#include "util.h"

namespace ovra_account_server {

struct Session {
  std::string account_id;
  std::string device_id;
  bool manager = false;
};

// One request as a handler sees it.
struct Call {
  std::string method;
  std::string path;                 // below "/api/v1", without query
  std::vector<std::string> params;  // the "{}" segments of the route
  std::map<std::string, std::string> query;
  std::string_view body_text;
  std::string range;                // the "Range" header as sent, "" when none
  std::optional<Session> session;   // set for Session and Manager routes

  const Body& body();
  // The body as the request record T (Body::read_as).
  template <ovra_json::Readable T>
  T read() {
    return body().read_as<T>();
  }
  const Session& who() const { return *session; }

 private:
  std::optional<Body> parsed_;
};

// A blob answered from its part files (handlers_blobs.cpp): `length` bytes
// from `offset` on, read after the server's lock is released.
struct BlobStream {
  std::vector<std::filesystem::path> parts;  // in part order
  std::uint64_t part_size = 0;
  std::uint64_t size = 0;    // the whole blob
  std::uint64_t offset = 0;  // the first byte sent
  std::uint64_t length = 0;  // the bytes sent
  bool truncate = false;     // fault switch: the connection ends halfway
};

// Header lines of an answer beside its body (a blob answer's Content-Range).
using ExtraHeaders = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  Reply() = default;
  Reply(int s, nlohmann::json b) : status(s), body(std::move(b)) {}
  // An answer written from the wire record the client reads it with: a
  // described record straight as its tree would be written, any other
  // through its tree.
  template <class R>
    requires ovra_json::Described<R> || ovra_json::Writable<R>
  Reply(int s, const R& record) : status(s) {
    if constexpr (ovra_json::Described<R>)
      written = ovra_client::to_text(record);
    else
      body = ovra_client::to_tree(record);
  }
  // A list answer, written straight from its records as its tree would be
  // written (no tree is built, nor any record's text read back into one).
  template <ovra_json::Described R>
  Reply(int s, const std::vector<R>& records) : status(s), written(ovra_client::to_text(records)) {}
  // An error answer {"error": text}.
  static Reply error(int s, std::string text) { return Reply{s, ovra_client::ErrorAnswer{std::move(text)}}; }
  Reply(int s, nlohmann::json b, BlobStream st)
      : status(s), body(std::move(b)), stream(std::make_shared<BlobStream>(std::move(st))) {}

  int status = 200;
  nlohmann::json body = nlohmann::json::object();
  std::optional<std::string> written;  // replaces `body` when set
  std::shared_ptr<BlobStream> stream;  // replaces the JSON body when set
  ExtraHeaders headers;
};

// The JSON text of a reply without a stream: the written text, else the
// body's.
std::string reply_text(Reply& r);

// Labels of the stored hashes of secrets the server hands out or receives.
inline constexpr std::string_view kSessionTokenLabel = "ovra/v1/server/session-token";
inline constexpr std::string_view kPollTokenLabel = "ovra/v1/server/enrollment-poll-token";
inline constexpr std::string_view kRecoveryTokenLabel = "ovra/v1/server/recovery-token";
inline constexpr std::string_view kRecoveryAuthLabel = "ovra/v1/server/recovery-auth";

// Limits.
inline constexpr std::size_t kMaxLogEntriesPerRequest = 64;
inline constexpr std::size_t kMaxLogEntries = 4096;        // per account
inline constexpr std::size_t kMaxRememberedStates = 1024;  // verified identity states kept in memory
inline constexpr std::int64_t kMaxFailedAppendsPerMinute = 10;  // per device
inline constexpr std::int64_t kMaxAttemptWindow = 3600;    // the longest window any limit counts attempts in
inline constexpr std::int64_t kPurgeBatch = 10000;         // rows one purge removes from a table at most
inline constexpr std::int64_t kBlobCollectBatch = 256;     // blobs one purge removes at most, with their files
inline constexpr std::int64_t kCollectedBlobRecordLife = 31 * 86400;  // a collected blob's record stays this long
inline constexpr std::size_t kMaxPrekeysPerRequest = 100;
inline constexpr std::int64_t kMaxOneTimePerSuite = 200;   // one-time prekeys held per device and suite
inline constexpr std::int64_t kMaxSignedPerSuite = 4;      // signed prekeys kept per device and suite
inline constexpr std::int64_t kMaxPrekeyLifetime = 100 * 86400;
inline constexpr std::int64_t kMaxOpenEnrollments = 5;     // per account

// A part upload's body written to a staging file before the request took
// the server's lock, and the SHA-384 of those bytes.
struct StagedPart {
  std::filesystem::path path;
  ovra_crypto::Digest sha384;
};

class Service {
 public:
  Service(Options options, const std::filesystem::path& db_file);

  // Handles one request: routing, faults, access, the handler, the
  // transaction. Returns the answer; `drop` is set when the connection is
  // to be closed without one.
  struct Outcome {
    Outcome() = default;
    Outcome(int s, std::string type, std::string b, bool d)
        : status(s), content_type(std::move(type)), body(std::move(b)), drop(d) {}
    Outcome(int s, std::string type, std::string b, bool d, BlobStream st)
        : status(s),
          content_type(std::move(type)),
          body(std::move(b)),
          drop(d),
          stream(std::make_shared<BlobStream>(std::move(st))) {}

    // An error answer {"error": text}.
    static Outcome error(int s, std::string_view text) { return Outcome{s, "application/json", error_text(text), false}; }

    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    bool drop = false;
    std::shared_ptr<BlobStream> stream;
    ExtraHeaders headers;
  };
  Outcome dispatch(std::string_view method, std::string_view full_path,
                   const std::map<std::string, std::string>& query, std::string_view authorization,
                   std::string_view body, std::string_view range = {});

  // The presigned storage listener's requests (handlers_blobs.cpp): PUT of
  // one part and GET of a blob (or of the range asked for), each under the
  // address's tag.
  Outcome storage_request(std::string_view method, std::string_view path,
                          const std::map<std::string, std::string>& query, bool has_credentials_or_type,
                          std::string_view body, std::string_view range = {});
  // The base address of the storage listener ("http://127.0.0.1:PORT").
  void set_storage_base(std::string base) { storage_base_ = std::move(base); }

  std::int64_t now() const;
  void advance_clock(std::int64_t s) { clock_offset_ += s; }

  Faults faults;  // guarded by the server's lock, like everything else here

  // The current request's body already written to a staging file beside
  // the part files (see AccountServer), which storing a part renames into
  // place instead of writing the body, with the body's SHA-384; nothing:
  // the body is written and digested here.
  void set_staged_part(std::optional<StagedPart> p) { staged_part_ = std::move(p); }

  // ----- shared pieces of the handlers ---------------------------------
  Db& db() { return db_; }
  const Options& options() const { return options_; }

  std::optional<Session> authenticate(std::string_view authorization);
  // Attempts within the last `window` seconds for scope and subject.
  std::int64_t attempts(std::string_view scope, std::string_view subject, std::int64_t window);
  void record_attempt(std::string_view scope, std::string_view subject);

  // The stored entries of an account's identity log, in order.
  std::vector<std::vector<std::uint8_t>> stored_log(std::string_view account_id);
  // The log answer served for an account: its stored entries, unless a
  // fault replaces them.
  ovra_client::LogAnswer served_log(const std::string& account_id);
  // Decodes base64 entry texts; HttpError 400 on any that is not.
  static std::vector<std::vector<std::uint8_t>> decode_entry_texts(const std::vector<std::string>& texts);
  // Verifies `added` as the continuation of the stored log (the stored log
  // itself was verified when it was stored) and stores the new entries;
  // refreshes the device records (revoked devices lose their sessions,
  // challenges, prekeys and push registration). `check` sees the decoded new
  // entries before anything is stored. HttpError 400 for entries that do not
  // decode or a log that does not verify, 409 when they do not extend the
  // stored head or name a device id of another account, 507 when the log
  // would exceed kMaxLogEntries entries or Options::max_log_bytes.
  ovra_identity::IdentityState append_log(
      const std::string& account_id, const std::vector<std::vector<std::uint8_t>>& added,
      const std::function<void(std::span<const ovra_identity::LogEntry>)>& check);
  // The verified state of an account's stored log of `len` entries ending
  // in `head`: remembered from the last append, else the stored log
  // verified again. HttpError 500 when the stored log does not verify.
  ovra_identity::IdentityState verified_state(const std::string& account_id, std::uint64_t len,
                                              const ovra_crypto::Digest& head);
  void remember_state(const std::string& account_id, const ovra_identity::IdentityState& state);
  // Failed appends of a device in the last minute, and recording one.
  std::int64_t failed_appends(const std::string& device_id) const;
  void record_failed_append(const std::string& device_id);
  // Writes the device records of a verified state.
  void project_devices(const std::string& account_id, const ovra_identity::IdentityState& state);

  // Sign-in challenges (handlers_auth.cpp).
  struct Challenge {
    std::string device_id;
    std::int64_t expires_at = 0;
  };
  std::vector<std::uint8_t> issue_challenge(const std::string& device_id, std::int64_t expires_at);
  // The device and expiry of a challenge this server issued, else nothing.
  std::optional<Challenge> open_challenge(std::span<const std::uint8_t> nonce) const;

  // Argon2id.
  std::string hash_password(std::string_view password);
  bool verify_password(const std::string& encoded, std::string_view password);

  // ----- handlers --------------------------------------------------------
  Reply auth_challenge(Call& c);
  Reply auth_session(Call& c);
  Reply create_account(Call& c);
  Reply get_identity_log(Call& c);
  Reply append_identity_log(Call& c);
  Reply directory(Call& c);
  Reply devices(Call& c);
  Reply prekey_count(Call& c);
  Reply upload_prekeys(Call& c);
  Reply bundle(Call& c);
  Reply enroll_begin(Call& c);
  Reply enroll_status(Call& c);
  Reply enroll_reveal(Call& c);
  Reply enroll_list(Call& c);
  Reply enroll_manager_nonce(Call& c);
  Reply enroll_approve(Call& c);
  Reply enroll_reject(Call& c);
  Reply recovery_put_kit(Call& c);
  Reply recovery_fetch(Call& c);
  Reply recovery_log(Call& c);
  Reply recovery_complete(Call& c);
  Reply push_register(Call& c);
  Reply push_unregister(Call& c);
  Reply vault_list(Call& c);
  Reply vault_create(Call& c);
  Reply vault_get(Call& c);
  Reply vault_replace(Call& c);
  Reply vault_delete(Call& c);
  Reply storage_usage(Call& c);
  Reply post_messages(Call& c);
  Reply fetch_messages(Call& c);
  Reply ack_messages(Call& c);
  Reply ice_servers(Call& c);
  std::string inject_message(const InjectedMessage& m);
  std::int64_t one_time_prekeys(const std::string& account_id);
  Reply blob_create(Call& c);
  Reply blob_status(Call& c);
  Reply blob_put_part(Call& c);
  Reply blob_complete(Call& c);
  Reply blob_grants(Call& c);
  Reply blob_urls(Call& c);
  Reply blob_content(Call& c);

 private:
  void add_routes();
  // Serves `method` and `pattern` (below "/api/v1") with `handler` to
  // callers with `access`; a route without one needs a session.
  void route(const char* method, const char* pattern, Access access, Reply (Service::*handler)(Call&));
  void route(const char* method, const char* pattern, Reply (Service::*handler)(Call&)) {
    route(method, pattern, Access::Session, handler);
  }
  // The message queue's tables and routes (handlers_messages.cpp).
  void add_message_routes();
  // The blob tables and routes (handlers_blobs.cpp).
  void add_blob_routes();
  // The cloud vault's routes (handlers_vault.cpp).
  void add_vault_routes();
  // The fault of the route list that matches, counting it down.
  std::optional<RouteFault> take_fault(std::string_view method, std::string_view full_path, bool after);
  static Outcome fault_outcome(const RouteFault& f);
  void purge_expired();

  // Blob storage (handlers_blobs.cpp). Removes, in the current transaction,
  // the rows of at most `limit` blobs that are due to go (expired, never
  // completed in time, or completed and referred to by nothing past the
  // grace), of one account or of all; returns how many went.
  std::int64_t collect_blobs(std::int64_t now, const std::optional<std::string>& account_id, std::int64_t limit);
  // Removes one blob's rows, with the vault entries and grants naming it.
  void drop_blob(const std::string& id);
  // After the transaction: removes the part files of the dropped blobs
  // when it committed; forgets them when it did not.
  void settle_dropped_blobs(bool committed);
  // Part directories without a blob and staging files left by an earlier
  // run that ended without cleaning up.
  void remove_stray_blob_files();

  Options options_;
  Db db_;
  Router router_;
  std::atomic<std::int64_t> clock_offset_{0};
  std::vector<std::uint8_t> challenge_key_;  // tags the challenges this server issues
  std::string dummy_hash_;  // verified against when a user name is unknown
  std::int64_t last_purge_ = 0;
  std::map<std::string, ovra_identity::IdentityState> verified_;   // account id -> state of its stored log
  std::map<std::string, std::vector<std::int64_t>> failed_appends_; // device id -> times of failed appends
  std::filesystem::path blob_dir_;                    // part files, one directory per blob
  std::vector<std::uint8_t> storage_key_;             // tags the storage addresses
  std::string storage_base_;
  // The SHA-384 of each stored part ("{blob}/{n}"), taken from the bytes
  // as they arrived, so that completion need not read every part again; a
  // part without one is read and digested at completion.
  std::map<std::string, ovra_crypto::Digest> part_digests_;
  std::optional<StagedPart> staged_part_;
  // Blobs whose rows the current transaction removed: their part files go
  // once it has committed, and stay when it rolls back.
  std::vector<std::string> dropped_blobs_;
  void note_part_digest(const std::string& blob_id, std::int64_t n, std::string_view body);
  ovra_crypto::Digest stored_part_digest(const std::string& blob_id, std::int64_t n, std::int64_t length);
};

// Base64 text to bytes, or HttpError 400 "`what` must be URL-safe base64".
std::vector<std::uint8_t> b64_field(std::string_view text, std::string_view what);
// JSON answer text of a tree.
std::string dump(const nlohmann::json& j);

}  // namespace ovra_account_server
