// Shared helpers of the storage tests: a fresh temporary directory per
// test, byte and text conversions, and sample records.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdio>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/client/keystore.h"
#include "ovra/client/secrets.h"
#include "ovra/client/state.h"
#include "ovra/crypto/rand.h"
#include "ovra/crypto/secret.h"
#include "ovra/identity/b64.h"
#include "ovra/testing/bytes.h"

namespace storage_test {

namespace fs = std::filesystem;

// A directory of its own under the system's temporary directory, removed
// with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    const std::string name = "ovra-storage-" + std::to_string(rd()) + "-" + std::to_string(rd());
    path_ = fs::temp_directory_path() / name;
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

using ovra_testing::bytes_of;
using ovra_testing::secret;
using ovra_testing::text_of;

inline std::string read_all(const fs::path& p) {
  std::string out;
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

inline void write_all(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Names in a directory that begin with ".tmp".
inline std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".tmp", 0) == 0) out.push_back(name);
  }
  return out;
}

// base64url of n random bytes: a seed text of realistic length.
inline ovra_crypto::SecretBytes random_seed(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  EXPECT_TRUE(ovra_crypto::rand::fill(b));
  return ovra_identity::b64::enc_secret(b);
}

// Secrets of a manager device with further suites, a channel key and two
// prekeys.
inline ovra_client::Secrets sample_secrets() {
  ovra_client::Secrets s;
  s.device_sig = random_seed(64);
  s.device_kem = random_seed(96);
  s.old_device_kem.push_back(random_seed(96));
  s.aik = random_seed(160);
  s.aik_suite = 3;
  ovra_client::SuiteSecret s2;
  s2.suite = 2;
  s2.sig = random_seed(64);
  s2.kem = random_seed(96);
  s.suite_keys.push_back(std::move(s2));
  ovra_client::SuiteSecret s3;
  s3.suite = 3;
  s3.sig = random_seed(160);
  s3.kem = random_seed(160);
  s.suite_keys.push_back(std::move(s3));
  ovra_client::ChannelKeySecret ck;
  ck.group = std::string(96, 'c');
  ck.epoch = 4;
  ck.suite = 2;
  ck.seed = random_seed(96);
  s.channel_keys.push_back(std::move(ck));
  for (int i = 0; i < 2; ++i) {
    ovra_client::PrekeySecret p;
    p.kind = static_cast<std::uint8_t>(i + 1);
    p.suite = 1;
    p.prekey_id = static_cast<std::uint64_t>(10 + i);
    p.seed = random_seed(96);
    p.created = 1'700'000'000 + i;
    s.prekeys.emplace(std::string(96, static_cast<char>('a' + i)), std::move(p));
  }
  return s;
}

// Light Argon2id parameters so that tests stay fast.
inline ovra_client::Protector light(std::string_view passphrase) {
  return ovra_client::Protector::passphrase_with(passphrase, {1024, 1, 1});
}

// A new key store at `path` holding `secrets`, written (Keystore::make, then
// save); the first failure otherwise.
inline ovra_client::Result<ovra_client::Keystore> create_keystore(const fs::path& path,
                                                                  const ovra_client::Protector& protector,
                                                                  ovra_client::Secrets secrets) {
  auto ks = ovra_client::Keystore::make(path, protector, std::move(secrets));
  if (!ks) return ks;
  if (auto ok = ks->save(); !ok) return std::unexpected(std::move(ok.error()));
  return ks;
}

// A key store held in memory only: the state file needs its master key.
inline ovra_client::Keystore memory_keystore() {
  ovra_client::Keystore ks;
  auto k = ovra_crypto::SecretKey32::random();
  EXPECT_TRUE(k);
  ks.dmk = *k;
  return ks;
}

// A state that fills every record kind: contacts, conversations with
// stored messages, vault items, groups, security events and the rest.
ovra_client::State sample_state(std::size_t messages_per_conversation = 3);

}  // namespace storage_test
