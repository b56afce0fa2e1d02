// Backups: a snapshot of the contacts and conversations sealed (metadata
// kind 4) to this account's active devices and the recovery backup key,
// uploaded as a blob and kept as a cloud vault entry named "Morvex backup
// {time}" in the folder ".morvex-backups" with the tag "backup". Nothing
// reads a backup back here; the holder of the recovery code can open it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "ovra/client/client.h"
#include "ovra/client/error.h"
#include "ovra/client/records.h"
#include "ovra/json/read.h"
#include "ovra/json/value.h"
#include "ovra/json/write.h"

namespace ovra_client {

// The backup record, compact JSON in this key order: "v" 1, "created_at",
// "contacts", "conversations", "vault_index" (always {}).
//
// Read under the common rules: every key required; unknown keys skipped;
// a key twice fails. "v" is not checked.
struct Backup {
  // "vault_index": a backup never carries the vault, yet the key stays in
  // the record's shape: written as {}, and read as an object of vault items
  // (anything else fails as it always has) that is then dropped. This
  // member holds nothing; its reader and writer keep that rule.
  struct NoVaultIndex {
    friend bool operator==(const NoVaultIndex&, const NoVaultIndex&) = default;
  };

  std::uint8_t v = 1;
  std::int64_t created_at = 0;
  std::map<std::string, Contact> contacts;
  std::map<std::string, Conversation> conversations;
  NoVaultIndex vault_index;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<Backup>("Backup", required("v", &Backup::v), required("created_at", &Backup::created_at),
                                     required("contacts", &Backup::contacts),
                                     required("conversations", &Backup::conversations),
                                     required("vault_index", &Backup::vault_index));
  }
  friend bool operator==(const Backup&, const Backup&) = default;
};
// "vault_index" read: succeeds for an object of vault items, which it
// drops; otherwise fails as the reader of that map does.
[[nodiscard]] ovra_json::Result<void> read_value(const ovra_json::Value& v, Backup::NoVaultIndex& out);
// "vault_index" written: always {}.
void write_value(ovra_json::Writer& w, const Backup::NoVaultIndex& index);

// Whether a stored message is set to disappear (a deletion time, deletion
// after reading, view once, or Ultra-Plenked lines): such messages are left
// out of a backup, since nothing would ever erase them from the cloud.
bool disappears(const StoredMessage& m) noexcept;

// The backup of a state as of `now`, without disappearing messages.
Backup backup_of(const State& s, std::int64_t now);

// Makes a backup and returns the new entry's id. A call is the same
// request as an earlier one when the backup would hold the same (the
// contacts and conversations as backup_of takes them, but for the time)
// for the same recovery key: a backup an earlier such call created without
// hearing the answer is found (earlier_entry) and its id returned instead
// of a second backup. After any change a call makes a new backup. Errors, in order: the sign-in's; InvalidInput "no recovery
// key configured" or "backup key"; the look for an earlier backup's; the
// recipients'; the device keys'; Envelope; Io for the working file (removed
// whatever the upload's outcome); the upload's; the metadata's sealing; the
// creation request's; the save's.
[[nodiscard]] Result<std::string> backup_create(Client& c);

}  // namespace ovra_client
