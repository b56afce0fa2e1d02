// Fuzz entry for the key store file: every input is read as the text of
// "keystore.json" and, inside it, as the JSON of the sealed secrets. What
// reads must write back to a text that reads to an equal record.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ovra/client/keystore.h"
#include "ovra/client/secrets.h"
#include "ovra/json/read.h"
#include "ovra/json/write.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void keystore_file(const ovra_json::Value& tree) {
  ovra_client::KeystoreFile file;
  auto ok = ovra_json::read_value(tree, file);
  if (!ok) {
    check(!ok.error().to_string().empty());
    return;
  }
  const std::string text = file.to_text();
  auto again = ovra_json::parse(text);
  check(again.has_value());
  ovra_client::KeystoreFile back;
  check(ovra_json::read_value(*again, back).has_value() && back == file);
}

void secrets(const ovra_json::Value& tree) {
  ovra_client::Secrets s;
  if (!ovra_json::read_value(tree, s)) return;
  ovra_json::Writer w;
  ovra_json::write_value(w, s);
  auto again = ovra_json::parse(w.bytes());
  check(again.has_value());
  ovra_client::Secrets back;
  check(ovra_json::read_value(*again, back).has_value() && back == s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto tree = ovra_json::parse(std::span<const std::uint8_t>(data, size));
  if (!tree) return 0;
  keystore_file(*tree);
  secrets(*tree);
  return 0;
}
