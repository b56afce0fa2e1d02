// Fuzz target for the message body reader: any byte string is either read
// as a body or refused with an error; a body read is written again and
// must read back equal, and writing must be deterministic.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>

#include "ovra/client/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = ovra_client::MessageBody::from_bytes(std::span<const std::uint8_t>(data, size));
  if (!body) {
    if (body.error().message.empty()) std::abort();
    return 0;
  }
  const auto written = body->to_bytes();
  const auto again = ovra_client::MessageBody::from_bytes(written.bytes());
  if (!again || !(*again == *body)) std::abort();
  const auto rewritten = again->to_bytes();
  if (rewritten.size() != written.size() ||
      !std::equal(written.bytes().begin(), written.bytes().end(), rewritten.bytes().begin())) {
    std::abort();
  }
  return 0;
}
