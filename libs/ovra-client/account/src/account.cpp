// Helpers of the account operations: device keys from stored seeds, device
// kinds, prekey stock rules, text forms and the profile-creation guard.
#include "ovra/client/account.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "ovra/client/api.h"
#include "ovra/client/server_records.h"
#include "ovra/identity/b64.h"

namespace ovra_client::client {

using ovra_crypto::KemPublicKey;
using ovra_crypto::KemSecretKey;
using ovra_crypto::SecretBytes;
using ovra_crypto::SigningKey;

namespace {

constexpr std::int64_t kCertBackdate = 300;
constexpr std::int64_t kCertLifetime = 31'536'000;

// A stored seed decoded; a text that is not base64 means a damaged key store.
Result<SecretBytes> decode_seed(const SecretBytes& text) {
  auto seed = ovra_identity::b64::dec_secret(text.bytes());
  if (!seed) return std::unexpected(ClientError::keystore_locked());
  return std::move(*seed);
}

Result<SigningKey> signing_from(const SecretBytes& text, std::uint16_t suite) {
  auto seed = decode_seed(text);
  if (!seed) return std::unexpected(std::move(seed.error()));
  auto key = SigningKey::from_seed_bytes(suite, seed->bytes());
  if (!key) return std::unexpected(ClientError(key.error()));
  return std::move(*key);
}

Result<KemSecretKey> kem_from(const SecretBytes& text, std::uint16_t suite) {
  auto seed = decode_seed(text);
  if (!seed) return std::unexpected(std::move(seed.error()));
  auto key = KemSecretKey::from_seed_bytes(suite, seed->bytes());
  if (!key) return std::unexpected(ClientError(key.error()));
  return std::move(*key);
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one UTF-8 sequence at `i`; on malformed input the byte itself.
char32_t next_cp(std::string_view s, std::size_t& i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0u) == 0x80u ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  if ((b0 & 0xE0u) == 0xC0u) {
    const int c1 = cont(1);
    if (c1 >= 0) {
      i += 2;
      return static_cast<char32_t>(((b0 & 0x1Fu) << 6) | static_cast<unsigned>(c1));
    }
  } else if ((b0 & 0xF0u) == 0xE0u) {
    const int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      i += 3;
      return static_cast<char32_t>(((b0 & 0x0Fu) << 12) | (static_cast<unsigned>(c1) << 6) | static_cast<unsigned>(c2));
    }
  } else if ((b0 & 0xF8u) == 0xF0u) {
    const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      i += 4;
      return static_cast<char32_t>(((b0 & 0x07u) << 18) | (static_cast<unsigned>(c1) << 12) |
                                   (static_cast<unsigned>(c2) << 6) | static_cast<unsigned>(c3));
    }
  }
  ++i;
  return 0xFFFFFFFFu;  // a stray byte: kept as it is by the callers
}

void put_cp(std::string& out, char32_t c) {
  const auto u = static_cast<std::uint32_t>(c);
  if (u < 0x80) {
    out.push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    out.push_back(static_cast<char>(0xC0u | (u >> 6)));
    out.push_back(static_cast<char>(0x80u | (u & 0x3Fu)));
  } else if (u < 0x10000) {
    out.push_back(static_cast<char>(0xE0u | (u >> 12)));
    out.push_back(static_cast<char>(0x80u | ((u >> 6) & 0x3Fu)));
    out.push_back(static_cast<char>(0x80u | (u & 0x3Fu)));
  } else {
    out.push_back(static_cast<char>(0xF0u | (u >> 18)));
    out.push_back(static_cast<char>(0x80u | ((u >> 12) & 0x3Fu)));
    out.push_back(static_cast<char>(0x80u | ((u >> 6) & 0x3Fu)));
    out.push_back(static_cast<char>(0x80u | (u & 0x3Fu)));
  }
}

