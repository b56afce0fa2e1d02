// Secret-flow check for SLH-DSA-SHAKE-256f, run under valgrind memcheck:
// SK.seed and SK.prf are poisoned, one key generation and one signature are
// computed, and only their public outputs are declassified before use.
#include <array>

#include "ovra/testing/ct_check.h"
#include "pqc/common.h"
#include "pqc/slhdsa.h"

namespace slh = pqc::slhdsa;
using ovra_testing::ct_check::expect;

int main() {
  ovra_testing::ct_check::start(pqc::ct_checking());
  std::array<std::uint8_t, 32> sk_seed{}, sk_prf{}, pk_seed{};
  for (std::size_t i = 0; i < 32; ++i) {
    sk_seed[i] = static_cast<std::uint8_t>(3 * i + 1);
    sk_prf[i] = static_cast<std::uint8_t>(5 * i + 7);
    pk_seed[i] = static_cast<std::uint8_t>(7 * i + 11);
  }
  std::array<std::uint8_t, slh::kSecretKeyBytes> sk{};
  std::array<std::uint8_t, slh::kPublicKeyBytes> pk{};
  static std::array<std::uint8_t, slh::kSignatureBytes> sig{};
  const std::uint8_t msg[] = {'c', 't', ' ', 'c', 'h', 'e', 'c', 'k'};
  const std::uint8_t ctx[] = {1, 2, 3};

  pqc::ct_poison(sk_seed.data(), sk_seed.size());
  pqc::ct_poison(sk_prf.data(), sk_prf.size());
  slh::keygen_internal(sk_seed, sk_prf, pk_seed, sk, pk);
  pqc::ct_declassify(pk.data(), pk.size());
  // The public half of the secret key (PK.seed || PK.root) is public.
  pqc::ct_declassify(sk.data() + 64, 64);

  auto r = slh::sign(sk, msg, ctx, sig);
  pqc::ct_declassify(sig.data(), sig.size());
  expect(r.has_value(), "sign");
  expect(slh::verify(pk, msg, ctx, sig).has_value(), "signature verifies");
  pqc::wipe(sk.data(), sk.size());
  return ovra_testing::ct_check::finish("ct_slhdsa");
}
