// The records in which the account server answers, and the one record the
// client writes into a request.
//
// Read from the JSON bodies that Api receives, under the common reading
// rules: the record is a JSON object; unknown members are ignored; a member
// given twice fails; a required member that is absent fails; an optional
// member that is absent or null reads as absent. Texts are JSON strings,
// integers JSON integers within the field's range (a fraction or a string
// fails), booleans true or false. In a list the first element that fails
// fails the whole answer.
//
// Opaque byte members (envelopes, keys, commitments, prekeys, sealed
// metadata) are URL-safe unpadded base64 and stay text here; the callers
// decode them. Times are Unix seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ovra/json/read.h"
#include "ovra/json/value.h"
#include "ovra/json/write.h"

namespace ovra_client {

// One message queued for this device (GET "/messages?limit=200").
struct InboxItem {
  std::string message_id;      // "message_id"
  std::string sender_account;  // "sender_account"
  std::string sender_device;   // "sender_device"
  std::string envelope;        // "envelope": base64 of the envelope bytes
  std::int64_t created_at = 0; // "created_at": when the server queued it

  static ovra_json::Result<InboxItem> deserialize(const ovra_json::Value& v);
  friend bool operator==(const InboxItem&, const InboxItem&) = default;
};

// One cloud vault entry as the server keeps it (GET "/vault", "/vault/{}").
struct VaultObject {
  std::string id;              // "id"
  std::string blob_id;         // "blob_id"
  std::string enc_meta;        // "enc_meta": base64 of the sealed metadata
  std::int64_t size = 0;       // "size"
  std::int64_t created_at = 0; // "created_at"
  std::int64_t updated_at = 0; // "updated_at"

  static ovra_json::Result<VaultObject> deserialize(const ovra_json::Value& v);
  friend bool operator==(const VaultObject&, const VaultObject&) = default;
};

// One device of the account as the server lists it (GET "/devices"); also
// handed on to the front end.
struct DeviceInfo {
  std::string id;                         // "id"
  std::string name;                       // "name"
  std::string kind;                       // "kind"
  std::string status;                     // "status"
  std::int64_t serial = 0;                // "serial"
  std::int32_t suite = 0;                 // "suite"
  std::string sig_fp;                     // "sig_fp": hex
  std::int64_t enrolled_at = 0;           // "enrolled_at"
  std::int64_t not_after = 0;             // "not_after"
  std::optional<std::int64_t> last_seen;  // "last_seen" (optional)
  std::optional<std::int64_t> revoked_at; // "revoked_at" (optional)
  bool current = false;                   // "current": the asking device

  static ovra_json::Result<DeviceInfo> deserialize(const ovra_json::Value& v);
  // Compact JSON, keys in the order above, absent values as null.
  void serialize(ovra_json::Writer& w) const;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// One enrollment request as a manager device sees it (GET "/enrollments").
struct Pending {
  std::string id;                          // "id"
  std::string device_id;                   // "device_id"
  std::string device_name;                 // "device_name"
  std::string kind;                        // "kind"
  std::int32_t suite = 0;                  // "suite"
  std::string sig_pk;                      // "sig_pk": base64
  std::string kem_pk;                      // "kem_pk": base64
  std::string commit;                      // "commit": base64
  std::optional<std::string> device_nonce; // "device_nonce" (optional): base64, once revealed
  bool manager_nonce_set = false;          // "manager_nonce_set"
  std::optional<std::string> extra_keys;   // "extra_keys" (optional): base64
  std::int64_t created_at = 0;             // "created_at"

  static ovra_json::Result<Pending> deserialize(const ovra_json::Value& v);
  friend bool operator==(const Pending&, const Pending&) = default;
};

// One device's current prekey (GET "/accounts/{}/bundle?suite={}").
struct DeviceBundle {
  std::string device_id;             // "device_id"
  std::optional<std::string> prekey; // "prekey" (optional): base64 of the signed prekey

  static ovra_json::Result<DeviceBundle> deserialize(const ovra_json::Value& v);
  friend bool operator==(const DeviceBundle&, const DeviceBundle&) = default;
};

// One routing target of an envelope post: an element of its "to" array.
struct To {
  std::string account_id;  // "account_id"
  std::string device_id;   // "device_id"

  void serialize(ovra_json::Writer& w) const;
  friend bool operator==(const To&, const To&) = default;
};

// Value trees, for request bodies and for the front end. Objects of a value
// tree order their members by key. They cannot fail.
nlohmann::json to_tree(const DeviceInfo& d);
nlohmann::json to_tree(const std::vector<DeviceInfo>& devices);
nlohmann::json to_tree(const To& t);
nlohmann::json to_tree(const std::vector<To>& targets);

}  // namespace ovra_client
