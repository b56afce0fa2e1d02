// The one table of bridge commands. A name that is not here answers
// "unknown command {}" (or "Locked" while no client is loaded). Each row
// takes its declared arguments from its handler's type (command.h).
#include <algorithm>
#include <array>
#include <type_traits>

#include "command.h"

namespace ovra_bridge {

namespace {

// The runners: each reads its handler's declared arguments (after the
// dispatcher has held the object to them) and calls the handler with them.
// A handler without a declaration takes no arguments.
template <class A>
A arguments_of(Reply (*)(Core&, const A&));
template <class A>
A arguments_of(Reply (*)(ClientCall&, const A&));

template <auto Handler, class Target>
Reply run(Target& target, const ovra_json::Value& json) {
  if constexpr (std::is_invocable_v<decltype(Handler), Target&>) {
    return Handler(target);
  } else {
    auto args = decltype(arguments_of(Handler))::read(json);
    if (!args) return std::unexpected(std::move(args.error()));
    return Handler(target, *args);
  }
}

template <auto Handler>
constexpr std::span<const Arg> declaration_of() {
  if constexpr (requires { arguments_of(Handler); }) {
    return decltype(arguments_of(Handler))::declared;
  } else {
    return {};
  }
}

// Session commands run before the client slot is locked; client commands
// under its lock with a loaded client.
template <auto Handler>
constexpr Command session(std::string_view name) {
  return Command{.name = name, .session = run<Handler, Core>, .args = declaration_of<Handler>()};
}
template <auto Handler>
constexpr Command client(std::string_view name) {
  return Command{.name = name, .client = run<Handler, ClientCall>, .args = declaration_of<Handler>()};
}

constexpr auto kCommands = std::to_array<Command>({
    session<cmd_status>("status"),
    session<cmd_unlock>("unlock"),
    session<cmd_lock>("lock"),
    session<cmd_create_account>("create_account"),
    session<cmd_recover>("recover"),
    session<cmd_begin_enrollment>("begin_enrollment"),
    client<cmd_enrollment_code>("enrollment_code"),
    client<cmd_complete_enrollment>("complete_enrollment"),
    client<cmd_pending_enrollments>("pending_enrollments"),
    client<cmd_approve_enrollment>("approve_enrollment"),
    client<cmd_reject_enrollment>("reject_enrollment"),
    client<cmd_devices>("devices"),
    client<cmd_revoke_device>("revoke_device"),
    client<cmd_add_contact>("add_contact"),
    client<cmd_accept_identity>("accept_identity"),
    client<cmd_refresh_contact>("refresh_contact"),
    client<cmd_safety_number>("safety_number"),
    client<cmd_verify_contact>("verify_contact"),
    client<cmd_rename_contact>("rename_contact"),
    client<cmd_set_default_level>("set_default_level"),
    client<cmd_backup_create>("backup_create"),
    client<cmd_rotate_recovery>("rotate_recovery"),
    client<cmd_ack_recovery>("ack_recovery"),
    client<cmd_register_push>("register_push"),
    client<cmd_unregister_push>("unregister_push"),
    client<cmd_contacts>("contacts"),
    client<cmd_conversations>("conversations"),
    client<cmd_messages>("messages"),
    client<cmd_crypto_details>("crypto_details"),
    client<cmd_security_events>("security_events"),
    client<cmd_start_direct>("start_direct"),
    client<cmd_open_message>("open_message"),
    client<cmd_reveal_line>("reveal_line"),
    client<cmd_send>("send"),
    client<cmd_sync>("sync"),
    client<cmd_open_attachment>("open_attachment"),
    client<cmd_download_attachment>("download_attachment"),
    client<cmd_create_group>("create_group"),
    client<cmd_group_info>("group_info"),
    client<cmd_update_group>("update_group"),
    client<cmd_call_start>("call_start"),
    client<cmd_call_answer>("call_answer"),
    client<cmd_call_keys>("call_keys"),
    client<cmd_call_end>("call_end"),
    client<cmd_calls>("calls"),
    client<cmd_ice_servers>("ice_servers"),
    client<cmd_encrypt_file>("encrypt_file"),
    client<cmd_decrypt_file>("decrypt_file"),
    client<cmd_vault_list>("vault_list"),
    client<cmd_vault_add>("vault_add"),
    client<cmd_vault_update>("vault_update"),
    client<cmd_vault_delete>("vault_delete"),
    client<cmd_vault_export>("vault_export"),
    client<cmd_vault_usage>("vault_usage"),
    client<cmd_cloud_list>("cloud_list"),
    client<cmd_cloud_upload>("cloud_upload"),
    client<cmd_cloud_download>("cloud_download"),
    client<cmd_cloud_delete>("cloud_delete"),
    client<cmd_storage_usage>("storage_usage"),
});

}  // namespace

std::span<const Command> commands() noexcept { return kCommands; }

const Command* find_command(std::string_view name) noexcept {
  auto it = std::find_if(kCommands.begin(), kCommands.end(), [name](const Command& c) { return c.name == name; });
  return it == kCommands.end() ? nullptr : &*it;
}

}  // namespace ovra_bridge
