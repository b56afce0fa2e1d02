// Constant-time helpers: the one byte comparison every layer uses for
// secrets, tags, key identifiers, fingerprints and commitments, and the
// markers that tell valgrind memcheck which bytes are secret.
//
// Under OVRA_CT_CHECK builds run in valgrind, poisoned bytes are undefined
// to memcheck: any branch or memory index that depends on them is reported
// (the "ct" tests). Elsewhere the markers compile to nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ovra_crypto::ct {

// True when a and b hold the same bytes. The time taken depends only on the
// lengths, which are public: inputs of different lengths are unequal without
// either being read. The outcome itself is public (the caller acts on it),
// so it is declassified before it is returned.
[[nodiscard]] bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// Marks n bytes at p as secret (poison) or as public again (declassify).
void poison(const void* p, std::size_t n) noexcept;
void declassify(const void* p, std::size_t n) noexcept;

// True when the process runs under valgrind with the checks compiled in.
bool checking() noexcept;

}  // namespace ovra_crypto::ct
