#include "ovra/client/request_key.h"

#include <cstdint>
#include <vector>

#include "ovra/crypto/hash.h"

namespace ovra_client {

namespace fs = std::filesystem;

std::string request_key(std::string_view command, std::span<const std::string> values,
                        std::span<const fs::path> files) {
  std::vector<std::string> file_parts;
  file_parts.reserve(files.size());
  for (const auto& f : files) {
    std::error_code ec;
    const auto size = fs::file_size(f, ec);
    const auto changed = fs::last_write_time(f, ec).time_since_epoch().count();
    file_parts.push_back(fs::absolute(f, ec).lexically_normal().string() + "\n" + std::to_string(size) + "\n" + std::to_string(changed));
  }
  std::vector<std::span<const std::uint8_t>> spans;
  spans.reserve(values.size() + file_parts.size());
  for (const auto& v : values) spans.emplace_back(reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
  for (const auto& p : file_parts) spans.emplace_back(reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
  const std::string label = "ovra/v1/" + std::string(command);
  return ovra_crypto::hash::to_hex(ovra_crypto::hash::sha384_parts(label, spans));
}

}  // namespace ovra_client