bool is_white_space(char32_t c) noexcept {
  switch (static_cast<std::uint32_t>(c)) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

char32_t lower_cp(char32_t c) noexcept {
  const auto u = static_cast<std::uint32_t>(c);
  auto shift = [](std::uint32_t v, std::uint32_t d) { return static_cast<char32_t>(v + d); };
  if (u >= 'A' && u <= 'Z') return shift(u, 32);
  if (u < 0x80) return c;
  if (u >= 0xC0 && u <= 0xDE && u != 0xD7) return shift(u, 32);
  if (u >= 0x100 && u <= 0x12F) return (u % 2 == 0) ? shift(u, 1) : c;
  if (u >= 0x132 && u <= 0x137) return (u % 2 == 0) ? shift(u, 1) : c;
  if (u >= 0x139 && u <= 0x148) return (u % 2 == 1) ? shift(u, 1) : c;
  if (u >= 0x14A && u <= 0x177) return (u % 2 == 0) ? shift(u, 1) : c;
  if (u == 0x178) return 0xFF;
  if (u >= 0x179 && u <= 0x17E) return (u % 2 == 1) ? shift(u, 1) : c;
  if (u == 0x386) return 0x3AC;
  if (u >= 0x388 && u <= 0x38A) return shift(u, 37);
  if (u == 0x38C) return 0x3CC;
  if (u == 0x38E || u == 0x38F) return shift(u, 63);
  if (u >= 0x391 && u <= 0x3AB && u != 0x3A2) return shift(u, 32);
  if (u >= 0x400 && u <= 0x40F) return shift(u, 80);
  if (u >= 0x410 && u <= 0x42F) return shift(u, 32);
  if (u >= 0x460 && u <= 0x481) return (u % 2 == 0) ? shift(u, 1) : c;
  if (u >= 0x48A && u <= 0x4BF) return (u % 2 == 0) ? shift(u, 1) : c;
  if (u >= 0x531 && u <= 0x556) return shift(u, 48);
  if (u >= 0xFF21 && u <= 0xFF3A) return shift(u, 32);
  return c;
}

std::int64_t clamp_count(std::int64_t v, std::int64_t target) noexcept {
  if (v < 0) return 0;
  if (v > target) return target;
  return v;
}

}  // namespace

// ----- device keys -------------------------------------------------------------

std::string_view level_name(std::uint16_t suite) noexcept {
  switch (suite) {
    case 1: return "base";
    case 2: return "strong";
    case 3: return "ultra";
    default: return "unknown";
  }
}

ClientError no_keys_error(std::uint16_t suite) {
  std::string text = "this device has no ";
  text.append(level_name(suite)).append(" keys");
  return ClientError::invalid_input(std::move(text));
}

Result<std::uint16_t> aik_suite_for(std::size_t seed_len, std::uint16_t suite) {
  if (suite >= 1 && suite <= 3) return suite;
  if (suite == 0) return static_cast<std::uint16_t>(seed_len == 160 ? 3 : 1);
  return std::unexpected(ClientError(ovra_crypto::CryptoError::unsupported_suite(suite)));
}

Result<SigningKey> signing_key_from_seed(std::span<const std::uint8_t> seed, std::uint16_t suite) {
  auto s = aik_suite_for(seed.size(), suite);
  if (!s) return std::unexpected(std::move(s.error()));
  auto key = SigningKey::from_seed_bytes(*s, seed);
  if (!key) return std::unexpected(ClientError(key.error()));
  return std::move(*key);
}

Result<KemPublicKey> kem_pk_any(std::span<const std::uint8_t> bytes) {
  std::uint16_t suite = 0;
  switch (bytes.size()) {
    case 1216: suite = 1; break;
    case 1600: suite = 2; break;
    case 30357: suite = 3; break;
    default: return std::unexpected(ClientError::invalid_input("public key"));
  }
  auto pk = KemPublicKey::from_bytes(suite, bytes);
  if (!pk) return std::unexpected(ClientError(pk.error()));
  return std::move(*pk);
}

namespace {
constexpr std::string_view kKinds[] = {"desktop", "mobile", "tablet", "web", "cli"};
}

