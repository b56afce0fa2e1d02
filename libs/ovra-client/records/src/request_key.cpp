#include "ovra/client/request_key.h"

#include <cstdint>
#include <vector>

#include <sys/stat.h>

#include "ovra/crypto/hash.h"

namespace ovra_client {

namespace fs = std::filesystem;

namespace {

// A file as a first look sees it: named, and by its size. Its bytes are
// compared by the repeat rule, not here.
std::string file_identity(const fs::path& f) {
  std::error_code ec;
  std::string out = fs::absolute(f, ec).lexically_normal().string();
  struct stat st {};
  if (::stat(f.c_str(), &st) != 0) return out;
  out += '\n';
  out += std::to_string(static_cast<long long>(st.st_size));
  return out;
}

}  // namespace

std::string request_key(std::string_view command, std::span<const std::string> values,
                        std::span<const fs::path> files) {
  std::vector<std::string> file_parts;
  file_parts.reserve(files.size());
  for (const auto& f : files) file_parts.push_back(file_identity(f));
  std::vector<std::span<const std::uint8_t>> spans;
  spans.reserve(values.size() + file_parts.size());
  for (const auto& v : values) spans.emplace_back(reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
  for (const auto& p : file_parts) spans.emplace_back(reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
  const std::string label = "ovra/v1/" + std::string(command);
  return ovra_crypto::hash::to_hex(ovra_crypto::hash::sha384_parts(label, spans));
}

}  // namespace ovra_client
