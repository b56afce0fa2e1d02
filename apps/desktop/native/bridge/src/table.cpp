// The one table of bridge commands. A name that is not here answers
// "unknown command {}" (or "Locked" while no client is loaded).
//
// Commands whose client operation this build does not have yet answer the
// fixed sentence kNotAvailable (after the usual "Locked" check for client
// commands).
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
    {"begin_enrollment", cmd_not_available_session, nullptr},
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
    {"conversations", nullptr, cmd_conversations},
    {"messages", nullptr, cmd_messages},
    {"start_direct", nullptr, cmd_start_direct},
    {"open_message", nullptr, cmd_open_message},
    {"reveal_line", nullptr, cmd_reveal_line},
    {"sync", nullptr, cmd_sync},
    {"create_group", nullptr, cmd_create_group},
    {"group_info", nullptr, cmd_group_info},
    {"update_group", nullptr, cmd_update_group},
    {"call_start", nullptr, cmd_call_start},
    {"call_answer", nullptr, cmd_call_answer},
    {"call_keys", nullptr, cmd_call_keys},
    {"call_end", nullptr, cmd_call_end},
    {"calls", nullptr, cmd_calls},
    {"ice_servers", nullptr, cmd_ice_servers},
    // Not in this build yet.
    {"enrollment_code", nullptr, cmd_not_available},
    {"complete_enrollment", nullptr, cmd_not_available},
    {"pending_enrollments", nullptr, cmd_not_available},
    {"approve_enrollment", nullptr, cmd_not_available},
    {"devices", nullptr, cmd_not_available},
    {"revoke_device", nullptr, cmd_not_available},
    {"backup_create", nullptr, cmd_not_available},
    {"register_push", nullptr, cmd_not_available},
    {"unregister_push", nullptr, cmd_not_available},
    {"send", nullptr, cmd_not_available},
    {"open_attachment", nullptr, cmd_not_available},
    {"download_attachment", nullptr, cmd_not_available},
    {"encrypt_file", nullptr, cmd_not_available},
    {"decrypt_file", nullptr, cmd_not_available},
    {"vault_list", nullptr, cmd_not_available},
    {"vault_add", nullptr, cmd_not_available},
    {"vault_update", nullptr, cmd_not_available},
    {"vault_delete", nullptr, cmd_not_available},
    {"vault_export", nullptr, cmd_not_available},
    {"vault_usage", nullptr, cmd_not_available},
    {"cloud_list", nullptr, cmd_not_available},
    {"cloud_upload", nullptr, cmd_not_available},
    {"cloud_download", nullptr, cmd_not_available},
    {"cloud_delete", nullptr, cmd_not_available},
    {"storage_usage", nullptr, cmd_not_available},
});

}  // namespace

Reply cmd_not_available_session(Core&, const ovra_json::Value&) { return refused(kNotAvailable); }
Reply cmd_not_available(ClientCall&) { return refused(kNotAvailable); }

std::span<const Command> commands() noexcept { return kCommands; }

const Command* find_command(std::string_view name) noexcept {
  auto it = std::find_if(kCommands.begin(), kCommands.end(), [name](const Command& c) { return c.name == name; });
  return it == kCommands.end() ? nullptr : &*it;
}

}  // namespace ovra_bridge
