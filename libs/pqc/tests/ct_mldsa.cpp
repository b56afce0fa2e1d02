// Secret-flow check for ML-DSA, run under valgrind memcheck in builds with
// OVRA_CT_CHECK: the secrets (xi, the whole sk, rnd) are poisoned, so any
// branch or memory index that depends on them is reported and fails the test.
// Inside the library only what FIPS 204 makes public is declassified: rho and
// tr (public-key data), the public key, the rejection decision of each
// signing attempt and the accepted signature. Here outputs are declassified
// only to compare them with the known answers.

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "pqc/common.h"
#include "ovra/testing/ct_check.h"
#include "pqc/mldsa.h"
#include "vectors.h"

namespace {

using pqc::mldsa::Params;
using Bytes = std::vector<std::uint8_t>;
namespace mldsa = pqc::mldsa;

using ovra_testing::ct_check::expect;

std::array<std::uint8_t, 32> arr32(const Bytes& b) {
  std::array<std::uint8_t, 32> a{};
  std::memcpy(a.data(), b.data(), std::min<std::size_t>(32, b.size()));
  return a;
}

Bytes field(const nlohmann::json& row, const char* key) {
  return pqc::test::unhex(row.at(key).get<std::string>());
}

void run(Params p, const char* file) {
  const auto cases = pqc::test::load_vectors(file).at("cases");

  for (const auto& row : cases.at("keygen_internal")) {
    const std::string src = row.at("src").get<std::string>();
    auto xi = arr32(field(row, "xi"));
    Bytes pk(mldsa::pk_bytes(p)), sk(mldsa::sk_bytes(p));
    pqc::ct_poison(xi.data(), xi.size());
    const bool ok = mldsa::keygen_internal(p, xi, pk, sk).has_value();
    pqc::ct_declassify(pk.data(), pk.size());
    pqc::ct_declassify(sk.data(), sk.size());  // to compare with the known answer
    expect(ok && pqc::test::hex(pk) == row.at("pk").get<std::string>() &&
               pqc::test::hex(sk) == row.at("sk").get<std::string>(),
           "keygen " + src);
  }

  for (const auto& row : cases.at("sign_deterministic_external_pure")) {
    const std::string src = row.at("src").get<std::string>();
    Bytes sk = field(row, "sk");
    const Bytes msg = field(row, "message"), ctx = field(row, "context");
    Bytes sig(mldsa::sig_bytes(p));
    pqc::ct_poison(sk.data(), sk.size());
    const bool ok = mldsa::sign(p, sk, msg, ctx, sig).has_value();
    pqc::ct_declassify(sig.data(), sig.size());
    expect(ok && pqc::test::hex(sig) == row.at("signature").get<std::string>(), "sign " + src);
  }

  // Seed -> key -> signature, then a hedged signature with a secret rnd.
  const auto& row = cases.at("wycheproof_seed_keygen_then_deterministic_sign").at(1);
  const std::string src = row.at("src").get<std::string>();
  auto xi = arr32(field(row, "xi"));
  const Bytes msg = field(row, "message"), ctx = field(row, "context");
  Bytes pk(mldsa::pk_bytes(p)), sk(mldsa::sk_bytes(p)), sig(mldsa::sig_bytes(p));
  pqc::ct_poison(xi.data(), xi.size());
  bool ok = mldsa::keygen_internal(p, xi, pk, sk).has_value();
  pqc::ct_declassify(pk.data(), pk.size());
  ok = ok && mldsa::sign(p, sk, msg, ctx, sig).has_value();
  pqc::ct_declassify(sig.data(), sig.size());
  expect(ok && pqc::test::hex(sig) == row.at("signature").get<std::string>(), "seed sign " + src);

  std::array<std::uint8_t, 32> rnd{};
  rnd.fill(0x3C);
  pqc::ct_poison(rnd.data(), rnd.size());
  Bytes mprime{0, static_cast<std::uint8_t>(ctx.size())};
  mprime.insert(mprime.end(), ctx.begin(), ctx.end());
  mprime.insert(mprime.end(), msg.begin(), msg.end());
  ok = mldsa::sign_internal(p, sk, mprime, rnd, sig).has_value();
  pqc::ct_declassify(sig.data(), sig.size());
  expect(ok && mldsa::verify(p, pk, msg, ctx, sig).has_value(), "hedged sign " + src);

  // A key with an s1 coefficient out of range: the range check reveals only
  // its verdict.
  const std::uint8_t top = p == Params::MlDsa65 ? 0x0F : 0x07;
  sk[128] |= top;
  pqc::ct_poison(sk.data(), sk.size());
  const auto r = mldsa::sign(p, sk, msg, ctx, sig);
  expect(!r && r.error() == pqc::Error::BadKey, "out-of-range key " + src);
}

}  // namespace

int main() {
  ovra_testing::ct_check::start(pqc::ct_checking());
  run(Params::MlDsa65, "mldsa65.json");
  run(Params::MlDsa87, "mldsa87.json");
  return ovra_testing::ct_check::finish("ct_mldsa");
}
