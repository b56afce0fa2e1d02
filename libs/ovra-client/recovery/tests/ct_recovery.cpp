// Secret-flow check of the recovery code, run under valgrind memcheck in
// builds with OVRA_CT_CHECK: the typed code and the key are poisoned, so
// any branch or memory index that depends on their characters is reported
// and fails the test. Outputs are declassified only to compare them.
#include <array>
#include <string>

#include "ovra/client/recovery.h"
#include "ovra/crypto/ct.h"
#include "ovra/testing/ct_check.h"

namespace {

using ovra_client::RecoveryKey;
namespace ct = ovra_crypto::ct;

using ovra_testing::ct_check::expect;

std::array<std::uint8_t, RecoveryKey::kSize> key_bytes() {
  std::array<std::uint8_t, RecoveryKey::kSize> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return b;
}

// The key's code and back: encoding, normalising (in every typed form) and
// decoding run on poisoned characters.
void code_round_trip() {
  auto bytes = key_bytes();
  ct::poison(bytes.data(), bytes.size());
  std::string code = RecoveryKey::from_bytes(bytes).to_code();
  ct::declassify(bytes.data(), bytes.size());
  ct::declassify(code.data(), code.size());  // the typed forms are made from it
  std::string lower = code;
  for (char& c : lower) c = static_cast<char>(c | 0x20);  // "-" stays "-"
  for (const std::string& typed : {code, lower, " " + code + " "}) {
    std::string t = typed;
    ct::poison(t.data(), t.size());
    auto back = RecoveryKey::from_code(t);
    expect(back.has_value(), "code reads back");
    if (!back) continue;
    std::array<std::uint8_t, RecoveryKey::kSize> got{};
    std::copy(back->bytes().begin(), back->bytes().end(), got.begin());
    ct::declassify(got.data(), got.size());
    expect(got == bytes, "same key");
  }
  // A typo is found without the characters steering the path.
  std::string typo = code;
  typo[5] = typo[5] == 'A' ? 'B' : 'A';
  ct::poison(typo.data(), typo.size());
  expect(!RecoveryKey::from_code(typo).has_value(), "typo refused");
}

void derivations() {
  auto bytes = key_bytes();
  ct::poison(bytes.data(), bytes.size());
  const RecoveryKey key = RecoveryKey::from_bytes(bytes);
  expect(key.auth().has_value(), "auth");
}

}  // namespace

int main() {
  ovra_testing::ct_check::start(ct::checking());
  code_round_trip();
  derivations();
  return ovra_testing::ct_check::finish("ct_recovery");
}
