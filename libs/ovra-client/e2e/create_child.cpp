// A child process for the crash tests of profile creation: creates an
// account in the profile argv[1] on the server argv[2] with the user name
// argv[3], ending itself at the file replacement step argv[4] the way a
// crash there would. Each replacement counts as two steps, just before its
// rename and just after it, counted from 1 in the order they happen. Exit
// status: 0 when the creation ran to its end, kStopped when the process
// stopped itself, 1 when the creation failed, 2 for wrong arguments.
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "ovra/client/keystore.h"
#include "ovra/client/profile_setup.h"

namespace {

constexpr int kStopped = 42;
long g_stop_at = 0;
long g_step = 0;

void on_replace(const std::filesystem::path&, bool) {
  if (++g_step == g_stop_at) ::_exit(kStopped);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string_view step(argv[4]);
  if (std::from_chars(step.data(), step.data() + step.size(), g_stop_at).ec != std::errc{}) return 2;
  const auto protector = ovra_client::Protector::passphrase_with("correct horse battery staple", {256, 1, 1});
  ovra_client::keystore::set_replace_observer(&on_replace);
  auto made = ovra_client::create_account(argv[1], protector, argv[2], argv[3], "password-child", "child", "desktop");
  return made ? 0 : 1;
}