Result<std::uint8_t> kind_parse(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kKinds); ++i)
    if (kKinds[i] == text) return static_cast<std::uint8_t>(i + 1);
  std::string detail = "device kind ";
  detail.append(text);
  return std::unexpected(ClientError::invalid_input(std::move(detail)));
}

std::string_view kind_name(std::uint8_t kind) noexcept {
  if (kind < 1 || kind > std::size(kKinds)) return "";
  return kKinds[kind - 1];
}

std::vector<std::uint16_t> device_suites(const Secrets& secrets) {
  std::vector<std::uint16_t> out{1};
  for (const auto& s : secrets.suite_keys)
    if (s.suite >= 1 && s.suite <= 3) out.push_back(s.suite);
  return out;
}

Result<std::pair<SigningKey, KemSecretKey>> device_keys(const Secrets& secrets, std::uint16_t suite) {
  const SecretBytes* sig = nullptr;
  const SecretBytes* kem = nullptr;
  if (suite == 1) {
    sig = &secrets.device_sig;
    kem = &secrets.device_kem;
  } else {
    for (const auto& s : secrets.suite_keys) {
      if (s.suite == suite) {
        sig = &s.sig;
        kem = &s.kem;
        break;
      }
    }
  }
  if (sig == nullptr) return std::unexpected(no_keys_error(suite));
  auto sk = signing_from(*sig, suite);
  if (!sk) return std::unexpected(std::move(sk.error()));
  auto kk = kem_from(*kem, suite);
  if (!kk) return std::unexpected(std::move(kk.error()));
  return std::pair<SigningKey, KemSecretKey>(std::move(*sk), std::move(*kk));
}

Result<SigningKey> aik(const Secrets& secrets) {
  if (!secrets.aik) return std::unexpected(ClientError::not_manager());
  auto seed = decode_seed(*secrets.aik);
  if (!seed) return std::unexpected(std::move(seed.error()));
  return signing_key_from_seed(seed->bytes(), secrets.aik_suite);
}

Result<ovra_identity::DeviceCert> issue_cert_at(std::int64_t now, const SigningKey& aik_key, std::string_view account_id,
                                                std::string_view device_id, std::string_view device_name,
                                                std::uint8_t kind, std::uint64_t serial, bool manager,
                                                const ovra_crypto::VerifyingKey& sig_pk, const KemPublicKey& kem_pk,
                                                const std::vector<ovra_identity::SuiteKeys>& extra) {
  // A clock before 1970 reads 0 and no lower bound can be formed: the
  // window is then refused as empty.
  const std::int64_t not_before = now >= kCertBackdate ? now - kCertBackdate : now;
  const std::int64_t not_after = now >= kCertBackdate ? now + kCertLifetime : now;
  auto cert = ovra_identity::DeviceCert::issue_with_suites(aik_key, account_id, device_id, device_name, kind, serial,
                                                           not_before, not_after, manager ? 1u : 0u, sig_pk, kem_pk,
                                                           extra);
  if (!cert) return std::unexpected(ClientError(cert.error()));
  return std::move(*cert);
}

// ----- sign-in -------------------------------------------------------------------

std::vector<std::uint8_t> auth_message(std::span<const std::uint8_t> nonce,
                                       std::span<const std::uint8_t, 16> device_id) {
  constexpr std::string_view kPrefix = "ovra/v1/auth";
  std::vector<std::uint8_t> m(kPrefix.size() + nonce.size() + device_id.size());
  std::size_t at = 0;
  for (char c : kPrefix) m[at++] = static_cast<std::uint8_t>(c);
  for (std::uint8_t b : nonce) m[at++] = b;
  for (std::uint8_t b : device_id) m[at++] = b;
  return m;
}

// ----- prekey stock ----------------------------------------------------------------

StockLevel stock_level(std::uint16_t suite) noexcept {
  switch (suite) {
    case 2: return {8, 20};
    case 3: return {4, 10};
    default: return {20, 50};
  }
}

