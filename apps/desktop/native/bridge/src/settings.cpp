// Settings, recovery, the records of this device, the rejection of an
// enrollment request and the call connection settings.
#include "command.h"
#include "ovra/client/enrollment.h"
#include "ovra/client/keys.h"
#include "ovra/client/messaging/calls.h"
#include "ovra/client/recovery_setup.h"
#include "records.h"
#include "ovra/crypto/suite.h"

namespace ovra_bridge {

Reply cmd_set_default_level(ClientCall& call, const DefaultLevelArgs& args) {
  const ovra_crypto::SuiteId suite(args.get<"level">());
  if (auto done = ovra_client::set_default_suite(call.client, suite.value()); !done) return failed(done.error());
  return Json::object({{"level", suite.level()}});
}

// When the new backup key could not be saved the command fails with the
// save's sentence and the code is not given out: the person must not take
// for a working recovery set-up one that this device does not hold on disk.
// The acknowledgement stays false, so the reminder to make a new code stays.
Reply cmd_rotate_recovery(ClientCall& call) {
  auto setup = ovra_client::setup_recovery(call.client);
  if (!setup) return failed(setup.error());
  if (setup->save_error) return failed(*setup->save_error);
  return Json::object({{"recovery_code", setup->code}});
}

Reply cmd_ack_recovery(ClientCall& call) {
  if (auto done = ovra_client::acknowledge_recovery(call.client); !done) return failed(done.error());
  return Json::object();
}

Reply cmd_crypto_details(ClientCall& call) {
  const auto suites = ovra_client::device_suites(call.client);
  return crypto_details_json(call.client.state().default_suite, suites);
}

Reply cmd_security_events(ClientCall& call) { return security_events_json(call.client.state()); }

// Posted with the token the client holds, without signing in first; the
// answer is not read.
Reply cmd_reject_enrollment(ClientCall& call, const IdArgs& args) {
  if (auto done = ovra_client::reject_enrollment(call.client, args.get<"id">()); !done) return failed(done.error());
  return Json::object();
}

// The server's answer, passed on as it came (its object keys in ascending
// order); no sign-in first.
Reply cmd_ice_servers(ClientCall& call) {
  auto answer = ovra_client::ice_servers(call.client);
  if (!answer) return failed(answer.error());
  return Json::from_tree(answer->settings);
}

}  // namespace ovra_bridge
