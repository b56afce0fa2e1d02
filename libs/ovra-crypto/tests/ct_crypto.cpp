// Secret-flow check of the crypto layer, run under valgrind memcheck in
// builds with OVRA_CT_CHECK: keys, seeds and plaintexts are poisoned, so
// any branch or memory index that depends on them is reported and fails
// the test. Outputs are declassified only to compare them.
#include <array>
#include <string>
#include <vector>

#include "ovra/crypto/aead.h"
#include "ovra/crypto/ct.h"
#include "ovra/crypto/hash.h"
#include "ovra/crypto/kdf.h"
#include "ovra/crypto/kem.h"
#include "ovra/crypto/sig.h"
#include "ovra/testing/ct_check.h"

namespace {

using namespace ovra_crypto;

using ovra_testing::ct_check::expect;

template <class T>
void poison(const T& v) {
  ct::poison(v.data(), v.size());
}
template <class T>
void declassify(const T& v) {
  ct::declassify(v.data(), v.size());
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t salt) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 29 + salt);
  return v;
}

void compare() {
  Digest a{}, b{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = b[i] = static_cast<std::uint8_t>(i);
  poison(a);
  poison(b);
  expect(ct::equal(a, b), "equal digests");
  b[47] ^= 1;
  expect(!ct::equal(a, b), "digests differing in the last byte");
}

void derive_and_seal() {
  const auto ikm = pattern(48, 1);
  poison(ikm);
  auto key = kdf::derive_key(ikm, "ovra/v1/ct-check", {});
  expect(key.has_value(), "derive_key");
  if (!key) return;
  const auto plaintext = pattern(100, 2);
  poison(plaintext);
  const aead::Nonce nonce{};
  auto sealed = aead::seal(*key, nonce, {}, plaintext);
  expect(sealed.has_value(), "seal");
}

void signing() {
  auto seed = pattern(sig::seed_bytes(SuiteId(1)), 3);
  poison(seed);
  auto key = SigningKey::from_seed_bytes(1, seed);
  expect(key.has_value(), "signing key from seed");
  if (!key) return;
  const auto message = pattern(64, 4);
  auto signature = key->sign("ovra-ct-check-v1", message);
  expect(signature.has_value(), "sign");
}

}  // namespace

int main() {
  ovra_testing::ct_check::start(ct::checking());
  compare();
  derive_and_seal();
  signing();
  return ovra_testing::ct_check::finish("ct_crypto");
}
