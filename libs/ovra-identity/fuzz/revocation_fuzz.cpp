// Fuzz entry: every input is read as a revocation.
#include "decode_fuzz.h"
#include "ovra/identity/cert.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ovra_identity_fuzz::round_trip<ovra_identity::Revocation>(std::span<const std::uint8_t>(data, size));
  return 0;
}
