// Local and cloud vault commands and the backup.
#include "command.h"
#include "ovra/client/vaults/backup.h"
#include "ovra/client/vaults/cloud_vault.h"
#include "ovra/client/vaults/local_vault.h"
#include "records.h"

namespace ovra_bridge {

namespace {

// Keeps the order given. No items make an empty list rather than null, so "tags" in a cloud item
// is a list even when the item has none.
Json strings(const std::vector<std::string>& items) {
  Json::Array out;
  for (const std::string& s : items) out.emplace_back(s);
  return out;
}

Json cloud_item_json(const ovra_client::CloudItem& item) {
  // The keys stand in ascending order, the same order in which the storage usage answer below is
  // passed on.
  return Json::object({
      {"folder", item.folder},
      {"id", item.id},
      {"name", item.name},
      {"size", item.size},
      {"stored_size", item.stored_size},
      {"tags", strings(item.tags)},
      {"updated_at", item.updated_at},
  });
}

}  // namespace

Reply cmd_vault_list(ClientCall& call, const VaultListArgs& args) {
  Json::Array out;
  // The local list comes back without an error to check, unlike the cloud list, so this handler
  // has no refusal of its own: no match simply gives [].
  for (const ovra_client::VaultItem& item : ovra_client::vault_list(call.client, args.get<"query">())) {
    out.push_back(vault_item_json(item));
  }
  return out;
}

// Takes the same arguments as the cloud upload but answers with the whole new item, where the
// upload gives back only an id.
Reply cmd_vault_add(ClientCall& call, const AddFileArgs& args) {
  auto item = ovra_client::vault_add(call.client, args.get<"path">(), args.get<"folder">(), args.get<"tags">());
  if (!item) return failed(item.error());
  return vault_item_json(*item);
}

// Only what is given changes: "folder" when it is a text, "tags" whenever
// the member is there at all (a value that is no list clears them),
// "favorite" when it is a boolean.
Reply cmd_vault_update(ClientCall& call, const VaultUpdateArgs& args) {
  auto item = ovra_client::vault_update(call.client, args.get<"id">(), args.get<"folder">(), args.get<"tags">(),
                                        args.get<"favorite">());
  if (!item) return failed(item.error());
  return vault_item_json(*item);
}

Reply cmd_vault_delete(ClientCall& call, const IdArgs& args) {
  if (auto done = ovra_client::vault_delete(call.client, args.get<"id">()); !done) return failed(done.error());
  return Json::object();
}

Reply cmd_vault_export(ClientCall& call, const ExportArgs& args) {
  auto bytes = ovra_client::vault_export(call.client, args.get<"id">(), args.get<"dest">());
  // The test asks whether the call failed, not what it holds: a result of 0 is still a success and
  // is answered as {"bytes":0}.
  if (!bytes) return failed(bytes.error());
  return Json::object({{"bytes", *bytes}});
}

Reply cmd_vault_usage(ClientCall& call) { return Json::object({{"bytes", ovra_client::vault_usage(call.client)}}); }

Reply cmd_cloud_list(ClientCall& call) {
  auto items = ovra_client::cloud_list(call.client);
  // The failure has to be handled before the loop, because reading the list out of a failed result
  // is undefined. An error therefore never shows up as an empty list.
  if (!items) return failed(items.error());
  Json::Array out;
  for (const ovra_client::CloudItem& item : *items) out.push_back(cloud_item_json(item));
  return out;
}

Reply cmd_cloud_upload(ClientCall& call, const AddFileArgs& args) {
  auto id = ovra_client::cloud_upload(call.client, args.get<"path">(), args.get<"folder">(), args.get<"tags">());
  if (!id) return failed(id.error());
  // The id is moved out of the local result, which must not be read after this.
  return Json::object({{"id", std::move(*id)}});
}

Reply cmd_cloud_download(ClientCall& call, const ExportArgs& args) {
  auto bytes = ovra_client::cloud_download(call.client, args.get<"id">(), args.get<"dest">());
  if (!bytes) return failed(bytes.error());
  return Json::object({{"bytes", *bytes}});
}

Reply cmd_cloud_delete(ClientCall& call, const IdArgs& args) {
  // Success carries no data, so the answer is an empty object; a failed delete answers with the
  // client's error instead.
  if (auto done = ovra_client::cloud_delete(call.client, args.get<"id">()); !done) return failed(done.error());
  return Json::object();
}

// The server's answer, passed on as it came (keys in ascending order).
Reply cmd_storage_usage(ClientCall& call) {
  auto usage = ovra_client::storage_usage(call.client);
  if (!usage) return failed(usage.error());
  return Json::from_tree(*usage);
}

// Declares no arguments, so the runner in the command table calls it with the client alone and
// never reads the JSON object.
Reply cmd_backup_create(ClientCall& call) {
  auto id = ovra_client::backup_create(call.client);
  if (!id) return failed(id.error());
  return Json::object({{"id", std::move(*id)}});
}

}  // namespace ovra_bridge
