// Contact commands: the list, adding, accepting a changed identity,
// refreshing, the safety number, verification and renaming.
#include "command.h"
#include "ovra/client/contacts.h"
#include "ovra/client/verify.h"
#include "records.h"

namespace ovra_bridge {

using ovra_client::TrustState;

Reply cmd_contacts(ClientCall& call) { return contacts_json(call.client.state()); }

Reply cmd_add_contact(ClientCall& call, const UsernameArgs& args) {
  auto contact = ovra_client::add_contact(call.client, args.get<"username">());
  if (!contact) return failed(contact.error());
  return stored_contact_json(*contact);
}

Reply cmd_accept_identity(ClientCall& call, const AccountArgs& args) {
  if (auto done = ovra_client::accept_identity(call.client, args.get<"account_id">()); !done) {
    return failed(done.error());
  }
  return Json::object();
}

Reply cmd_refresh_contact(ClientCall& call, const AccountArgs& args) {
  auto outcome = ovra_client::refresh_contact(call.client, args.get<"account_id">());
  if (!outcome) return failed(outcome.error());
  return Json::object({{"state", ovra_identity::trust::to_text(outcome->first)}});
}

Reply cmd_safety_number(ClientCall& call, const AccountArgs& args) {
  auto number = ovra_client::safety_number(call.client, args.get<"account_id">());
  if (!number) return failed(number.error());
  return Json::object({{"safety_number", std::move(*number)}});
}

// A matching code for a contact whose key changed (or whose history is in
// doubt) changes nothing, so the answer is "not verified": the page must not
// show a check mark over a key nobody has verified.
Reply cmd_verify_contact(ClientCall& call, const VerifyArgs& args) {
  const std::string_view account_id = args.get<"account_id">();
  auto matched = ovra_client::verify_contact(call.client, account_id, args.get<"code">());
  if (!matched) return failed(matched.error());
  const auto& contacts = call.client.state().contacts;
  auto it = contacts.find(std::string(account_id));
  const bool verified = *matched && it != contacts.end() && it->second.state == TrustState::Verified;
  return Json::object({{"verified", verified}});
}

Reply cmd_rename_contact(ClientCall& call, const RenameArgs& args) {
  if (auto done = ovra_client::rename_contact(call.client, args.get<"account_id">(), args.get<"name">()); !done) {
    return failed(done.error());
  }
  return Json::object();
}

}  // namespace ovra_bridge
