// Secret-flow check of FrodoKEM-1344-SHAKE under valgrind memcheck: the
// key-generation randomness (s, seedSE, z), the message u and the secret
// parts of sk (s, S^T) are poisoned, so that any branch or memory index
// derived from them (S, E, S', E', E'', mu', seedSE', k') is reported.
// Outputs are declassified only to check them against the known answers.
#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "ovra/testing/ct_check.h"
#include "pqc/common.h"
#include "pqc/frodokem.h"
#include "vectors.h"

namespace {

namespace frodo = pqc::frodo;

using ovra_testing::ct_check::expect;

template <class A, class B>
bool same(const A& a, const B& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

void run() {
  const auto j = pqc::test::load_vectors("frodokem1344shake.json");
  const auto& c = j.at("cases").at(0);
  const auto keygen_rnd = pqc::test::unhex(c.at("keygen_randomness").get<std::string>());
  const auto encaps_rnd = pqc::test::unhex(c.at("encaps_randomness").get<std::string>());
  const auto want_pk = pqc::test::unhex(c.at("pk").get<std::string>());
  const auto want_sk = pqc::test::unhex(c.at("sk").get<std::string>());
  const auto want_ct = pqc::test::unhex(c.at("ct").get<std::string>());
  const auto want_ss = pqc::test::unhex(c.at("ss").get<std::string>());
  const auto want_rej = pqc::test::unhex(c.at("ss_if_ct_byte0_bit0_flipped").get<std::string>());

  // Key generation: s || seedSE || z all secret.
  std::array<std::uint8_t, frodo::kKeygenRandomBytes> rnd{};
  std::copy(keygen_rnd.begin(), keygen_rnd.end(), rnd.begin());
  std::vector<std::uint8_t> pk(frodo::kPublicKeyBytes), sk(frodo::kSecretKeyBytes);
  pqc::ct_poison(rnd.data(), rnd.size());
  frodo::keygen_internal(rnd, std::span<std::uint8_t, frodo::kPublicKeyBytes>(pk),
                         std::span<std::uint8_t, frodo::kSecretKeyBytes>(sk));
  pqc::ct_declassify(pk.data(), pk.size());
  pqc::ct_declassify(sk.data(), sk.size());
  expect(same(pk, want_pk), "keygen pk");
  expect(same(sk, want_sk), "keygen sk");

  // Encapsulation: u secret, the salt public.
  std::array<std::uint8_t, frodo::kEncapsRandomBytes> us{};
  std::copy(encaps_rnd.begin(), encaps_rnd.end(), us.begin());
  pqc::ct_poison(us.data(), 32);
  std::vector<std::uint8_t> ct(frodo::kCiphertextBytes);
  std::array<std::uint8_t, frodo::kSharedSecretBytes> ss{};
  const bool enc_ok =
      frodo::encaps_internal(pk, us, std::span<std::uint8_t, frodo::kCiphertextBytes>(ct), ss).has_value();
  pqc::ct_declassify(ct.data(), ct.size());
  pqc::ct_declassify(ss.data(), ss.size());
  expect(enc_ok && same(ct, want_ct), "encaps ct");
  expect(same(ss, want_ss), "encaps ss");

  // Decapsulation: s and S^T of sk secret (pk and pkh inside sk are public).
  const std::size_t st_offset = 32 + frodo::kPublicKeyBytes;
  auto poison_sk = [&] {
    pqc::ct_poison(sk.data(), 32);
    pqc::ct_poison(sk.data() + st_offset, 2 * 1344 * 8);
  };
  poison_sk();
  ss.fill(0);
  const bool dec_ok = frodo::decaps(sk, ct, ss).has_value();
  pqc::ct_declassify(ss.data(), ss.size());
  expect(dec_ok && same(ss, want_ss), "decaps valid ct");

  // Tampered ciphertext: implicit rejection.
  static std::array<std::uint8_t, frodo::kCiphertextBytes> bad{};
  std::copy(ct.begin(), ct.end(), bad.begin());
  bad[0] ^= 1;
  poison_sk();
  ss.fill(0);
  const bool rej_ok = frodo::decaps(sk, bad, ss).has_value();
  pqc::ct_declassify(ss.data(), ss.size());
  expect(rej_ok && same(ss, want_rej), "decaps tampered ct");
}

}  // namespace

int main() {
  ovra_testing::ct_check::start(pqc::ct_checking());
  try {
    run();
  } catch (const std::exception& e) {
    std::printf("error: %s\n", e.what());
    return 2;
  }
  return ovra_testing::ct_check::finish("ct_frodokem");
}
