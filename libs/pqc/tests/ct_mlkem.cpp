// Secret-flow check for ML-KEM, run under valgrind memcheck in builds with
// OVRA_CT_CHECK: the secrets (d, z, m, the whole dk) are poisoned, so any
// branch or memory index that depends on them is reported and fails the test.
// Outputs are declassified only to compare them with the known answers.

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "pqc/common.h"
#include "ovra/testing/ct_check.h"
#include "pqc/mlkem.h"
#include "vectors.h"

namespace {

using pqc::mlkem::Params;
using Bytes = std::vector<std::uint8_t>;
namespace mlkem = pqc::mlkem;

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
    auto d = arr32(field(row, "d"));
    auto z = arr32(field(row, "z"));
    Bytes ek(mlkem::ek_bytes(p)), dk(mlkem::dk_bytes(p));
    pqc::ct_poison(d.data(), d.size());
    pqc::ct_poison(z.data(), z.size());
    const bool ok = mlkem::keygen_internal(p, d, z, ek, dk).has_value();
    pqc::ct_declassify(ek.data(), ek.size());
    pqc::ct_declassify(dk.data(), dk.size());  // to compare with the known answer
    expect(ok && pqc::test::hex(ek) == row.at("ek").get<std::string>() &&
               pqc::test::hex(dk) == row.at("dk").get<std::string>(),
           "keygen " + src);

    // The same key kept as generated, then a decapsulation with it of a
    // ciphertext to it (made from a secret m) and of a tampered one.
    mlkem::GeneratedDecapsKey gdk;
    const bool made = mlkem::keygen_internal(p, d, z, ek, gdk).has_value();
    pqc::ct_declassify(ek.data(), ek.size());
    std::array<std::uint8_t, 32> m{}, ss{}, ss2{};
    m.fill(0x5A);
    pqc::ct_poison(m.data(), m.size());
    Bytes ct(mlkem::ct_bytes(p));
    bool same = made && mlkem::encaps_internal(p, ek, m, ct, ss).has_value();
    pqc::ct_declassify(ct.data(), ct.size());
    same = same && mlkem::decaps_generated(p, gdk, ct, ss2).has_value();
    pqc::ct_declassify(ss.data(), ss.size());
    pqc::ct_declassify(ss2.data(), ss2.size());
    expect(same && ss == ss2, "generated key " + src);
    ct[0] ^= 1;
    expect(mlkem::decaps_generated(p, gdk, ct, ss2).has_value(), "generated key, tampered " + src);
  }

  for (const auto& row : cases.at("encaps_internal")) {
    const std::string src = row.at("src").get<std::string>();
    const Bytes ek = field(row, "ek");
    auto m = arr32(field(row, "m"));
    Bytes ct(mlkem::ct_bytes(p));
    std::array<std::uint8_t, 32> ss{};
    pqc::ct_poison(m.data(), m.size());
    const bool ok = mlkem::encaps_internal(p, ek, m, ct, ss).has_value();
    pqc::ct_declassify(ct.data(), ct.size());
    pqc::ct_declassify(ss.data(), ss.size());
    expect(ok && pqc::test::hex(ct) == row.at("c").get<std::string>() &&
               pqc::test::hex(ss) == row.at("k").get<std::string>(),
           "encaps " + src);
  }

  // Valid and implicitly rejected ciphertexts: the same code path must run.
  for (const auto& row : cases.at("decaps")) {
    const std::string src = row.at("src").get<std::string>();
    Bytes dk = field(row, "dk");
    const Bytes ct = field(row, "c");
    std::array<std::uint8_t, 32> ss{};
    pqc::ct_poison(dk.data(), dk.size());
    const bool ok = mlkem::decaps(p, dk, ct, ss).has_value();
    pqc::ct_declassify(ss.data(), ss.size());
    expect(ok && pqc::test::hex(ss) == row.at("k").get<std::string>(), "decaps " + src);
  }
}

}  // namespace

int main() {
  ovra_testing::ct_check::start(pqc::ct_checking());
  run(Params::MlKem768, "mlkem768.json");
  run(Params::MlKem1024, "mlkem1024.json");
  return ovra_testing::ct_check::finish("ct_mlkem");
}
