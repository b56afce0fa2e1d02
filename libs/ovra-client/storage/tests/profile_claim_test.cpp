// The claim of a profile directory: one creator wins, a second is told the
// profile exists, and releasing the claim never removes a written key store.
#include <fstream>

#include "ovra/client/profile_claim.h"
#include "storage_support.h"

namespace {

using namespace storage_test;
using ovra_client::ClientError;
namespace client = ovra_client::client;

TEST(ProfileClaim, OneCreatorWinsAndReleaseRemovesOnlyTheEmptyClaim) {
  TempDir dir;
  const fs::path store = dir.path() / "keystore.json";
  ASSERT_TRUE(client::claim_profile(dir.path()));
  EXPECT_TRUE(fs::exists(store));
  EXPECT_EQ(fs::file_size(store), 0u);
  EXPECT_EQ((fs::status(store).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);

  auto second = client::claim_profile(dir.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), ClientError::invalid_input("profile already exists"));

  client::release_claim(dir.path());
  EXPECT_FALSE(fs::exists(store));
  ASSERT_TRUE(client::claim_profile(dir.path()));

  // Once the key store has been written over the claim, a release keeps it.
  { std::ofstream(store) << "{}"; }
  client::release_claim(dir.path());
  EXPECT_TRUE(fs::exists(store));
  // A directory that is not there is an i/o error, not a claim.
  auto missing = client::claim_profile(dir.path() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ClientError::Kind::Io);
}

}  // namespace
