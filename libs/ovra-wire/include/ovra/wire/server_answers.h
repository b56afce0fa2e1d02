// The answers of the account server that the client takes as they come: it
// checks that the request was answered and reads nothing of the body (or,
// for the call settings and the storage use, hands the body on whole as
// IceAnswer and StorageUsageAnswer, server_records.h). The local account
// server writes each from its record here, read under the common rules of
// server_records.h (an object only; a repeated member fails). Times are
// Unix seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ovra/json/members.h"

namespace ovra_client {

// POST "/accounts" (201).
struct AccountCreated {
  std::string account_id;
  std::string username;  // the name as the server keeps it
  std::uint64_t log_len = 0;  // entries of the stored identity log

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<AccountCreated>(
        "AccountCreated",
        required("account_id", &AccountCreated::account_id),
        required("username", &AccountCreated::username),
        required("log_len", &AccountCreated::log_len));
  }
  friend bool operator==(const AccountCreated&, const AccountCreated&) = default;
};

// POST "/identity-log" and POST "/recovery/complete": the stored log's
// length and head after the append; the account for a restore only (left
// out otherwise).
struct LogHeadAnswer {
  std::optional<std::string> account_id;
  std::uint64_t len = 0;
  std::string head;  // hex of the head hash

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<LogHeadAnswer>(
        "LogHeadAnswer",
        optional_left_out("account_id", &LogHeadAnswer::account_id),
        required("len", &LogHeadAnswer::len),
        required("head", &LogHeadAnswer::head));
  }
  friend bool operator==(const LogHeadAnswer&, const LogHeadAnswer&) = default;
};

// POST "/prekeys": how many of the uploaded prekeys were stored.
struct PrekeysStored {
  std::int64_t stored = 0;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<PrekeysStored>("PrekeysStored", required("stored", &PrekeysStored::stored));
  }
  friend bool operator==(const PrekeysStored&, const PrekeysStored&) = default;
};

// POST "/enrollments/{}/reveal": the request's status once the device's
// nonce is known.
struct NonceRevealed {
  std::string status;
  bool revealed = false;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<NonceRevealed>(
        "NonceRevealed",
        required("status", &NonceRevealed::status),
        required("revealed", &NonceRevealed::revealed));
  }
  friend bool operator==(const NonceRevealed&, const NonceRevealed&) = default;
};

// POST "/enrollments/{}/manager-nonce".
struct ManagerNonceSet {
  bool manager_nonce_set = false;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<ManagerNonceSet>(
        "ManagerNonceSet",
        required("manager_nonce_set", &ManagerNonceSet::manager_nonce_set));
  }
  friend bool operator==(const ManagerNonceSet&, const ManagerNonceSet&) = default;
};

// POST "/enrollments/{}/approve" and "/enrollments/{}/reject": the request's
// new status ("approved", "rejected").
struct EnrollDecided {
  std::string status;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<EnrollDecided>("EnrollDecided", required("status", &EnrollDecided::status));
  }
  friend bool operator==(const EnrollDecided&, const EnrollDecided&) = default;
};

// PUT "/recovery/kit": when the kit was stored.
struct KitStored {
  std::int64_t updated_at = 0;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<KitStored>("KitStored", required("updated_at", &KitStored::updated_at));
  }
  friend bool operator==(const KitStored&, const KitStored&) = default;
};

// POST "/messages/ack": how many queued items were acknowledged now.
struct Acknowledged {
  std::int64_t acknowledged = 0;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<Acknowledged>(
        "Acknowledged",
        required("acknowledged", &Acknowledged::acknowledged));
  }
  friend bool operator==(const Acknowledged&, const Acknowledged&) = default;
};

// One server of a call's connection settings.
struct IceServer {
  std::vector<std::string> urls;  // "stun:host:port", ...

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<IceServer>("IceServer", required("urls", &IceServer::urls));
  }
  friend bool operator==(const IceServer&, const IceServer&) = default;
};

// GET "/calls/ice" as the local server writes it.
struct IceSettings {
  std::vector<IceServer> ice_servers;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<IceSettings>("IceSettings", required("ice_servers", &IceSettings::ice_servers));
  }
  friend bool operator==(const IceSettings&, const IceSettings&) = default;
};

// PUT "/vault/{}": the replaced entry.
struct VaultReplaced {
  std::string id;
  std::int64_t size = 0;  // the new blob's bytes
  std::int64_t updated_at = 0;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<VaultReplaced>(
        "VaultReplaced",
        required("id", &VaultReplaced::id),
        required("size", &VaultReplaced::size),
        required("updated_at", &VaultReplaced::updated_at));
  }
  friend bool operator==(const VaultReplaced&, const VaultReplaced&) = default;
};

// GET "/storage/usage" as the local server writes it.
struct StorageUsage {
  std::int64_t objects = 0;     // vault entries
  std::int64_t used_bytes = 0;  // every blob the account keeps
  std::int64_t quota_bytes = 0;
  std::string plan;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<StorageUsage>(
        "StorageUsage",
        required("objects", &StorageUsage::objects),
        required("used_bytes", &StorageUsage::used_bytes),
        required("quota_bytes", &StorageUsage::quota_bytes),
        required("plan", &StorageUsage::plan));
  }
  friend bool operator==(const StorageUsage&, const StorageUsage&) = default;
};

// PUT "/blobs/{}/parts/{}": the part stored.
struct PartStored {
  std::int64_t n = 0;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<PartStored>("PartStored", required("n", &PartStored::n));
  }
  friend bool operator==(const PartStored&, const PartStored&) = default;
};

// POST "/blobs/{}/complete".
struct BlobCompleted {
  std::string blob_id;
  std::int64_t size = 0;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<BlobCompleted>(
        "BlobCompleted",
        required("blob_id", &BlobCompleted::blob_id),
        required("size", &BlobCompleted::size));
  }
  friend bool operator==(const BlobCompleted&, const BlobCompleted&) = default;
};

// POST "/blobs/{}/grants": how many accounts were granted the blob.
struct BlobGranted {
  std::int64_t granted = 0;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<BlobGranted>("BlobGranted", required("granted", &BlobGranted::granted));
  }
  friend bool operator==(const BlobGranted&, const BlobGranted&) = default;
};

}  // namespace ovra_client
