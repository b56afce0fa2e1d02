// Fuzz entry for the server's answers: every input is decoded as each
// record the client reads from the account server (the strict ones, the
// lenient ones and those handed on whole), and as an error answer.
// Nothing may crash; a refusal is a Network error with a text.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ovra/client/api.h"
#include "ovra/wire/answers.h"
#include "ovra/wire/server_records.h"

namespace {

using namespace ovra_client;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

template <class T>
void answer(std::span<const std::uint8_t> in) {
  auto r = Api::decode<T>(in);
  if (!r) check(r.error().kind() == ClientError::Kind::Network && !r.error().detail().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  answer<ErrorAnswer>(in);
  answer<ChallengeAnswer>(in);
  answer<SessionAnswer>(in);
  answer<DirectoryAnswer>(in);
  answer<RecoveryFetchAnswer>(in);
  answer<PrekeyCountAnswer>(in);
  answer<std::vector<InboxItem>>(in);
  answer<std::vector<VaultObject>>(in);
  answer<std::vector<DeviceInfo>>(in);
  answer<std::vector<Pending>>(in);
  answer<std::vector<DeviceBundle>>(in);
  answer<IceAnswer>(in);
  answer<StorageUsageAnswer>(in);
  answer<answers::EnrollBegin>(in);
  answer<answers::EnrollStatus>(in);
  answer<answers::VaultCreated>(in);
  answer<answers::PushRegistered>(in);
  answer<answers::MessagePosted>(in);
  answer<answers::BlobCreated>(in);
  answer<answers::BlobStatus>(in);
  answer<answers::BlobUrls>(in);
  if (auto log = Api::decode<LogAnswer>(in)) (void)api::log_entries(*log);
  return 0;
}
