// File commands: sealing a file for accounts and opening a sealed one. The
// page names both files by absolute paths.
#include "command.h"
#include "ovra/client/messaging/files.h"

namespace ovra_bridge {

Reply cmd_encrypt_file(ClientCall& call, const EncryptArgs& args) {
  auto sealed = ovra_client::encrypt_file(call.client, args.get<"input">(), args.get<"output">(), args.get<"for">());
  if (!sealed) return failed(sealed.error());
  return Json::object({{"ciphertext_len", sealed->envelope_len}, {"plaintext_len", sealed->plaintext_len}});
}

Reply cmd_decrypt_file(ClientCall& call, const DecryptArgs& args) {
  auto opened = ovra_client::decrypt_file(call.client, args.get<"input">(), args.get<"output">());
  if (!opened) return failed(opened.error());
  return Json::object(
      {{"filename", Json::or_null(opened->name)}, {"signed_by", opened->signed_by}, {"size", Json::or_null(opened->size)}});
}

}  // namespace ovra_bridge
