// The one table of bridge commands. A name that is not here answers
// "unknown command {}" (or "Locked" while no client is loaded).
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
    {"begin_enrollment", cmd_begin_enrollment, nullptr},
    // Client commands: run under the client slot's lock with a loaded client.
    {"enrollment_code", nullptr, cmd_enrollment_code},
    {"complete_enrollment", nullptr, cmd_complete_enrollment},
    {"pending_enrollments", nullptr, cmd_pending_enrollments},
    {"approve_enrollment", nullptr, cmd_approve_enrollment},
    {"reject_enrollment", nullptr, cmd_reject_enrollment},
    {"devices", nullptr, cmd_devices},
    {"revoke_device", nullptr, cmd_revoke_device},
    {"add_contact", nullptr, cmd_add_contact},
    {"accept_identity", nullptr, cmd_accept_identity},
    {"refresh_contact", nullptr, cmd_refresh_contact},
    {"safety_number", nullptr, cmd_safety_number},
    {"verify_contact", nullptr, cmd_verify_contact},
    {"rename_contact", nullptr, cmd_rename_contact},
    {"set_default_level", nullptr, cmd_set_default_level},
    {"backup_create", nullptr, cmd_backup_create},
    {"rotate_recovery", nullptr, cmd_rotate_recovery},
    {"ack_recovery", nullptr, cmd_ack_recovery},
    {"register_push", nullptr, cmd_register_push},
    {"unregister_push", nullptr, cmd_unregister_push},
    {"contacts", nullptr, cmd_contacts},
    {"conversations", nullptr, cmd_conversations},
    {"messages", nullptr, cmd_messages},
    {"crypto_details", nullptr, cmd_crypto_details},
    {"security_events", nullptr, cmd_security_events},
    {"start_direct", nullptr, cmd_start_direct},
    {"open_message", nullptr, cmd_open_message},
    {"reveal_line", nullptr, cmd_reveal_line},
    {"send", nullptr, cmd_send},
    {"sync", nullptr, cmd_sync},
    {"open_attachment", nullptr, cmd_open_attachment},
    {"download_attachment", nullptr, cmd_download_attachment},
    {"create_group", nullptr, cmd_create_group},
    {"group_info", nullptr, cmd_group_info},
    {"update_group", nullptr, cmd_update_group},
    {"call_start", nullptr, cmd_call_start},
    {"call_answer", nullptr, cmd_call_answer},
    {"call_keys", nullptr, cmd_call_keys},
    {"call_end", nullptr, cmd_call_end},
    {"calls", nullptr, cmd_calls},
    {"ice_servers", nullptr, cmd_ice_servers},
    {"encrypt_file", nullptr, cmd_encrypt_file},
    {"decrypt_file", nullptr, cmd_decrypt_file},
    {"vault_list", nullptr, cmd_vault_list},
    {"vault_add", nullptr, cmd_vault_add},
    {"vault_update", nullptr, cmd_vault_update},
    {"vault_delete", nullptr, cmd_vault_delete},
    {"vault_export", nullptr, cmd_vault_export},
    {"vault_usage", nullptr, cmd_vault_usage},
    {"cloud_list", nullptr, cmd_cloud_list},
    {"cloud_upload", nullptr, cmd_cloud_upload},
    {"cloud_download", nullptr, cmd_cloud_download},
    {"cloud_delete", nullptr, cmd_cloud_delete},
    {"storage_usage", nullptr, cmd_storage_usage},
});

}  // namespace

std::span<const Command> commands() noexcept { return kCommands; }

const Command* find_command(std::string_view name) noexcept {
  auto it = std::find_if(kCommands.begin(), kCommands.end(), [name](const Command& c) { return c.name == name; });
  return it == kCommands.end() ? nullptr : &*it;
}

}  // namespace ovra_bridge
