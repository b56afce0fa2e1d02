// The recovery key, its code, its derivations and the sealed kit.
#include "ovra/client/recovery.h"

#include <algorithm>
#include <utility>

#include "ovra/client/secrets.h"
#include "ovra/crypto/aead.h"
#include "ovra/crypto/hash.h"
#include "ovra/crypto/kdf.h"
#include "ovra/crypto/rand.h"

namespace ovra_client {

using ovra_crypto::SecretBytes;
using ovra_crypto::SecretKey32;

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The value of an alphabet character, or -1. Walks the whole alphabet
// whatever the character, so the time taken does not depend on it.
int char_value(std::uint8_t c) noexcept {
  int found = -1;
  for (std::size_t i = 0; i < recovery::kAlphabet.size(); ++i) {
    const auto a = static_cast<std::uint8_t>(recovery::kAlphabet[i]);
    const unsigned diff = static_cast<unsigned>(a ^ c);
    // mask is all ones when diff == 0.
    const unsigned mask = ((diff | (0u - diff)) >> 31) - 1u;
    found = static_cast<int>((static_cast<unsigned>(found) & ~mask) | (static_cast<unsigned>(i) & mask));
  }
  return found;
}

// The 56 characters, without separators, into a wiping buffer.
void code_chars(std::span<const std::uint8_t, RecoveryKey::kSize> key, SecretBytes& out) {
  out.clear();
  out.reserve(recovery::kCodeChars);
  for (std::size_t i = 0; i < recovery::kKeyChars; ++i) {
    unsigned v = 0;
    for (std::size_t b = 0; b < 5; ++b) {
      const std::size_t bit = i * 5 + b;
      unsigned x = 0;
      if (bit < RecoveryKey::kSize * 8) x = (static_cast<unsigned>(key[bit / 8]) >> (7 - bit % 8)) & 1u;
      v = (v << 1) | x;
    }
    out.push_back(static_cast<std::uint8_t>(recovery::kAlphabet[v]));
  }
  const ovra_crypto::Digest d = ovra_crypto::hash::sha384_parts(recovery::kLabelChecksum, {key});
  for (std::size_t i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(recovery::kAlphabet[d[i] & 31u]));
}

}  // namespace

namespace recovery {

SecretBytes normalise_code(std::string_view typed) {
  SecretBytes out;
  out.reserve(typed.size());
  for (const char ch : typed) {
    auto c = static_cast<std::uint8_t>(ch);
    const bool digit = c >= '0' && c <= '9';
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    if (!digit && !upper && !lower) continue;  // separators and every non-ASCII byte
    if (lower) c = static_cast<std::uint8_t>(c - ('a' - 'A'));
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    out.push_back(c);
  }
  return out;
}

}  // namespace recovery

// ----- Kit -------------------------------------------------------------------

void Kit::wipe() noexcept {
  v = 0;
  wipe_text(account_id);
  wipe_text(username);
  aik.clear();
  aik_suite = 0;
}

void Kit::serialize(ovra_json::Writer& w) const {
  ovra_json::ObjectWriter o(w);
  o.field("v", v).field("account_id", account_id).field("username", username).field("aik", aik).field("aik_suite",
                                                                                                     aik_suite);
  o.finish();
}

ovra_json::Result<Kit> Kit::deserialize(const ovra_json::Value& v) {
  Kit k;
  k.aik_suite = 0;
  ovra_json::ObjectReader r("Kit");
  r.required("v", k.v)
      .required("account_id", k.account_id)
      .required("username", k.username)
      .required("aik", k.aik)
      .defaulted("aik_suite", k.aik_suite);
  if (auto ok = r.read(v); !ok) return std::unexpected(std::move(ok.error()));
  return k;
}

// ----- RecoveryKey -----------------------------------------------------------

Result<RecoveryKey> RecoveryKey::generate() {
  RecoveryKey k;
  if (auto r = ovra_crypto::rand::fill(k.key_.mutable_bytes()); !r) return std::unexpected(ClientError(r.error()));
  return k;
}

RecoveryKey RecoveryKey::from_bytes(std::span<const std::uint8_t, kSize> bytes) noexcept {
  RecoveryKey k;
  std::copy(bytes.begin(), bytes.end(), k.key_.mutable_bytes().begin());
  return k;
}

