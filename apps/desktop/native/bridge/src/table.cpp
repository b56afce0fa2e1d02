// The one table of bridge commands. A name that is not here answers
// "unknown command {}" (or "Locked" while no client is loaded).
#include <algorithm>
#include <array>

#include "command.h"

namespace ovra_bridge {

namespace {

// The arguments of each command, in the order its handler reads them (so the
// first missing one names the refusal). Commands that read nothing take none.
// The rules of a message and the levels guard a protection: a value of
// another kind for them is refused, never read as "off" or the default, and
// so is a key that a command with such an argument does not take; the other
// commands ignore keys they do not take.
constexpr ArgKind kText = ArgKind::Text;
constexpr ArgKind kPath = ArgKind::Path;
constexpr ArgKind kTexts = ArgKind::Texts;
constexpr ArgKind kPaths = ArgKind::Paths;
constexpr ArgKind kFlag = ArgKind::Flag;
constexpr ArgKind kLevel = ArgKind::Level;

constexpr Arg kUnlockArgs[] = {{"passphrase", kText, true, ""}};
constexpr Arg kNewAccountArgs[] = {{"passphrase", kText, true, ""},
                                   {"server", kText, true, ""},
                                   {"username", kText, true, ""},
                                   {"password", kText, true, ""},
                                   {"device_name", kText, true, ""}};
constexpr Arg kRecoverArgs[] = {{"passphrase", kText, true, ""},  {"server", kText, true, ""},
                                {"username", kText, true, ""},    {"recovery_code", kText, true, ""},
                                {"device_name", kText, true, ""}, {"revoke_others", kFlag, false, "true"}};
constexpr Arg kIdArgs[] = {{"id", kText, true, ""}};
constexpr Arg kApproveArgs[] = {{"id", kText, true, ""}, {"manager", kFlag, false, "false"}};
constexpr Arg kRevokeArgs[] = {{"id", kText, true, ""}, {"reason", kText, false, "\"lost\""}};
constexpr Arg kUsernameArgs[] = {{"username", kText, true, ""}};
constexpr Arg kAccountArgs[] = {{"account_id", kText, true, ""}};
constexpr Arg kVerifyArgs[] = {{"account_id", kText, true, ""}, {"code", kText, true, ""}};
constexpr Arg kRenameArgs[] = {{"account_id", kText, true, ""}, {"name", kText, false, "\"\""}};
constexpr Arg kDefaultLevelArgs[] = {{"level", kLevel, true, ""}};
constexpr Arg kPushArgs[] = {{"provider", kText, true, ""},
                             {"token", kText, true, ""},
                             {"voip_token", kText, false, "null"},
                             {"sandbox", kFlag, false, "false"}};
constexpr Arg kConvArgs[] = {{"conv", kText, true, ""}};
constexpr Arg kMessageArgs[] = {{"conv", kText, true, ""}, {"id", kText, true, ""}};
constexpr Arg kSendArgs[] = {{"files", kPaths, false, "[]"},
                             {"to", kTexts, false, "[]"},
                             {"text", kText, false, "null"},
                             {"level", kLevel, false, "null", true},
                             {"read_once", kFlag, false, "false", true},
                             {"expire_in", ArgKind::Int, false, "null", true},
                             {"expire_after_read", ArgKind::Uint, false, "null", true},
                             {"no_forward", kFlag, false, "false", true},
                             {"no_copy", kFlag, false, "false", true},
                             {"screen_protect", kFlag, false, "false", true},
                             {"plenked", kFlag, false, "false", true},
                             {"conv", kText, false, "null"}};
constexpr Arg kOpenAttachmentArgs[] = {
    {"conv", kText, true, ""}, {"msg_id", kText, true, ""}, {"index", ArgKind::Uint, false, "0"}};
constexpr Arg kDownloadAttachmentArgs[] = {{"conv", kText, true, ""},
                                           {"msg_id", kText, true, ""},
                                           {"index", ArgKind::Uint, false, "0"},
                                           {"dest", kPath, true, ""}};
constexpr Arg kCreateGroupArgs[] = {{"kind", kText, false, "\"group\""},
                                    {"level", kLevel, false, "null", true},
                                    {"name", kText, true, ""},
                                    {"members", kTexts, false, "[]"}};
constexpr Arg kUpdateGroupArgs[] = {
    {"id", kText, true, ""}, {"add", kTexts, false, "[]"}, {"remove", kTexts, false, "[]"}};
constexpr Arg kCallStartArgs[] = {{"level", kLevel, false, "null", true},
                                  {"peer", kText, true, ""},
                                  {"video", kFlag, false, "false"},
                                  {"sdp", kText, true, ""}};
constexpr Arg kCallAnswerArgs[] = {{"id", kText, true, ""}, {"sdp", kText, true, ""}};
constexpr Arg kEncryptArgs[] = {{"input", kPath, true, ""}, {"output", kPath, true, ""}, {"for", kTexts, false, "[]"}};
constexpr Arg kDecryptArgs[] = {{"input", kPath, true, ""}, {"output", kPath, true, ""}};
constexpr Arg kVaultListArgs[] = {{"query", kText, false, "null"}};
constexpr Arg kAddFileArgs[] = {{"path", kPath, true, ""}, {"folder", kText, false, "\"\""}, {"tags", kTexts, false, "[]"}};
// Absent members leave the entry's own value unchanged.
constexpr Arg kVaultUpdateArgs[] = {{"id", kText, true, ""},
                                    {"folder", kText, false, "null"},
                                    {"tags", kTexts, false, "null"},
                                    {"favorite", kFlag, false, "null"}};
constexpr Arg kExportArgs[] = {{"id", kText, true, ""}, {"dest", kPath, true, ""}};

constexpr auto kCommands = std::to_array<Command>({
    // Session commands: run before the client slot is locked.
    {"status", cmd_status, nullptr, {}, true},
    {"unlock", cmd_unlock, nullptr, kUnlockArgs},
    {"lock", cmd_lock, nullptr, {}, true},
    {"create_account", cmd_create_account, nullptr, kNewAccountArgs},
    {"recover", cmd_recover, nullptr, kRecoverArgs},
    {"begin_enrollment", cmd_begin_enrollment, nullptr, kNewAccountArgs},
    // Client commands: run under the client slot's lock with a loaded client.
    {"enrollment_code", nullptr, cmd_enrollment_code},
    {"complete_enrollment", nullptr, cmd_complete_enrollment},
    {"pending_enrollments", nullptr, cmd_pending_enrollments},
    {"approve_enrollment", nullptr, cmd_approve_enrollment, kApproveArgs},
    {"reject_enrollment", nullptr, cmd_reject_enrollment, kIdArgs},
    {"devices", nullptr, cmd_devices},
    {"revoke_device", nullptr, cmd_revoke_device, kRevokeArgs},
    {"add_contact", nullptr, cmd_add_contact, kUsernameArgs},
    {"accept_identity", nullptr, cmd_accept_identity, kAccountArgs},
    {"refresh_contact", nullptr, cmd_refresh_contact, kAccountArgs},
    {"safety_number", nullptr, cmd_safety_number, kAccountArgs},
    {"verify_contact", nullptr, cmd_verify_contact, kVerifyArgs},
    {"rename_contact", nullptr, cmd_rename_contact, kRenameArgs},
    {"set_default_level", nullptr, cmd_set_default_level, kDefaultLevelArgs},
    {"backup_create", nullptr, cmd_backup_create},
    {"rotate_recovery", nullptr, cmd_rotate_recovery},
    {"ack_recovery", nullptr, cmd_ack_recovery},
    {"register_push", nullptr, cmd_register_push, kPushArgs},
    {"unregister_push", nullptr, cmd_unregister_push},
    {"contacts", nullptr, cmd_contacts},
    {"conversations", nullptr, cmd_conversations},
    {"messages", nullptr, cmd_messages, kConvArgs},
    {"crypto_details", nullptr, cmd_crypto_details},
    {"security_events", nullptr, cmd_security_events},
    {"start_direct", nullptr, cmd_start_direct, kAccountArgs},
    {"open_message", nullptr, cmd_open_message, kMessageArgs},
    {"reveal_line", nullptr, cmd_reveal_line, kMessageArgs},
    {"send", nullptr, cmd_send, kSendArgs},
    {"sync", nullptr, cmd_sync},
    {"open_attachment", nullptr, cmd_open_attachment, kOpenAttachmentArgs},
    {"download_attachment", nullptr, cmd_download_attachment, kDownloadAttachmentArgs},
    {"create_group", nullptr, cmd_create_group, kCreateGroupArgs},
    {"group_info", nullptr, cmd_group_info, kIdArgs},
    {"update_group", nullptr, cmd_update_group, kUpdateGroupArgs},
    {"call_start", nullptr, cmd_call_start, kCallStartArgs},
    {"call_answer", nullptr, cmd_call_answer, kCallAnswerArgs},
    {"call_keys", nullptr, cmd_call_keys, kIdArgs},
    {"call_end", nullptr, cmd_call_end, kIdArgs},
    {"calls", nullptr, cmd_calls},
    {"ice_servers", nullptr, cmd_ice_servers},
    {"encrypt_file", nullptr, cmd_encrypt_file, kEncryptArgs},
    {"decrypt_file", nullptr, cmd_decrypt_file, kDecryptArgs},
    {"vault_list", nullptr, cmd_vault_list, kVaultListArgs},
    {"vault_add", nullptr, cmd_vault_add, kAddFileArgs},
    {"vault_update", nullptr, cmd_vault_update, kVaultUpdateArgs},
    {"vault_delete", nullptr, cmd_vault_delete, kIdArgs},
    {"vault_export", nullptr, cmd_vault_export, kExportArgs},
    {"vault_usage", nullptr, cmd_vault_usage},
    {"cloud_list", nullptr, cmd_cloud_list},
    {"cloud_upload", nullptr, cmd_cloud_upload, kAddFileArgs},
    {"cloud_download", nullptr, cmd_cloud_download, kExportArgs},
    {"cloud_delete", nullptr, cmd_cloud_delete, kIdArgs},
    {"storage_usage", nullptr, cmd_storage_usage},
});

}  // namespace

std::span<const Command> commands() noexcept { return kCommands; }

const Command* find_command(std::string_view name) noexcept {
  auto it = std::find_if(kCommands.begin(), kCommands.end(), [name](const Command& c) { return c.name == name; });
  return it == kCommands.end() ? nullptr : &*it;
}

}  // namespace ovra_bridge
