// Secret-flow check for HQC-5, run under valgrind memcheck in builds with
// OVRA_CT_CHECK: the secrets (seed_kem, the message m, the whole secret key)
// are poisoned, so any branch or memory index that depends on them, or on
// what is derived from them (x, y, r1, r2, e, theta, the decoded message),
// is reported and fails the test. Outputs are declassified only to compare
// them with the known answers. Both multipliers (PCLMULQDQ where present,
// and the portable one) are exercised.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "hqc_internal.h"
#include "ovra/testing/ct_check.h"
#include "pqc/common.h"
#include "pqc/hqc.h"
#include "vectors.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace hqc = pqc::hqc;

using ovra_testing::ct_check::expect;

Bytes field(const nlohmann::json& row, const char* key) { return pqc::test::unhex(row.at(key).get<std::string>()); }

void run(const nlohmann::json& row, const std::string& mode) {
  const std::string src = row.at("src").get<std::string>() + " (" + mode + ")";

  // Key generation from a poisoned seed_kem.
  {
    std::array<std::uint8_t, hqc::kSeedBytes> seed{};
    const Bytes s = field(row, "seed_kem");
    std::memcpy(seed.data(), s.data(), seed.size());
    std::array<std::uint8_t, hqc::kPublicKeyBytes> pk{};
    std::array<std::uint8_t, hqc::kSecretKeyBytes> sk{};
    pqc::ct_poison(seed.data(), seed.size());
    hqc::keygen(seed, pk, sk);
    pqc::ct_declassify(pk.data(), pk.size());
    pqc::ct_declassify(sk.data(), sk.size());  // to compare with the known answer
    expect(pqc::test::hex(pk) == row.at("pk").get<std::string>() &&
               pqc::test::hex(sk) == row.at("sk").get<std::string>(),
           "keygen " + src);
  }

  // Encapsulation with a poisoned m (the salt is public).
  {
    const Bytes pk = field(row, "pk");
    const Bytes mb = field(row, "m");
    const Bytes saltb = field(row, "salt");
    std::array<std::uint8_t, 32> m{};
    std::array<std::uint8_t, 16> salt{};
    std::memcpy(m.data(), mb.data(), m.size());
    std::memcpy(salt.data(), saltb.data(), salt.size());
    std::array<std::uint8_t, hqc::kCiphertextBytes> ct{};
    std::array<std::uint8_t, hqc::kSharedSecretBytes> ss{};
    pqc::ct_poison(m.data(), m.size());
    const bool ok = hqc::encaps_internal(pk, m, salt, ct, ss).has_value();
    pqc::ct_declassify(ct.data(), ct.size());
    pqc::ct_declassify(ss.data(), ss.size());
    expect(ok && pqc::test::hex(ct) == row.at("ct").get<std::string>() &&
               pqc::test::hex(ss) == row.at("ss").get<std::string>(),
           "encaps " + src);
  }

  // Decapsulation of the valid ciphertext and of a tampered one (first
  // bit of u flipped): the same code path must run for both.
  for (const bool tamper : {false, true}) {
    Bytes sk = field(row, "sk");
    Bytes ct = field(row, "ct");
    if (tamper) ct[0] ^= 1;
    std::array<std::uint8_t, hqc::kSharedSecretBytes> ss{};
    pqc::ct_poison(sk.data(), sk.size());
    const bool ok = hqc::decaps(sk, ct, ss).has_value();
    pqc::ct_declassify(ss.data(), ss.size());
    const char* want = tamper ? "ss_if_ct_byte0_bit0_flipped" : "ss";
    expect(ok && pqc::test::hex(ss) == row.at(want).get<std::string>(),
           std::string(tamper ? "decaps (tampered) " : "decaps ") + src);
  }
}

}  // namespace

int main() {
  ovra_testing::ct_check::start(pqc::ct_checking());
  const auto cases = pqc::test::load_vectors("hqc256.json").at("cases");
  const auto& row = cases.at(0);
  run(row, pqc::hqc::detail::using_clmul() ? "pclmul" : "portable");
  if (pqc::hqc::detail::using_clmul()) {
    pqc::hqc::detail::force_portable(true);
    run(row, "portable");
    pqc::hqc::detail::force_portable(false);
  }
  return ovra_testing::ct_check::finish("ct_hqc");
}
