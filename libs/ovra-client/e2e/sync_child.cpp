// A child process for the crash tests of receiving: opens the profile in
// argv[1] and syncs it, ending itself at the file replacement step argv[2]
// the way a crash there would. Each replacement counts as two steps, just
// before its rename and just after it, counted from 1 in the order they
// happen. Exit status: 0 when the sync ran to its end, kStopped when the
// process stopped itself, 1 when the profile did not open or the sync
// failed, 2 for wrong arguments.
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "ovra/client/client.h"
#include "ovra/client/keystore.h"
#include "ovra/client/messaging/inbound.h"

namespace {

constexpr int kStopped = 42;
long g_stop_at = 0;
long g_step = 0;

void on_replace(const std::filesystem::path&, bool) {
  if (++g_step == g_stop_at) ::_exit(kStopped);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string_view step(argv[2]);
  if (std::from_chars(step.data(), step.data() + step.size(), g_stop_at).ec != std::errc{}) return 2;
  const auto protector =
      ovra_client::Protector::passphrase_with("correct horse battery staple", {256, 1, 1});
  auto client = ovra_client::Client::open(argv[1], protector);
  if (!client) return 1;
  ovra_client::keystore::set_replace_observer(&on_replace);
  return ovra_client::sync(*client) ? 0 : 1;
}