Result<RecoveryKey> RecoveryKey::from_code(std::string_view code) {
  const SecretBytes norm = recovery::normalise_code(code);
  if (norm.size() != recovery::kCodeChars)
    return std::unexpected(ClientError::invalid_input(std::string(recovery::kErrLength)));

  RecoveryKey k;
  auto key = k.key_.mutable_bytes();
  unsigned acc = 0;
  unsigned nbits = 0;
  std::size_t out = 0;
  for (std::size_t i = 0; i < recovery::kKeyChars; ++i) {
    const int v = char_value(norm.data()[i]);
    if (v < 0) return std::unexpected(ClientError::invalid_input(std::string(recovery::kErrCharacter)));
    acc = ((acc << 5) | static_cast<unsigned>(v)) & 0x1fffu;
    nbits += 5;
    if (nbits >= 8 && out < kSize) {
      key[out++] = static_cast<std::uint8_t>((acc >> (nbits - 8)) & 0xffu);
      nbits -= 8;
    }
  }
  // The four low bits of the 52nd character are left over and dropped.

  SecretBytes again;
  code_chars(k.key_.bytes(), again);
  std::uint8_t diff = 0;
  for (std::size_t i = recovery::kKeyChars; i < recovery::kCodeChars; ++i)
    diff = static_cast<std::uint8_t>(diff | (again.data()[i] ^ norm.data()[i]));
  if (diff != 0) return std::unexpected(ClientError::invalid_input(std::string(recovery::kErrChecksum)));
  return k;
}

std::string RecoveryKey::to_code() const {
  SecretBytes chars;
  code_chars(key_.bytes(), chars);
  std::string out;
  out.reserve(recovery::kShownChars);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (i != 0 && i % 4 == 0) out.push_back('-');
    out.push_back(static_cast<char>(chars.data()[i]));
  }
  return out;
}

Result<SecretKey32> RecoveryKey::derive(std::string_view label) const {
  auto k = ovra_crypto::kdf::derive_key(key_.bytes(), label, {});
  if (!k) return std::unexpected(ClientError(k.error()));
  return std::move(*k);
}

Result<SecretKey32> RecoveryKey::auth() const { return derive(recovery::kLabelAuth); }

Result<ovra_crypto::KemSecretKey> RecoveryKey::backup_kem() const { return backup_kem_for(1); }

Result<ovra_crypto::KemSecretKey> RecoveryKey::backup_kem_for(std::uint16_t suite) const {
  // The stored seed form of a KEM key: X25519 secret, ML-KEM d || z, and for
  // suite 3 the FrodoKEM and HQC seeds. The buffer wipes itself.
  SecretBytes seed;
  seed.reserve(160);
  const std::string_view labels[] = {recovery::kLabelBackupX, recovery::kLabelBackupMlkemD,
                                     recovery::kLabelBackupMlkemZ, recovery::kLabelBackupFrodo,
                                     recovery::kLabelBackupHqc};
  const std::size_t parts = suite == 3 ? 5 : 3;
  for (std::size_t i = 0; i < parts; ++i) {
    auto k = derive(labels[i]);
    if (!k) return std::unexpected(std::move(k.error()));
    seed.append(k->bytes());
  }
  auto kem = ovra_crypto::KemSecretKey::from_seed_bytes(suite, seed.bytes());
  if (!kem) return std::unexpected(ClientError(kem.error()));
  return std::move(*kem);
}

Result<std::vector<std::uint8_t>> RecoveryKey::seal_kit(const Kit& kit) const {
  const SecretBytes json = ovra_json::to_bytes(kit);  // wiped, whole capacity, when released
  auto kek = derive(recovery::kLabelKek);
  if (!kek) return std::unexpected(std::move(kek.error()));
  auto sealed = ovra_crypto::aead::seal_random_nonce(*kek, as_bytes(recovery::kKitAad), json.bytes());
  if (!sealed) return std::unexpected(ClientError(sealed.error()));
  return std::move(*sealed);
}

Result<Kit> RecoveryKey::open_kit(std::span<const std::uint8_t> sealed) const {
  auto kek = derive(recovery::kLabelKek);
  if (!kek) return std::unexpected(std::move(kek.error()));
  auto plain = ovra_crypto::aead::open_random_nonce(*kek, as_bytes(recovery::kKitAad), sealed);
  if (!plain) return std::unexpected(ClientError::invalid_input(std::string(recovery::kErrKitKey)));
  // The plaintext is a SecretBytes and the parsed tree wipes its strings.
  auto kit = ovra_json::from_bytes<Kit>(plain->bytes());
  if (!kit) return std::unexpected(ClientError::invalid_input(std::string(recovery::kErrKitFormat)));
  return std::move(*kit);
}

}  // namespace ovra_client
