// Fuzz entry for the state file's contents: every input is read as the
// compact JSON of State (what opening "state.bin" yields). What reads must
// write back to a text that reads to an equal state, and writing twice must
// give the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ovra/client/state.h"
#include "ovra/json/read.h"
#include "ovra/json/write.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto tree = ovra_json::parse(std::span<const std::uint8_t>(data, size));
  if (!tree) return 0;
  ovra_client::State state;
  if (auto ok = ovra_json::read_value(*tree, state); !ok) {
    check(!ok.error().to_string().empty());
    return 0;
  }
  ovra_json::Writer w;
  ovra_json::write_value(w, state);
  auto again = ovra_json::parse(w.bytes());
  check(again.has_value());
  ovra_client::State back;
  check(ovra_json::read_value(*again, back).has_value() && back == state);
  ovra_json::Writer w2;
  ovra_json::write_value(w2, back);
  check(std::ranges::equal(w.bytes(), w2.bytes()));
  return 0;
}
