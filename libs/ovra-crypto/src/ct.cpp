#include "ovra/crypto/ct.h"

#include "pqc/common.h"

namespace ovra_crypto::ct {

// The byte loop itself is the post-quantum layer's, which sits below this
// one and needs it inside its primitives; every layer above uses it through
// equal().
bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  std::uint8_t mask = pqc::ct_memeq_mask(a.data(), b.data(), a.size());
  pqc::ct_declassify(&mask, sizeof mask);  // whether they match is public
  return mask != 0;
}

void poison(const void* p, std::size_t n) noexcept { pqc::ct_poison(p, n); }

void declassify(const void* p, std::size_t n) noexcept { pqc::ct_declassify(p, n); }

bool checking() noexcept { return pqc::ct_checking(); }

}  // namespace ovra_crypto::ct
