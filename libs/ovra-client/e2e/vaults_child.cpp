// A child process for the tests of a process ended in the middle of a vault
// operation: opens the profile in argv[2] and runs one operation, chosen by
// argv[1]:
//   export ID DEST          vault_export of the local vault item ID to DEST
//   download ID DEST        cloud_download of the cloud entry ID to DEST
//   open-half FILE DEST     opens the local vault's sealed file FILE (a
//                           name in the profile's "vault") into DEST with
//                           this device's key, and ends the process,
//                           status 0, once half of the envelope is read
//   revoke DEVICE REASON    revoke_device, then kills itself with SIGKILL
//                           whatever the revocation gave
// Exit status: 0 when the operation ran to its end, 1 when the profile did
// not open or the operation failed, 2 for wrong arguments.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ovra/client/client.h"
#include "ovra/client/keys.h"
#include "ovra/client/messaging/files.h"
#include "ovra/client/vaults/cloud_vault.h"
#include "ovra/client/vaults/devices.h"
#include "ovra/client/vaults/local_vault.h"
#include "ovra/envelope/stream.h"

namespace {

namespace fs = std::filesystem;

// An envelope's bytes up to `end`, where the process ends at once.
class EndingSource final : public ovra_envelope::ByteSource {
 public:
  EndingSource(std::span<const std::uint8_t> bytes, std::size_t end) : bytes_(bytes), end_(end) {}
  [[nodiscard]] ovra_envelope::ReadResult read(std::span<std::uint8_t> out) override {
    if (pos_ == end_) ::_exit(0);
    const std::size_t n = std::min(out.size(), end_ - pos_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    return n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t end_;
  std::size_t pos_ = 0;
};

int open_half(const ovra_client::Client& c, const fs::path& sealed_file, const fs::path& dest) {
  std::ifstream in(sealed_file, std::ios::binary);
  const std::vector<std::uint8_t> sealed(std::istreambuf_iterator<char>(in), {});
  if (sealed.empty()) return 1;
  auto keys = ovra_client::device_keys(c, 1);
  if (!keys) return 1;
  const ovra_crypto::VerifyingKey mine = keys->first.verifying_key();
  EndingSource src(sealed, sealed.size() / 2);
  (void)ovra_client::decrypt_source_to(c, src, dest, keys->second, [&mine](const ovra_crypto::Digest&) {
    return std::optional<ovra_crypto::VerifyingKey>(mine);
  });
  return 1;  // the source ends the process before the opening returns
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string_view op(argv[1]);
  if (op != "export" && op != "download" && op != "open-half" && op != "revoke") return 2;
  const auto protector = ovra_client::Protector::passphrase_with("correct horse battery staple", {256, 1, 1});
  auto client = ovra_client::Client::open(argv[2], protector);
  if (!client) return 1;
  if (op == "export") return ovra_client::vault_export(*client, argv[3], argv[4]) ? 0 : 1;
  if (op == "download") return ovra_client::cloud_download(*client, argv[3], argv[4]) ? 0 : 1;
  if (op == "open-half") return open_half(*client, fs::path(argv[2]) / "vault" / argv[3], argv[4]);
  (void)ovra_client::revoke_device(*client, argv[3], argv[4]);
  ::raise(SIGKILL);
  return 1;
}
