// The command table and what a handler gets. Handlers receive their declared
// arguments already read (declared.h), call the client operations and build
// their result; they do no cryptography of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "declared.h"
#include "ovra/bridge/args.h"
#include "ovra/bridge/core.h"
#include "ovra/bridge/json_out.h"
#include "ovra/bridge/sentence.h"
#include "ovra/client/client.h"
#include "ovra/json/value.h"

namespace ovra_bridge {

// A command's outcome: its result, or the sentence for the user.
using Reply = std::expected<Json, Refusal>;

// The client slot: one lock over the loaded client (empty when none).
struct Core::Slot {
  std::mutex mutex;
  std::unique_ptr<ovra_client::Client> client;
  // Whether `client` is set; written only under `mutex`, read without it by
  // names that are not commands, which never wait behind a running command.
  std::atomic<bool> loaded{false};
  // Raised under `mutex` whenever a loaded client may have written the
  // profile: at the end of each client command and when a client leaves the
  // slot (also when its files are removed). "unlock" reads the profile
  // without the lock and compares this count across its reading to know
  // whether what it read may be older than the files.
  std::atomic<std::uint64_t> writes{0};
};

// A client command runs with the slot locked and a client loaded.
struct ClientCall {
  ovra_client::Client& client;
  const Core& core;
};

// What the dispatcher runs for a row: the table's runner reads the handler's
// declared arguments from the object and calls the handler with them.
using SessionHandler = Reply (*)(Core& core, const ovra_json::Value& args);
using ClientHandler = Reply (*)(ClientCall& call, const ovra_json::Value& args);

// One row of the table: a session command has `session` set and runs before
// the slot is locked; a client command has `client` set. `args` are the rows
// of the handler's declaration (below), which the dispatcher holds each call
// to. A command without arguments ("status", "lock") takes whatever it is
// given: no key is refused where no argument guards a protection.
struct Command {
  std::string_view name;
  SessionHandler session = nullptr;
  ClientHandler client = nullptr;
  std::span<const Arg> args = {};
};

// The one table of commands, and the row of a name (exact,
// case-sensitive), or nullptr.
std::span<const Command> commands() noexcept;
const Command* find_command(std::string_view name) noexcept;

// A failed client operation as the command's failure.
inline std::unexpected<Refusal> failed(const ovra_client::ClientError& e) { return std::unexpected(err(e)); }
inline std::unexpected<Refusal> refused(std::string_view sentence) { return std::unexpected(Refusal(sentence)); }

// ----- the declared arguments ------------------------------------------------
// Each in the order its handler needs them (so the first missing one names
// the refusal). Commands that take none have no declaration. The rules of a
// message and the levels guard a protection: a value of another kind for
// them is refused, never read as "off" or the default, and so is a key that
// a command with such an argument does not take; the other commands ignore
// keys they do not take.
using IdArgs = Arguments<RequiredText<"id">>;
using UnlockArgs = Arguments<RequiredSecret<"passphrase">>;
using NewAccountArgs = Arguments<RequiredSecret<"passphrase">, RequiredText<"server">, RequiredText<"username">,
                                 RequiredSecret<"password">, RequiredText<"device_name">>;
using RecoverArgs = Arguments<RequiredSecret<"passphrase">, RequiredText<"server">, RequiredText<"username">,
                              RequiredSecret<"recovery_code">, RequiredText<"device_name">,
                              FlagOr<"revoke_others", true>>;
using ApproveArgs = Arguments<RequiredText<"id">, FlagOr<"manager", false>>;
using RevokeArgs = Arguments<RequiredText<"id">, TextOr<"reason", "lost">>;
using UsernameArgs = Arguments<RequiredText<"username">>;
using AccountArgs = Arguments<RequiredText<"account_id">>;
using VerifyArgs = Arguments<RequiredText<"account_id">, RequiredText<"code">>;
using RenameArgs = Arguments<RequiredText<"account_id">, TextOr<"name", "">>;
using DefaultLevelArgs = Arguments<RequiredLevel<"level">>;
using PushArgs = Arguments<RequiredText<"provider">, RequiredText<"token">, OptionalText<"voip_token">,
                           FlagOr<"sandbox", false>>;
// "messages" purges before it refuses a missing conversation.
using MessagesArgs = Arguments<Later<RequiredText<"conv">>>;
using MessageArgs = Arguments<RequiredText<"conv">, RequiredText<"id">>;
using SendArgs = Arguments<PathList<"files">, TextList<"to">, OptionalText<"text">, OptionalLevel<"level">,
                           FlagOr<"read_once", false, Guard::Yes>, OptionalWhole<"expire_in", Guard::Yes>,
                           OptionalCount<"expire_after_read", Guard::Yes>, FlagOr<"no_forward", false, Guard::Yes>,
                           FlagOr<"no_copy", false, Guard::Yes>, FlagOr<"screen_protect", false, Guard::Yes>,
                           FlagOr<"plenked", false, Guard::Yes>, OptionalText<"conv">>;
using OpenAttachmentArgs = Arguments<RequiredText<"conv">, RequiredText<"msg_id">, CountOr<"index", 0>>;
// A message that is not there is refused before a missing destination.
using DownloadAttachmentArgs =
    Arguments<RequiredText<"conv">, RequiredText<"msg_id">, CountOr<"index", 0>, Later<RequiredPath<"dest">>>;
// Only the exact word "channel" makes a channel.
using CreateGroupArgs =
    Arguments<TextOr<"kind", "group">, OptionalLevel<"level">, RequiredText<"name">, TextList<"members">>;
using UpdateGroupArgs = Arguments<RequiredText<"id">, TextList<"add">, TextList<"remove">>;
using CallStartArgs =
    Arguments<OptionalLevel<"level">, RequiredText<"peer">, FlagOr<"video", false>, RequiredText<"sdp">>;
using CallAnswerArgs = Arguments<RequiredText<"id">, RequiredText<"sdp">>;
using EncryptArgs = Arguments<RequiredPath<"input">, RequiredPath<"output">, TextList<"for">>;
using DecryptArgs = Arguments<RequiredPath<"input">, RequiredPath<"output">>;
using VaultListArgs = Arguments<OptionalText<"query">>;
using AddFileArgs = Arguments<RequiredPath<"path">, TextOr<"folder", "">, TextList<"tags">>;
// Absent members leave the entry's own value unchanged.
using VaultUpdateArgs =
    Arguments<RequiredText<"id">, OptionalText<"folder">, OptionalTextList<"tags">, OptionalFlag<"favorite">>;
using ExportArgs = Arguments<RequiredText<"id">, RequiredPath<"dest">>;

// ----- handlers, by the file that holds them ---------------------------------
// session.cpp
Reply cmd_status(Core& core);
Reply cmd_unlock(Core& core, const UnlockArgs& args);
Reply cmd_lock(Core& core);
Reply cmd_create_account(Core& core, const NewAccountArgs& args);
Reply cmd_recover(Core& core, const RecoverArgs& args);
// contacts.cpp
Reply cmd_contacts(ClientCall& call);
Reply cmd_add_contact(ClientCall& call, const UsernameArgs& args);
Reply cmd_accept_identity(ClientCall& call, const AccountArgs& args);
Reply cmd_refresh_contact(ClientCall& call, const AccountArgs& args);
Reply cmd_safety_number(ClientCall& call, const AccountArgs& args);
Reply cmd_verify_contact(ClientCall& call, const VerifyArgs& args);
Reply cmd_rename_contact(ClientCall& call, const RenameArgs& args);
// settings.cpp
Reply cmd_set_default_level(ClientCall& call, const DefaultLevelArgs& args);
Reply cmd_rotate_recovery(ClientCall& call);
Reply cmd_ack_recovery(ClientCall& call);
Reply cmd_crypto_details(ClientCall& call);
Reply cmd_security_events(ClientCall& call);
Reply cmd_reject_enrollment(ClientCall& call, const IdArgs& args);
Reply cmd_ice_servers(ClientCall& call);

// devices.cpp
Reply cmd_begin_enrollment(Core& core, const NewAccountArgs& args);
Reply cmd_enrollment_code(ClientCall& call);
Reply cmd_complete_enrollment(ClientCall& call);
Reply cmd_pending_enrollments(ClientCall& call);
Reply cmd_approve_enrollment(ClientCall& call, const ApproveArgs& args);
Reply cmd_devices(ClientCall& call);
Reply cmd_revoke_device(ClientCall& call, const RevokeArgs& args);
Reply cmd_register_push(ClientCall& call, const PushArgs& args);
Reply cmd_unregister_push(ClientCall& call);
// files.cpp
Reply cmd_encrypt_file(ClientCall& call, const EncryptArgs& args);
Reply cmd_decrypt_file(ClientCall& call, const DecryptArgs& args);
// send.cpp
Reply cmd_send(ClientCall& call, const SendArgs& args);
Reply cmd_open_attachment(ClientCall& call, const OpenAttachmentArgs& args);
Reply cmd_download_attachment(ClientCall& call, const DownloadAttachmentArgs& args);
// vaults.cpp
Reply cmd_vault_list(ClientCall& call, const VaultListArgs& args);
Reply cmd_vault_add(ClientCall& call, const AddFileArgs& args);
Reply cmd_vault_update(ClientCall& call, const VaultUpdateArgs& args);
Reply cmd_vault_delete(ClientCall& call, const IdArgs& args);
Reply cmd_vault_export(ClientCall& call, const ExportArgs& args);
Reply cmd_vault_usage(ClientCall& call);
Reply cmd_cloud_list(ClientCall& call);
Reply cmd_cloud_upload(ClientCall& call, const AddFileArgs& args);
Reply cmd_cloud_download(ClientCall& call, const ExportArgs& args);
Reply cmd_cloud_delete(ClientCall& call, const IdArgs& args);
Reply cmd_storage_usage(ClientCall& call);
Reply cmd_backup_create(ClientCall& call);
// messaging.cpp
Reply cmd_conversations(ClientCall& call);
Reply cmd_messages(ClientCall& call, const MessagesArgs& args);
Reply cmd_start_direct(ClientCall& call, const AccountArgs& args);
Reply cmd_open_message(ClientCall& call, const MessageArgs& args);
Reply cmd_reveal_line(ClientCall& call, const MessageArgs& args);
Reply cmd_sync(ClientCall& call);
Reply cmd_create_group(ClientCall& call, const CreateGroupArgs& args);
Reply cmd_group_info(ClientCall& call, const IdArgs& args);
Reply cmd_update_group(ClientCall& call, const UpdateGroupArgs& args);
// calls.cpp
Reply cmd_call_start(ClientCall& call, const CallStartArgs& args);
Reply cmd_call_answer(ClientCall& call, const CallAnswerArgs& args);
Reply cmd_call_keys(ClientCall& call, const IdArgs& args);
Reply cmd_call_end(ClientCall& call, const IdArgs& args);
Reply cmd_calls(ClientCall& call);

// "unlock" in its two halves, which cmd_unlock runs one after the other
// (and the tests with other commands between them). read_profile opens the
// profile with the passphrase without the lock, the key derivation being
// slow, having noted the slot's count of writes; what it read may then be
// older than what the loaded client holds or what was saved meanwhile.
// settle_unlock decides under one hold of the lock, with no second key
// derivation there:
// - a loaded client of the same key store stays loaded: it holds all that
//   the commands stored, also what a failed save kept in memory only, and
//   the passphrase has just opened its key store; the reply is its record;
// - else, when the count is unchanged, nothing could write the profile
//   while it was read, and the client read takes the slot;
// - else the files are read again with the master key the passphrase
//   opened (Client::reread) and that client takes the slot; a failure
//   there fails the command and leaves the slot as it was.
// Only when the key store itself was replaced meanwhile does it read the
// profile again with the passphrase, outside the lock, and decide anew.
struct ProfileRead {
  std::unique_ptr<ovra_client::Client> client;
  std::uint64_t writes = 0;  // the slot's count before the files were read
};
ovra_client::Result<ProfileRead> read_profile(Core& core, const ovra_client::Protector& protector);
Reply settle_unlock(Core& core, const ovra_client::Protector& protector, ProfileRead read);

// Closes the protected views of a client leaving the slot (deleting their
// plaintext files; a failure is ignored) and, when another client takes its
// place, drops the deleted views from the successor's list too. Called with
// the slot locked.
void retire(ovra_client::Client& old, ovra_client::Client* successor);

// Puts a new client in the slot under one hold, closing the protected views
// of the one that was there; the old client itself is released after the
// lock.
void install(Core& core, std::unique_ptr<ovra_client::Client> client);
// The same with the slot already locked by the caller: returns the client
// that was there (views closed), for the caller to release after the lock.
std::unique_ptr<ovra_client::Client> swap_in(Core& core, std::unique_ptr<ovra_client::Client> client);

}  // namespace ovra_bridge