Result<PrekeyCount> prekey_count(const ovra_json::Value& answer, std::uint16_t suite) {
  PrekeyCountAnswer read;
  if (auto ok = ovra_json::read_value(answer, read); !ok)
    return std::unexpected(api::detail::decode_error(ok.error()));
  const SuiteCounts* from = &read.top;
  if (read.suites) {
    if (auto it = read.suites->find(std::to_string(suite)); it != read.suites->end() && it->second) from = &*it->second;
  }
  const StockLevel level = stock_level(suite);
  PrekeyCount c;
  c.one_time = clamp_count(from->one_time.value, level.target);
  c.signed_ = clamp_count(from->signed_.value, level.target);
  return c;
}

std::vector<std::pair<std::size_t, std::size_t>> upload_batches(const std::vector<std::string>& items) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t first = 0;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::size_t count = i - first;
    const bool joins = count == 0 || (count < kUploadMaxItems && bytes + items[i].size() <= kUploadMaxBytes);
    if (!joins) {
      out.emplace_back(first, i);
      first = i;
      bytes = 0;
    }
    bytes += items[i].size();
  }
  if (first < items.size()) out.emplace_back(first, items.size());
  return out;
}

// ----- texts -----------------------------------------------------------------------

std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view t) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (t.size() == kUrn.size() + 36) {
    bool urn = true;
    for (std::size_t i = 0; i < kUrn.size(); ++i) {
      char c = t[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != kUrn[i]) urn = false;
    }
    if (!urn) return std::nullopt;
    t.remove_prefix(kUrn.size());
  } else if (t.size() == 38) {
    if (t.front() != '{' || t.back() != '}') return std::nullopt;
    t = t.substr(1, 36);
  }
  std::array<std::uint8_t, 16> out{};
  if (t.size() == 36) {
    if (t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
  } else if (t.size() != 32) {
    return std::nullopt;
  }
  std::size_t n = 0;
  int hi = -1;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23)) continue;
    const int v = hex_value(t[i]);
    if (v < 0) return std::nullopt;
    if (hi < 0) {
      hi = v;
    } else {
      out[n++] = static_cast<std::uint8_t>((hi << 4) | v);
      hi = -1;
    }
  }
  if (n != 16) return std::nullopt;
  return out;
}

std::string uuid_text(std::span<const std::uint8_t, 16> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 15]);
  }
  return s;
}

std::string trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t j = begin;
    if (!is_white_space(next_cp(text, j))) break;
    begin = j;
  }
  // Scan forward, remembering where the last non-white character ended.
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < text.size()) {
    const char32_t c = next_cp(text, i);
    if (!is_white_space(c)) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = next_cp(text, i);
    if (c == 0xFFFFFFFFu) {
      out.append(text.substr(start, i - start));
    } else if (c == 0x130) {
      out.append("i\xCC\x87");  // U+0130 lower-cases to "i" and a combining dot
    } else {
      put_cp(out, lower_cp(c));
    }
  }
  return out;
}

std::string normalise_username(std::string_view text) { return lower_unicode(trim_unicode(text)); }

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < n) {
    next_cp(text, i);
    ++count;
  }
  return std::string(text.substr(0, i));
}

bool is_placeholder_username(std::string_view name) noexcept {
  return name.size() >= 8 && name.starts_with("unknown-");
}

// ----- profile creation --------------------------------------------------------------

std::mutex& profile_creation_mutex() {
  static std::mutex m;
  return m;
}

Result<void> claim_profile(const std::filesystem::path& dir) {
  const std::filesystem::path target = dir / "keystore.json";
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST) return std::unexpected(ClientError::invalid_input("profile already exists"));
    return std::unexpected(ClientError::io(std::error_code(err, std::generic_category()),
                                           std::error_code(err, std::generic_category()).message()));
  }
  ::close(fd);
  return {};
}

void release_claim(const std::filesystem::path& dir) noexcept {
  std::error_code ec;
  const std::filesystem::path target = dir / "keystore.json";
  // Only the empty placeholder is removed, never a written key store.
  if (std::filesystem::is_regular_file(target, ec) && std::filesystem::file_size(target, ec) == 0 && !ec)
    std::filesystem::remove(target, ec);
}

}  // namespace ovra_client::client
