#include "pqc/keccak.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "keccak_x4.h"
#include "pqc/isa.h"
#include "vectors.h"

namespace {

using pqc::test::hex;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Independent reference: OpenSSL's SHA-3 and SHAKE.
std::vector<std::uint8_t> openssl_digest(const char* name, std::span<const std::uint8_t> in, std::size_t out_len,
                                         bool xof) {
  std::vector<std::uint8_t> out(out_len);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_get_digestbyname(name), nullptr);
  EVP_DigestUpdate(ctx, in.data(), in.size());
  if (xof) {
    EVP_DigestFinalXOF(ctx, out.data(), out.size());
  } else {
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &n);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

TEST(Keccak, PublishedDigests) {
  std::array<std::uint8_t, 32> d256{};
  pqc::sha3_256({}, d256);
  EXPECT_EQ(hex(d256), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");

  std::array<std::uint8_t, 64> d512{};
  const auto abc = bytes_of("abc");
  pqc::sha3_512(abc, d512);
  EXPECT_EQ(hex(d512),
            "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
            "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0");

  std::vector<std::uint8_t> s128(32);
  pqc::shake128({}, s128);
  EXPECT_EQ(hex(s128), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");

  std::vector<std::uint8_t> s256(64);
  pqc::shake256({}, s256);
  EXPECT_EQ(hex(s256),
            "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
            "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be");
}

// Every input length around the rates, absorbed in uneven pieces and
// squeezed in uneven pieces, against OpenSSL.
TEST(Keccak, IncrementalMatchesOpenSsl) {
  std::mt19937 gen(7);
  for (std::size_t len = 0; len <= 3 * 168 + 3; ++len) {
    std::vector<std::uint8_t> in(len);
    for (auto& b : in) b = static_cast<std::uint8_t>(gen());
    const std::size_t out_len = 1 + (len * 7) % 500;

    struct Case {
      const char* name;
      bool xof;
      std::size_t out;
    } cases[] = {{"SHAKE128", true, out_len}, {"SHAKE256", true, out_len}, {"SHA3-256", false, 32}, {"SHA3-512", false, 64}};
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " len " + std::to_string(len));
      const auto want = openssl_digest(c.name, in, c.out, c.xof);
      pqc::KeccakSponge sp = std::string_view(c.name) == "SHAKE128"   ? pqc::KeccakSponge(pqc::kShake128Rate, 0x1F)
                             : std::string_view(c.name) == "SHAKE256" ? pqc::KeccakSponge(pqc::kShake256Rate, 0x1F)
                             : std::string_view(c.name) == "SHA3-256" ? pqc::KeccakSponge(pqc::kSha3_256Rate, 0x06)
                                                                      : pqc::KeccakSponge(pqc::kSha3_512Rate, 0x06);
      std::size_t off = 0, step = 1;
      while (off < in.size()) {
        const std::size_t n = std::min(step, in.size() - off);
        sp.absorb(std::span(in).subspan(off, n));
        off += n;
        step = step * 3 + 1;
      }
      std::vector<std::uint8_t> got(c.out);
      std::size_t o = 0, s = 5;
      while (o < got.size()) {
        const std::size_t n = std::min(s, got.size() - o);
        sp.squeeze(std::span(got).subspan(o, n));
        o += n;
        s = s * 2 + 3;
      }
      EXPECT_EQ(hex(got), hex(want));
    }
  }
}

TEST(Keccak, SqueezeBlocksMatchesSqueeze) {
  const auto seed = bytes_of("seed for block squeezing");
  for (std::size_t blocks : {1u, 2u, 5u}) {
    pqc::Shake128 a, b;
    a.absorb(seed);
    b.absorb(seed);
    std::vector<std::uint8_t> x(blocks * pqc::kShake128Rate), y(x.size() + 10);
    a.squeeze_blocks(x);
    b.squeeze(y);
    EXPECT_EQ(hex(x), hex(std::span(y).first(x.size())));
    std::vector<std::uint8_t> more(10);
    a.squeeze(more);
    EXPECT_EQ(hex(more), hex(std::span(y).subspan(x.size())));
  }
}

std::vector<std::uint8_t> shake(std::size_t rate, std::span<const std::uint8_t> in, std::size_t out_len) {
  std::vector<std::uint8_t> out(out_len);
  if (rate == pqc::kShake256Rate) {
    pqc::shake256(in, out);
  } else {
    pqc::shake128(in, out);
  }
  return out;
}

// The W-way sponge gives each lane what a single sponge gives, for inputs
// around the rate boundaries and with several blocks squeezed.
template <std::size_t W>
void wide_sponge_matches_single() {
  std::mt19937 gen(11);
  for (const std::size_t rate : {pqc::kShake128Rate, pqc::kShake256Rate}) {
    for (const std::size_t len : {std::size_t{0}, std::size_t{33}, std::size_t{34}, std::size_t{66}, rate - 1, rate,
                                  rate + 1, 2 * rate + 5}) {
      std::vector<std::uint8_t> in[W];
      const std::uint8_t* ins[W];
      for (std::size_t j = 0; j < W; ++j) {
        in[j].resize(len);
        for (auto& b : in[j]) b = static_cast<std::uint8_t>(gen());
        ins[j] = in[j].data();
      }
      pqc::detail::KeccakWide<W> wide(rate, 0x1F, ins, len);
      std::vector<std::uint8_t> out[W];
      std::uint8_t* outs[W];
      for (std::size_t j = 0; j < W; ++j) {
        out[j].resize(3 * rate);
        outs[j] = out[j].data();
      }
      wide.squeeze_blocks(outs, 2);
      for (std::size_t j = 0; j < W; ++j) outs[j] += 2 * rate;
      wide.squeeze_blocks(outs, 1);
      for (std::size_t j = 0; j < W; ++j) {
        EXPECT_EQ(hex(out[j]), hex(shake(rate, in[j], 3 * rate))) << "rate " << rate << " length " << len << " lane " << j;
      }
    }
  }
}

TEST(Keccak, FourWaySpongeMatchesSingle) { wide_sponge_matches_single<4>(); }

TEST(Keccak, EightWaySpongeMatchesSingle) {
  if (!pqc::detail::x8_available()) GTEST_SKIP() << "no AVX-512 here, or the portable path is forced";
  wide_sponge_matches_single<8>();
}

// A rider carried through the last lane of several W-way sponges, a few
// blocks each, hashes its input as a single sponge does, finishing alone
// when the wide sponges stop before its input ends; the other lanes give
// what they give without it.
template <std::size_t W>
void rider_matches_single() {
  std::mt19937 gen(13);
  for (const std::size_t rate : {pqc::kShake128Rate, pqc::kShake256Rate}) {
    for (const std::size_t len : {std::size_t{0}, rate - 1, rate, rate + 1, std::size_t{1952}, std::size_t{2592}}) {
      std::vector<std::uint8_t> long_in(len);
      for (auto& b : long_in) b = static_cast<std::uint8_t>(gen());
      pqc::detail::KeccakRider rider(pqc::kShake256Rate, 0x1F, long_in.data(), len);
      for (int pass = 0; pass < 3 && rider.absorbing(); ++pass) {
        std::vector<std::uint8_t> in[W], out[W];
        const std::uint8_t* ins[W];
        std::uint8_t* outs[W];
        for (std::size_t j = 0; j < W; ++j) {
          in[j].resize(34);
          for (auto& b : in[j]) b = static_cast<std::uint8_t>(gen());
          ins[j] = in[j].data();
          out[j].resize(5 * rate);
          outs[j] = out[j].data();
        }
        pqc::detail::KeccakWide<W> wide(rate, 0x1F, ins, 34);
        wide.carry(rider, W - 1);
        wide.squeeze_blocks(outs, 5);
        for (std::size_t j = 0; j + 1 < W; ++j) {
          ASSERT_EQ(hex(out[j]), hex(shake(rate, in[j], 5 * rate))) << "rate " << rate << " length " << len;
        }
      }
      rider.finish();
      std::vector<std::uint8_t> got(64);
      rider.read(got.data(), got.size());
      EXPECT_EQ(hex(got), hex(shake(pqc::kShake256Rate, long_in, 64))) << "rate " << rate << " length " << len;
    }
  }
}

TEST(Keccak, RiderInFourWaySpongeMatchesSingle) { rider_matches_single<4>(); }

TEST(Keccak, RiderInEightWaySpongeMatchesSingle) {
  if (!pqc::detail::x8_available()) GTEST_SKIP() << "no AVX-512 here, or the portable path is forced";
  rider_matches_single<8>();
}

// Blocks moved in and out of the four states give what moving each word
// alone gives, for every count of lanes (the AVX2 form moves four at a
// time and the rest one by one), and clearing states leaves the others.
TEST(Keccak, FourWayLaneMovesMatchWordByWord) {
  std::mt19937_64 gen(12);
  for (std::size_t lanes = 0; lanes <= 25; ++lanes) {
    std::uint64_t s[25][4], want[25][4];
    for (auto& row : s) {
      for (auto& w : row) w = gen();
    }
    std::memcpy(want, s, sizeof s);
    std::vector<std::uint8_t> in[4], out[4];
    const std::uint8_t* ins[4];
    std::uint8_t* outs[4];
    for (std::size_t j = 0; j < 4; ++j) {
      in[j].resize(8 * lanes + 1);  // one byte past the lanes, so that the form reads only its own
      for (auto& b : in[j]) b = static_cast<std::uint8_t>(gen());
      ins[j] = in[j].data();
      for (std::size_t l = 0; l < lanes; ++l) {
        std::uint64_t w = 0;
        for (std::size_t i = 0; i < 8; ++i) w |= std::uint64_t{in[j][8 * l + i]} << (8 * i);
        want[l][j] ^= w;
      }
    }
    pqc::detail::x4_xor_lanes(s, ins, lanes);
    ASSERT_EQ(0, std::memcmp(s, want, sizeof s)) << lanes << " lanes in";

    for (std::size_t j = 0; j < 4; ++j) {
      out[j].assign(8 * lanes + 1, 0xA5);
      outs[j] = out[j].data();
    }
    pqc::detail::x4_copy_lanes(s, outs, lanes);
    for (std::size_t j = 0; j < 4; ++j) {
      for (std::size_t l = 0; l < lanes; ++l) {
        for (std::size_t i = 0; i < 8; ++i) {
          ASSERT_EQ(out[j][8 * l + i], static_cast<std::uint8_t>(s[l][j] >> (8 * i))) << lanes << " lanes out";
        }
      }
      ASSERT_EQ(out[j][8 * lanes], 0xA5) << lanes << " lanes out wrote past them";
    }
  }
  for (unsigned which = 0; which < 16; ++which) {
    std::uint64_t s[25][4];
    for (auto& row : s) {
      for (auto& w : row) w = gen() | 1;
    }
    pqc::detail::x4_clear_states(s, which);
    for (std::size_t l = 0; l < 25; ++l) {
      for (unsigned j = 0; j < 4; ++j) ASSERT_EQ(s[l][j] == 0, (which >> j & 1u) != 0) << which;
    }
  }
}

// The cap on the instruction sets: every value of the two environment
// variables, including the ones nobody should set.
TEST(IsaCap, FollowsTheEnvironment) {
  using pqc::Isa;
  struct Case {
    const char* isa;
    const char* portable;
    Isa want;
  };
  const Case cases[] = {
      {nullptr, nullptr, Isa::Avx512}, {"", nullptr, Isa::Avx512},      {"best", nullptr, Isa::Avx512},
      {"avx2", nullptr, Isa::Avx2},    {"portable", nullptr, Isa::Portable}, {"avx2", "0", Isa::Avx2},
      {"best", "", Isa::Avx512},       {nullptr, "1", Isa::Portable},   {"best", "1", Isa::Portable},
      {"avx2", "yes", Isa::Portable},  {"AVX2", nullptr, Isa::Portable}, {"avx512", nullptr, Isa::Portable},
      {"avx2 ", nullptr, Isa::Portable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pqc::detail::isa_cap_from(c.isa, c.portable), c.want)
        << (c.isa ? c.isa : "(unset)") << " / " << (c.portable ? c.portable : "(unset)");
  }
}

// The road this run takes (each test binary runs once per road, the cap set
// in its environment) is the processor's widest under the cap, and the
// permutations in use are the ones of that road: on the AVX2 road of a
// processor with AVX-512, the four-way AVX2 permutation and no eight-way one.
TEST(IsaCap, PermutationsFollowTheRoad) {
  using pqc::Isa;
  using pqc::detail::X4Impl;
  const Isa cap = pqc::detail::isa_cap_from(std::getenv("OVRA_PQC_ISA"), std::getenv("OVRA_PQC_PORTABLE"));
  ASSERT_EQ(pqc::isa_cap(), cap);
  __builtin_cpu_init();
  const bool avx512 = __builtin_cpu_supports("avx512f");
  const bool avx2 = __builtin_cpu_supports("avx2");
  const Isa offered = avx512 ? Isa::Avx512 : avx2 ? Isa::Avx2 : Isa::Portable;
  const Isa road = std::min(cap, offered);
  EXPECT_EQ(pqc::isa_in_use(), road) << pqc::isa_name(pqc::isa_in_use());
  EXPECT_EQ(pqc::detail::x8_available(), road == Isa::Avx512);
  EXPECT_EQ(pqc::detail::simd_allowed(), cap != Isa::Portable);
  // The four-way AVX-512 form needs AVX-512VL besides.
  const bool x4_avx512 = road == Isa::Avx512 && __builtin_cpu_supports("avx512vl");
  const X4Impl want = x4_avx512 ? X4Impl::Avx512 : road != Isa::Portable ? X4Impl::Avx2 : X4Impl::Generic;
  EXPECT_EQ(pqc::detail::x4_impl_in_use(), want);
  // Hashes ride in spare lanes of wide sponges only off the portable road.
  EXPECT_EQ(pqc::detail::riding_pays(), road != Isa::Portable);
}

// The eight-way permutation (where the processor has AVX-512) is eight
// single permutations, lane for lane, over several rounds of chaining.
TEST(Keccak, EightWayPermutationMatchesSingle) {
  if (!pqc::detail::x8_available()) GTEST_SKIP() << "no AVX-512 here, or the portable path is forced";
  std::mt19937_64 gen(23);
  std::uint64_t x8[25][8];
  std::uint64_t single[8][25];
  for (std::size_t l = 0; l < 25; ++l) {
    for (std::size_t j = 0; j < 8; ++j) single[j][l] = x8[l][j] = gen();
  }
  for (int round = 0; round < 3; ++round) {
    pqc::detail::keccak_f1600_x8(x8);
    for (std::size_t j = 0; j < 8; ++j) {
      pqc::keccak_f1600(single[j]);
      for (std::size_t l = 0; l < 25; ++l) ASSERT_EQ(x8[l][j], single[j][l]) << round << " lane " << l << " state " << j;
    }
  }
}

}  // namespace
