// The contacts that the client's records tests write from fixed values: bob,
// verified, and a placeholder contact whose credentials changed. Frozen
// vectors hold them, so every field stays as it is.
#pragma once

#include "ovra/client/records.h"

namespace ovra_testing {

// Bob, verified, with one added device.
inline ovra_client::Contact sample_bob() {
  ovra_client::Contact bob;
  bob.account_id = "22222222-2222-4222-8222-222222222222";
  bob.username = "bob";
  bob.display_name = "Bobby";
  bob.pin = ovra_client::Pin{std::string(96, 'c'), 2, std::string(96, 'd'), false};
  bob.state = ovra_client::TrustState::Verified;
  bob.events.emplace_back(1'700'000'100,
                          ovra_client::TrustEvent{ovra_client::TrustEvent::DeviceAdded{"dev-2", "Phone"}});
  bob.added_at = 1'700'000'000;
  return bob;
}

// A contact known by account id alone, whose credentials changed.
inline ovra_client::Contact sample_stranger() {
  ovra_client::Contact c;
  c.account_id = "44444444-4444-4444-8444-444444444444";
  c.username = "unknown-44444444";
  c.state = ovra_client::TrustState::CredentialChanged;
  c.added_at = 5;
  return c;
}

}  // namespace ovra_testing
