/*
 * Maps suite numbers to levels, names and algorithm lists, and decides which suites a policy
 * takes. A SuiteId can be built from an unknown number, so outside input goes through from_number,
 * from_level or check_accept, which refuse what they do not know. The lookups still answer for an
 * unknown number, with "unknown" or an empty list.
 */
#include "ovra/crypto/suite.h"

#include <algorithm>
#include <array>
#include <string>

namespace ovra_crypto {
namespace {

constexpr std::array<std::string_view, 7> kBaseComponents = {
    "X25519", "ML-KEM-768", "Ed25519", "ML-DSA-65", "AES-256-GCM", "HKDF-SHA-384", "SHA-384"};
constexpr std::array<std::string_view, 7> kStrongComponents = {
    "X25519", "ML-KEM-1024", "Ed25519", "ML-DSA-87", "AES-256-GCM", "HKDF-SHA-384", "SHA-384"};
constexpr std::array<std::string_view, 10> kUltraComponents = {
    "X25519",    "ML-KEM-1024",        "FrodoKEM-1344-SHAKE", "HQC-256",      "Ed25519",
    "ML-DSA-87", "SLH-DSA-SHAKE-256f", "AES-256-GCM",         "HKDF-SHA-384", "SHA-384"};

}  // namespace

Result<SuiteId> SuiteId::from_number(std::uint16_t n) {
  if (!SuiteId(n).valid()) return std::unexpected(CryptoError::unsupported_suite(n));
  return SuiteId(n);
}

// Folds only ASCII A to Z, so the result does not depend on the locale: "Ultra-Strong" becomes
// "ultra-strong" and gives kSuiteUltra. The error carries 0, as an unknown name has no number to
// report.
Result<SuiteId> SuiteId::from_level(std::string_view level) {
  std::string lower(level);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "base" || lower == "standard") return kSuiteBase;
  if (lower == "strong") return kSuiteStrong;
  if (lower == "ultra" || lower == "ultra-strong" || lower == "ultra_strong") return kSuiteUltra;
  return std::unexpected(CryptoError::unsupported_suite(0));
}

std::string_view SuiteId::level() const noexcept {
  switch (v_) {
    case 1: return "base";
    case 2: return "strong";
    case 3: return "ultra";
    default: return "unknown";
  }
}

std::string_view SuiteId::name() const noexcept {
  switch (v_) {
    case 1:
      return "OVRA-HYB1 / Base (X25519+ML-KEM-768 / Ed25519+ML-DSA-65 / AES-256-GCM / HKDF-SHA-384)";
    case 2:
      return "MORVEX-STRONG (X25519+ML-KEM-1024 / Ed25519+ML-DSA-87 / AES-256-GCM / HKDF-SHA-384)";
    case 3:
      return "MORVEX-ULTRA (X25519+ML-KEM-1024+FrodoKEM-1344+HQC-256 / Ed25519+ML-DSA-87+SLH-DSA-SHAKE-256f / "
             "AES-256-GCM / HKDF-SHA-384)";
    default:
      return "unknown";
  }
}

// The spans point at the constant arrays above, so they stay valid for the whole run.
std::span<const std::string_view> SuiteId::components() const noexcept {
  switch (v_) {
    case 1: return kBaseComponents;
    case 2: return kStrongComponents;
    case 3: return kUltraComponents;
    default: return {};
  }
}

SuitePolicy SuitePolicy::default_policy() { return SuitePolicy{{kSuiteBase, kSuiteStrong, kSuiteUltra}}; }

// Two different refusals share one error: a number that names no suite, and a known suite that is
// missing from accepted.
Result<SuiteId> SuitePolicy::check_accept(std::uint16_t suite) const {
  auto s = SuiteId::from_number(suite);
  if (!s) return s;
  if (std::find(accepted.begin(), accepted.end(), *s) != accepted.end()) return s;
  return std::unexpected(CryptoError::unsupported_suite(suite));
}

}  // namespace ovra_crypto
