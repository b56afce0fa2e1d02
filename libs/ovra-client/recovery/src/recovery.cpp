// The recovery key, its code, its derivations and the sealed kit.
#include "ovra/client/recovery.h"

#include <algorithm>
#include <utility>

#include "ovra/client/secrets.h"
#include "ovra/crypto/aead.h"
#include "ovra/crypto/ct.h"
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

// Masks over small values (below 2^31), all ones or zero, computed without
// branches so that secret characters take the same path whatever they are.
constexpr std::uint32_t lt_mask(std::uint32_t a, std::uint32_t b) noexcept { return 0u - ((a - b) >> 31); }
constexpr std::uint32_t gt_mask(std::uint32_t a, std::uint32_t b) noexcept { return lt_mask(b, a); }
constexpr std::uint32_t eq_mask(std::uint32_t a, std::uint32_t b) noexcept {
  const std::uint32_t d = a ^ b;
  return ((d | (0u - d)) >> 31) - 1u;
}
constexpr std::uint32_t range_mask(std::uint32_t c, std::uint32_t lo, std::uint32_t hi) noexcept {
  return ~lt_mask(c, lo) & ~gt_mask(c, hi);
}

// The alphabet character of a 5-bit value: the digits, then "A" onwards
// with I, L, O and U stepped over. Arithmetic, not a table lookup.
std::uint8_t value_char(std::uint32_t v) noexcept {
  std::uint32_t c = v + '0';
  c += gt_mask(v, 9) & 7u;  // 10 is "A"
  c += gt_mask(v, 17) & 1u;  // past "I"
  c += gt_mask(v, 19) & 1u;  // past "L"
  c += gt_mask(v, 21) & 1u;  // past "O"
  c += gt_mask(v, 26) & 1u;  // past "U"
  return static_cast<std::uint8_t>(c);
}

// The value of a normalised character and, in `bad`, all ones when it is
// not in the alphabet; as value_char, without branches or lookups.
std::uint32_t char_value(std::uint8_t ch, std::uint32_t& bad) noexcept {
  const std::uint32_t c = ch;
  const std::uint32_t digit = range_mask(c, '0', '9');
  const std::uint32_t skipped = eq_mask(c, 'I') | eq_mask(c, 'L') | eq_mask(c, 'O') | eq_mask(c, 'U');
  const std::uint32_t letter = range_mask(c, 'A', 'Z') & ~skipped;
  const std::uint32_t letter_value = c - 'A' + 10 - (gt_mask(c, 'I') & 1u) - (gt_mask(c, 'L') & 1u) -
                                     (gt_mask(c, 'O') & 1u) - (gt_mask(c, 'U') & 1u);
  bad |= ~(digit | letter);
  return ((digit & (c - '0')) | (letter & letter_value)) & 31u;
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
    out.push_back(value_char(v));
  }
  const ovra_crypto::Digest d = ovra_crypto::hash::sha384_parts(recovery::kLabelChecksum, {key});
  for (std::size_t i = 0; i < 4; ++i) out.push_back(value_char(d[i] & 31u));
}

}  // namespace

namespace recovery {

SecretBytes normalise_code(std::string_view typed) {
  SecretBytes out;
  out.resize(typed.size());
  std::size_t n = 0;
  for (const char ch : typed) {
    const std::uint32_t c = static_cast<std::uint8_t>(ch);
    const std::uint32_t lower = range_mask(c, 'a', 'z');
    const std::uint32_t keep = range_mask(c, '0', '9') | range_mask(c, 'A', 'Z') | lower;
    const std::uint32_t up = c - (lower & 32u);
    const std::uint32_t one = eq_mask(up, 'I') | eq_mask(up, 'L');
    const std::uint32_t zero = eq_mask(up, 'O');
    out.data()[n] = static_cast<std::uint8_t>((up & ~(one | zero)) | (one & '1') | (zero & '0'));
    // Which bytes are letters or digits tells only where the separators
    // stand, not what the code says.
    std::uint32_t step = keep & 1u;
    ovra_crypto::ct::declassify(&step, sizeof step);
    n += step;
  }
  out.resize(n);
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
  std::uint32_t bad = 0;
  for (std::size_t i = 0; i < recovery::kKeyChars; ++i) {
    const std::uint32_t v = char_value(norm.data()[i], bad);
    acc = ((acc << 5) | v) & 0x1fffu;
    nbits += 5;
    if (nbits >= 8 && out < kSize) {
      key[out++] = static_cast<std::uint8_t>((acc >> (nbits - 8)) & 0xffu);
      nbits -= 8;
    }
  }
  ovra_crypto::ct::declassify(&bad, sizeof bad);  // a mistyped code is reported
  if (bad != 0) return std::unexpected(ClientError::invalid_input(std::string(recovery::kErrCharacter)));
  // The four low bits of the 52nd character are left over and dropped.

  SecretBytes again;
  code_chars(k.key_.bytes(), again);
  const auto checksum = [](const SecretBytes& chars) {
    return chars.bytes().subspan(recovery::kKeyChars, recovery::kCodeChars - recovery::kKeyChars);
  };
  if (!ovra_crypto::ct::equal(checksum(again), checksum(norm)))
    return std::unexpected(ClientError::invalid_input(std::string(recovery::kErrChecksum)));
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
