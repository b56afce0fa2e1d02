// Device and enrollment commands, push registration and the backup: each
// calls one client operation and writes its answer as the page reads it.
#include "command.h"
#include "ovra/client/devices.h"
#include "ovra/client/enrollment.h"
#include "ovra/client/push.h"
#include "ovra/client/vaults/devices.h"
#include "records.h"

namespace ovra_bridge {

Reply cmd_enrollment_code(ClientCall& call) {
  auto code = ovra_client::enrollment_code(call.client);
  if (!code) return failed(code.error());
  return Json::object({{"code", Json::or_null(*code)}});
}

// The account record is built after the operation, from the client as it
// then stands.
Reply cmd_complete_enrollment(ClientCall& call) {
  auto done = ovra_client::complete_enrollment(call.client);
  if (!done) return failed(done.error());
  return Json::object({{"account", account_json(call.client)}, {"done", *done}});
}

Reply cmd_pending_enrollments(ClientCall& call) {
  auto list = ovra_client::pending_enrollments(call.client);
  if (!list) return failed(list.error());
  Json::Array out;
  for (const ovra_client::PendingCode& p : *list) out.push_back(pending_enrollment_json(p.request, p.code));
  return out;
}

// Only the JSON value true makes the new device a manager.
Reply cmd_approve_enrollment(ClientCall& call, const ApproveArgs& args) {
  const bool manager = args.get<"manager">();
  if (auto done = ovra_client::approve_enrollment(call.client, args.get<"id">(), manager); !done) {
    return failed(done.error());
  }
  return Json::object();
}

Reply cmd_devices(ClientCall& call) {
  auto list = ovra_client::devices(call.client);
  if (!list) return failed(list.error());
  Json::Array out;
  for (const ovra_client::DeviceInfo& d : *list) out.push_back(device_json(d));
  return out;
}

// The reason word is passed on as read.
Reply cmd_revoke_device(ClientCall& call, const RevokeArgs& args) {
  auto count = ovra_client::revoke_device(call.client, args.get<"id">(), args.get<"reason">());
  if (!count) return failed(count.error());
  return Json::object({{"rewrapped", *count}});
}

Reply cmd_register_push(ClientCall& call, const PushArgs& args) {
  auto enabled = ovra_client::register_push(call.client, args.get<"provider">(), args.get<"token">(),
                                            args.get<"voip_token">(), args.get<"sandbox">());
  if (!enabled) return failed(enabled.error());
  return Json::object({{"push_enabled", *enabled}});
}

Reply cmd_unregister_push(ClientCall& call) {
  if (auto done = ovra_client::unregister_push(call.client); !done) return failed(done.error());
  return Json::object();
}

}  // namespace ovra_bridge
