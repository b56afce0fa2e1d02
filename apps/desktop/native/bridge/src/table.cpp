// The one table of bridge commands. A name that is not here answers
// "unknown command {}" (or "Locked" while no client is loaded).
//
// Commands of the page that join the table with the client operation they
// call:
//   begin_enrollment, enrollment_code, complete_enrollment,
//   pending_enrollments, approve_enrollment      the enrollment operations
//   devices, revoke_device                       devices, revoke_device
//   backup_create                                backup_create
//   register_push, unregister_push               register_push, unregister_push
//   conversations, messages                      purge_expired (records.h has their records)
//   start_direct, open_message, reveal_line,
//   send, sync                                   start_direct, open_message, reveal_next_line,
//                                                send_message_with, sync
//   open_attachment, download_attachment         open_attachment_view, download_attachment
//   create_group, update_group, group_info       create_group, update_group_members
//                                                (group_info reads the state; records.h has its record)
//   call_start, call_answer, call_keys,
//   call_end, calls                              the call operations
//   encrypt_file, decrypt_file                   encrypt_file, decrypt_file
//   vault_list, vault_add, vault_update,
//   vault_delete, vault_export, vault_usage      the local vault operations
//   cloud_list, cloud_upload, cloud_download,
//   cloud_delete, storage_usage                  the cloud vault operations
// "lock" closes the protected views (close_protected_views) once views exist.
#include <algorithm>
#include <array>

#include "command.h"

namespace ovra_bridge {

namespace {

constexpr auto kCommands = std::to_array<Command>({
    // Session commands: run before the client slot is locked.
    {"status", cmd_status, nullptr},
    {"unlock", cmd_unlock, nullptr},
    {"lock", cmd_lock, nullptr},
    {"create_account", cmd_create_account, nullptr},
    {"recover", cmd_recover, nullptr},
    // Client commands: run under the client slot's lock with a loaded client.
    {"reject_enrollment", nullptr, cmd_reject_enrollment},
    {"add_contact", nullptr, cmd_add_contact},
    {"accept_identity", nullptr, cmd_accept_identity},
    {"refresh_contact", nullptr, cmd_refresh_contact},
    {"safety_number", nullptr, cmd_safety_number},
    {"verify_contact", nullptr, cmd_verify_contact},
    {"rename_contact", nullptr, cmd_rename_contact},
    {"set_default_level", nullptr, cmd_set_default_level},
    {"rotate_recovery", nullptr, cmd_rotate_recovery},
    {"ack_recovery", nullptr, cmd_ack_recovery},
    {"contacts", nullptr, cmd_contacts},
    {"crypto_details", nullptr, cmd_crypto_details},
    {"security_events", nullptr, cmd_security_events},
    {"ice_servers", nullptr, cmd_ice_servers},
});

}  // namespace

std::span<const Command> commands() noexcept { return kCommands; }

const Command* find_command(std::string_view name) noexcept {
  auto it = std::find_if(kCommands.begin(), kCommands.end(), [name](const Command& c) { return c.name == name; });
  return it == kCommands.end() ? nullptr : &*it;
}

}  // namespace ovra_bridge
