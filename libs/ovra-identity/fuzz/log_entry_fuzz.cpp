// Fuzz entry: every input is read as an identity-log entry.
#include "decode_fuzz.h"
#include "ovra/identity/log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ovra_identity_fuzz::round_trip<ovra_identity::LogEntry>(std::span<const std::uint8_t>(data, size));
  return 0;
}
