// Frozen vectors of the recovery key: a recovery code is printed on paper
// and must still open the account years later, so everything it yields is
// checked against bytes in tests/data/frozen, made once from one fixed code
// and fixed randomness: the authenticator the server checks, the kit key,
// a sealed kit (also opened again), and the backup key pair of each suite.
// A changed label, alphabet, checksum or seed layout fails here even when
// the code still reads back into the same key.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "kits.h"
#include "ovra/client/recovery.h"
#include "ovra/crypto/kdf.h"
#include "ovra/crypto/rand.h"
#include "ovra/testing/frozen.h"

namespace ovra_client {
namespace {

const std::filesystem::path kDir = std::filesystem::path(OVRA_TEST_DATA_DIR) / "frozen";

// The code and the key it stands for.
constexpr std::string_view kCode = "2537-QC75-397R-9EFE-4DC8-VGQQ-5HGS-DJR0-6NN9-ZN09-7SST-HQ8J-8XY0-S1DZ";
std::array<std::uint8_t, RecoveryKey::kSize> key_bytes() {
  std::array<std::uint8_t, RecoveryKey::kSize> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 53 + 17);
  return b;
}

RecoveryKey fixed_key() {
  auto k = RecoveryKey::from_code(kCode);
  EXPECT_TRUE(k) << k.error();
  return k ? std::move(*k) : RecoveryKey::from_bytes(key_bytes());
}

Kit fixed_kit() { return alice_kit("0b6f3c1e-5d2a-4c8b-9e7f-a1b2c3d4e5f6", std::vector<std::uint8_t>(64, 0x5a), 1); }

TEST(FrozenRecovery, TheFixedCodeIsItsKey) {
  const RecoveryKey k = fixed_key();
  const auto want = key_bytes();
  EXPECT_TRUE(std::equal(k.bytes().begin(), k.bytes().end(), want.begin()));
  EXPECT_EQ(RecoveryKey::from_bytes(want).to_code(), kCode);
}

TEST(FrozenRecovery, AuthenticatorIsTheCheckedInBytes) {
  auto auth = fixed_key().auth();
  ASSERT_TRUE(auth) << auth.error();
  ovra_testing::expect_frozen(kDir / "recovery_auth.bin", auth->bytes());
}

TEST(FrozenRecovery, KitKeyIsTheCheckedInBytes) {
  const RecoveryKey k = fixed_key();
  auto kek = ovra_crypto::kdf::derive_key(k.bytes(), recovery::kLabelKek, {});
  ASSERT_TRUE(kek);
  ovra_testing::expect_frozen(kDir / "recovery_kit_key.bin", kek->bytes());
}

TEST(FrozenRecovery, SealedKitIsTheCheckedInBytesAndOpens) {
  const RecoveryKey k = fixed_key();
  {
    ovra_testing::FrozenRandom rnd(11);
    ovra_crypto::rand::ScopedTestSource use(rnd);
    auto sealed = k.seal_kit(fixed_kit());
    ASSERT_TRUE(sealed) << sealed.error();
    ovra_testing::expect_frozen(kDir / "recovery_kit.bin", *sealed);
  }
  auto kit = k.open_kit(ovra_testing::read_frozen(kDir / "recovery_kit.bin"));
  ASSERT_TRUE(kit) << kit.error();
  const Kit want = fixed_kit();
  EXPECT_EQ(kit->v, 1);
  EXPECT_EQ(kit->account_id, want.account_id);
  EXPECT_EQ(kit->username, want.username);
  EXPECT_TRUE(std::ranges::equal(kit->aik.bytes(), want.aik.bytes()));
  EXPECT_EQ(kit->aik_suite, want.aik_suite);
}

TEST(FrozenRecovery, BackupKeyPairsAreTheCheckedInBytes) {
  const RecoveryKey k = fixed_key();
  for (std::uint16_t suite = 1; suite <= 3; ++suite) {
    SCOPED_TRACE(suite);
    auto pair = k.backup_kem_for(suite);
    ASSERT_TRUE(pair) << pair.error();
    const std::string stem = "recovery_backup_suite" + std::to_string(suite);
    ovra_testing::expect_frozen(kDir / (stem + ".seed"), pair->to_seed_bytes().bytes());
    ovra_testing::expect_frozen(kDir / (stem + ".pub"), pair->public_key().to_bytes());
  }
}

}  // namespace
}  // namespace ovra_client
