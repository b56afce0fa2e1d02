// Fuzz entry for the request bodies the account server reads: every input is
// read as each request record. Nothing may crash; a refusal carries a
// message, and a body that reads is written and read again to the same text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "ovra/wire/server_records.h"

namespace {

using namespace ovra_client;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

template <class T>
void body(std::span<const std::uint8_t> in) {
  auto r = ovra_json::from_bytes<T>(in);
  if (!r) {
    check(!r.error().message.empty());
    return;
  }
  const RequestBody written = to_body(*r);
  if (!written.writable()) return;  // a text that is not UTF-8 is never sent
  auto again = ovra_json::from_bytes<T>(written.bytes());
  check(again.has_value());
  const RequestBody rewritten = to_body(*again);
  check(std::ranges::equal(rewritten.bytes(), written.bytes()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  body<ChallengeRequest>(in);
  body<SessionRequest>(in);
  body<CreateAccountRequest>(in);
  body<LogAppendRequest>(in);
  body<PrekeyUpload>(in);
  body<EnrollBeginRequest>(in);
  body<RevealRequest>(in);
  body<ManagerNonceRequest>(in);
  body<ApproveRequest>(in);
  body<RecoveryKitRequest>(in);
  body<RecoveryFetchRequest>(in);
  body<RecoveryLogRequest>(in);
  body<RecoveryCompleteRequest>(in);
  body<PushRegisterRequest>(in);
  body<MessagePost>(in);
  body<AckRequest>(in);
  return 0;
}
