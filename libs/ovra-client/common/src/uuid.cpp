/*
 * Draws 16 random bytes, overwrites the version and variant bits, and formats the result as text;
 * a failed draw returns its error instead.
 */
#include "ovra/client/uuid.h"

#include <array>
#include <cstdint>

#include "ovra/crypto/rand.h"

namespace ovra_client::uuid {

Result<std::string> v4() {
  auto random = ovra_crypto::rand::bytes<16>();
  if (!random) return std::unexpected(ClientError(random.error()));
  std::array<std::uint8_t, 16>& b = *random;
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return client::uuid_text(b);
}

}  // namespace ovra_client::uuid
