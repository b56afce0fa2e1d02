// Device keys of a profile: the key set of a new device, keys rebuilt from
// the stored seeds, certificates, fingerprints and the default protection
// level.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ovra/client/account.h"
#include "ovra/client/client.h"
#include "ovra/client/error.h"
#include "ovra/crypto/hash.h"
#include "ovra/crypto/kem.h"
#include "ovra/crypto/sig.h"
#include "ovra/identity/cert.h"

namespace ovra_client {

// A new device's key set: suite-1 keys and the sets of suites 2 and 3.
[[nodiscard]] Result<NewDeviceKeys> new_device_secrets();

// The device's suite-1 signing key, KEM key, or both keys of a suite, from
// the stored seeds (errors as client::device_keys).
[[nodiscard]] Result<ovra_crypto::SigningKey> device_sig(const Client& c);
[[nodiscard]] Result<ovra_crypto::KemSecretKey> device_kem(const Client& c);
[[nodiscard]] Result<std::pair<ovra_crypto::SigningKey, ovra_crypto::KemSecretKey>> device_keys(const Client& c,
                                                                                 std::uint16_t suite);
// The suites this device holds keys of: 1, then the stored order.
std::vector<std::uint16_t> device_suites(const Client& c);
// The encoded public key sets of every suite above 1.
[[nodiscard]] Result<std::vector<std::uint8_t>> own_extra_keys_bytes(const Client& c);
// The account identity key, or NotManager.
[[nodiscard]] Result<ovra_crypto::SigningKey> aik(const Client& c);
// The fingerprint of the pinned own identity key; InvalidInput "identity
// not loaded" before the own log was read, "pin" for an unreadable pin.
[[nodiscard]] Result<ovra_crypto::Digest> own_aik_fp(const Client& c);
// The short fingerprint of the device's suite-1 signing key.
[[nodiscard]] Result<std::string> device_fingerprint(const Client& c);
// A certificate valid from now - 300 s for a year (client::issue_cert_at).
[[nodiscard]] Result<ovra_identity::DeviceCert> issue_cert(const ovra_crypto::SigningKey& aik,
                                                           std::string_view account_id,
                                                           std::string_view device_id, std::string_view device_name,
                                                           std::uint8_t kind, std::uint64_t serial, bool manager,
                                                           const ovra_crypto::VerifyingKey& sig_pk,
                                                           const ovra_crypto::KemPublicKey& kem_pk,
                                                           const std::vector<ovra_identity::SuiteKeys>& extra);
// Makes a suite the device holds keys of the default and saves; InvalidInput
// "this device has no {} keys" otherwise.
[[nodiscard]] Result<void> set_default_suite(Client& c, std::uint16_t suite);

namespace client {

// The public key sets of every suite above 1 that `secrets` hold, in the
// order of device_suites (errors as device_keys).
[[nodiscard]] Result<std::vector<ovra_identity::SuiteKeys>> extra_suite_keys(const Secrets& secrets);

}  // namespace client

}  // namespace ovra_client
