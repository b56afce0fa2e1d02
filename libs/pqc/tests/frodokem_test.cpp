// FrodoKEM-1344-SHAKE (salted) against the known-answer cases of
// tests/data/frodokem1344shake.json (KAT counts 0 and 1).
#include "pqc/frodokem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../src/frodokem/frodo_internal.h"
#include "../src/frodokem/shake128x4.h"
#include "pqc/keccak.h"
#include "vectors.h"

namespace {

using pqc::test::hex;
using pqc::test::unhex;
namespace frodo = pqc::frodo;

// One known-answer case, decoded from hex. The name comes from the "src" field and labels failures
// through SCOPED_TRACE. ss is the secret for ct as stored, and ss_reject is the one for ct with
// the lowest bit of its first byte flipped.
struct Case {
  std::string name;
  std::vector<std::uint8_t> keygen_rnd, encaps_rnd, pk, sk, ct, ss, ss_reject;
};

// Keeps the order of the file, which front() and back() in the tests below rely on. A missing key
// makes at() throw, so a malformed file fails loudly instead of yielding a half-filled case.
std::vector<Case> load_cases() {
  const auto j = pqc::test::load_vectors("frodokem1344shake.json");
  std::vector<Case> out;
  for (const auto& c : j.at("cases")) {
    Case k;
    k.name = c.at("src").get<std::string>();
    k.keygen_rnd = unhex(c.at("keygen_randomness").get<std::string>());
    k.encaps_rnd = unhex(c.at("encaps_randomness").get<std::string>());
    k.pk = unhex(c.at("pk").get<std::string>());
    k.sk = unhex(c.at("sk").get<std::string>());
    k.ct = unhex(c.at("ct").get<std::string>());
    k.ss = unhex(c.at("ss").get<std::string>());
    k.ss_reject = unhex(c.at("ss_if_ct_byte0_bit0_flipped").get<std::string>());
    out.push_back(std::move(k));
  }
  return out;
}

// The file is parsed once, at the first call, and the vector then lives until the program ends, so
// references and data pointers taken from it stay valid in the tests. Loading inside the function
// also means that an exception is raised in the running test and not during static initialisation.
const std::vector<Case>& cases() {
  static const std::vector<Case> c = load_cases();
  return c;
}

// Hands out a fixed byte string, in requests of any size, and counts them.
class ReplaySource : public pqc::RandomSource {
 public:
  explicit ReplaySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  bool fill(std::span<std::uint8_t> out) noexcept override {
    ++requests_;
    // A request is served whole or not at all: on failure nothing is copied and pos_ stays put.
    // With 111 bytes stored, a first request for 112 gives 112 > 111 - 0 and is refused. The
    // subtraction cannot wrap, because pos_ never passes the size.
    if (out.size() > bytes_.size() - pos_) return false;
    std::memcpy(out.data(), bytes_.data() + pos_, out.size());
    pos_ += out.size();
    return true;
  }
  std::size_t consumed() const { return pos_; }
  int requests() const { return requests_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  int requests_ = 0;
};

// Fails without touching the buffer, so any zeros a test finds in the outputs afterwards were
// written by the library.
class FailingSource : public pqc::RandomSource {
 public:
  bool fill(std::span<std::uint8_t>) noexcept override { return false; }
};

// A non-repeating counter-mode stream (SHAKE128 of a counter) for the
// round-trip tests that need fresh keys.
class CounterSource : public pqc::RandomSource {
 public:
  bool fill(std::span<std::uint8_t> out) noexcept override {
    std::array<std::uint8_t, 8> c{};
    // The counter is written low byte first, so the first request hashes 51 00 00 00 00 00 00 00
    // and the next one 52 00 and so on. The fixed start makes the runs repeatable, and the
    // increment after each request keeps two requests from getting the same stream.
    for (int i = 0; i < 8; ++i) c[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ctr_ >> (8 * i));
    ++ctr_;
    pqc::shake128(c, out);
    return true;
  }

 private:
  std::uint64_t ctr_ = 0x51;
};

// Output buffers of the exact key sizes. The vectors must keep their size: pks() and sks() build
// fixed-extent spans over them, and a length that differs from the extent is undefined behaviour.
// The spans borrow the storage, so they must not outlive the struct.
struct Keys {
  std::vector<std::uint8_t> pk = std::vector<std::uint8_t>(frodo::kPublicKeyBytes);
  std::vector<std::uint8_t> sk = std::vector<std::uint8_t>(frodo::kSecretKeyBytes);
  std::span<std::uint8_t, frodo::kPublicKeyBytes> pks() {
    return std::span<std::uint8_t, frodo::kPublicKeyBytes>(pk);
  }
  std::span<std::uint8_t, frodo::kSecretKeyBytes> sks() {
    return std::span<std::uint8_t, frodo::kSecretKeyBytes>(sk);
  }
};

// Same arrangement for one encapsulation. The ciphertext sits in a vector and is passed through
// cts(), while ss is an array and converts to a span by itself.
struct Enc {
  std::vector<std::uint8_t> ct = std::vector<std::uint8_t>(frodo::kCiphertextBytes);
  std::array<std::uint8_t, frodo::kSharedSecretBytes> ss{};
  std::span<std::uint8_t, frodo::kCiphertextBytes> cts() {
    return std::span<std::uint8_t, frodo::kCiphertextBytes>(ct);
  }
};

// True for an empty span as well, so it proves something only for buffers of known, non-zero size.
bool all_zero(std::span<const std::uint8_t> s) {
  return std::all_of(s.begin(), s.end(), [](std::uint8_t b) { return b == 0; });
}

TEST(FrodoKem, VectorFileShape) {
  // Fatal, since an empty list would let the loops over cases() pass without checking anything and
  // would make front() and back() undefined.
  ASSERT_EQ(cases().size(), 2u);
  for (const auto& c : cases()) {
    // Other tests turn these vectors into fixed-extent spans, which do no length check of their
    // own, so a wrong length in the file has to show up here.
    EXPECT_EQ(c.keygen_rnd.size(), frodo::kKeygenRandomBytes);
    EXPECT_EQ(c.encaps_rnd.size(), frodo::kEncapsRandomBytes);
    EXPECT_EQ(c.pk.size(), frodo::kPublicKeyBytes);
    EXPECT_EQ(c.sk.size(), frodo::kSecretKeyBytes);
    EXPECT_EQ(c.ct.size(), frodo::kCiphertextBytes);
    EXPECT_EQ(c.ss.size(), frodo::kSharedSecretBytes);
    EXPECT_EQ(c.ss_reject.size(), frodo::kSharedSecretBytes);
  }
}

TEST(FrodoKem, KeygenInternalMatchesKat) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    Keys k;
    // The randomness is passed in directly, so this checks the key derivation apart from the
    // drawing of random bytes, which the next test covers.
    frodo::keygen_internal(std::span<const std::uint8_t, frodo::kKeygenRandomBytes>(c.keygen_rnd), k.pks(),
                           k.sks());
    EXPECT_EQ(hex(k.pk), hex(c.pk));
    EXPECT_EQ(hex(k.sk), hex(c.sk));
  }
}

TEST(FrodoKem, KeygenDrawsExactly112BytesAsSSeedSEZ) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // The stream carries extra bytes: keygen must take the first 112 only.
    std::vector<std::uint8_t> stream = c.keygen_rnd;
    // With the surplus in place, drawing too much would succeed and show up in consumed() instead
    // of ending as a source failure.
    stream.insert(stream.end(), c.encaps_rnd.begin(), c.encaps_rnd.end());
    ReplaySource rng(stream);
    Keys k;
    ASSERT_TRUE(frodo::keygen(rng, k.pks(), k.sks()).has_value());
    EXPECT_EQ(rng.consumed(), frodo::kKeygenRandomBytes);
    // Matching keys also prove the order of the draws: the bytes are s, seedSE and z in sequence,
    // and swapping two of them would change the result.
    EXPECT_EQ(hex(k.pk), hex(c.pk));
    EXPECT_EQ(hex(k.sk), hex(c.sk));
  }
}

TEST(FrodoKem, KeygenRngFailure) {
  FailingSource bad;
  Keys k;
  // Filled with a non-zero pattern first, so that the all_zero checks pass only if keygen itself
  // clears both outputs on failure.
  std::fill(k.pk.begin(), k.pk.end(), 0xAA);
  std::fill(k.sk.begin(), k.sk.end(), 0xAA);
  auto r = frodo::keygen(bad, k.pks(), k.sks());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), pqc::Error::RngFailure);
  EXPECT_TRUE(all_zero(k.pk));
  EXPECT_TRUE(all_zero(k.sk));

  // A source that runs dry part-way is a failure too.
  ReplaySource short_rng(std::vector<std::uint8_t>(frodo::kKeygenRandomBytes - 1, 7));
  // However keygen splits its draws, they add up to one byte more than the source holds (112
  // against 111), so one of the requests must be refused.
  r = frodo::keygen(short_rng, k.pks(), k.sks());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), pqc::Error::RngFailure);
}

TEST(FrodoKem, EncapsInternalMatchesKat) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    Enc e;
    auto r = frodo::encaps_internal(
        c.pk, std::span<const std::uint8_t, frodo::kEncapsRandomBytes>(c.encaps_rnd), e.cts(), e.ss);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(hex(e.ct), hex(c.ct));
    EXPECT_EQ(hex(e.ss), hex(c.ss));
  }
}

TEST(FrodoKem, EncapsDrawsUThenSalt) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // The source holds exactly the bytes needed: drawing more makes encaps fail, drawing fewer
    // shows in consumed(), and taking the salt before u would change ct and ss.
    ReplaySource rng(c.encaps_rnd);
    Enc e;
    ASSERT_TRUE(frodo::encaps(c.pk, rng, e.cts(), e.ss).has_value());
    EXPECT_EQ(rng.consumed(), frodo::kEncapsRandomBytes);
    EXPECT_EQ(hex(e.ct), hex(c.ct));
    EXPECT_EQ(hex(e.ss), hex(c.ss));
  }
}

TEST(FrodoKem, EncapsErrorsZeroOutputs) {
  const auto& c = cases().front();
  FailingSource bad;
  Enc e;
  std::fill(e.ct.begin(), e.ct.end(), 0xAA);
  e.ss.fill(0xAA);
  // The public key is valid here, so the failing source is the only possible cause of the error.
  auto r = frodo::encaps(c.pk, bad, e.cts(), e.ss);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), pqc::Error::RngFailure);
  EXPECT_TRUE(all_zero(e.ct));
  EXPECT_TRUE(all_zero(e.ss));

  const std::span<const std::uint8_t> pk(c.pk);
  for (std::size_t len : {std::size_t{0}, frodo::kPublicKeyBytes - 1, frodo::kPublicKeyBytes + 1}) {
    SCOPED_TRACE(len);
    std::vector<std::uint8_t> bad_pk(c.pk.begin(), c.pk.end());
    // Shortening drops the tail and lengthening appends a zero byte, so the key one byte too long
    // still starts with a valid key and only its length can give it away.
    bad_pk.resize(len);
    std::fill(e.ct.begin(), e.ct.end(), 0xAA);
    e.ss.fill(0xAA);
    // A fresh source with enough bytes for each length, so that BadLength cannot be masked by a
    // random-source failure.
    ReplaySource rng(c.encaps_rnd);
    r = frodo::encaps(bad_pk, rng, e.cts(), e.ss);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), pqc::Error::BadLength);
    EXPECT_TRUE(all_zero(e.ct));
    EXPECT_TRUE(all_zero(e.ss));
    // Only the error is checked for this call: the outputs are still zero from the one above and
    // were not refilled, so looking at them would prove nothing.
    r = frodo::encaps_internal(bad_pk, std::span<const std::uint8_t, frodo::kEncapsRandomBytes>(c.encaps_rnd),
                               e.cts(), e.ss);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), pqc::Error::BadLength);
  }
}

TEST(FrodoKem, DecapsMatchesKat) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    std::array<std::uint8_t, frodo::kSharedSecretBytes> ss{};
    ASSERT_TRUE(frodo::decaps(c.sk, c.ct, ss).has_value());
    EXPECT_EQ(hex(ss), hex(c.ss));
  }
}

TEST(FrodoKem, ImplicitRejectionMatchesKat) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> ct = c.ct;
    // Must be this very bit, since ss_reject was recorded for it. decaps still reports success: a
    // rejected ciphertext is visible only through the different secret.
    ct[0] ^= 1;
    std::array<std::uint8_t, frodo::kSharedSecretBytes> ss{};
    ASSERT_TRUE(frodo::decaps(c.sk, ct, ss).has_value());
    EXPECT_EQ(hex(ss), hex(c.ss_reject));
  }
}

// Tampering in c1 (last entry), c2 or the salt also gives the rejection
// secret SHAKE256(ct' || s), s being the first 32 bytes of sk.
TEST(FrodoKem, ImplicitRejectionEveryPart) {
  const auto& c = cases().back();
  // The offsets sit on the borders between the parts. c1 is 8 x 1344 entries of two bytes, 21504
  // bytes, so it ends at 21503; c2 is 8 x 8 entries, 128 bytes, from 21504 to 21631; the salt runs
  // from 21632 to the end.
  for (std::size_t pos : {std::size_t{21503}, std::size_t{21504}, std::size_t{21631}, std::size_t{21632},
                          frodo::kCiphertextBytes - 1}) {
    SCOPED_TRACE(pos);
    std::vector<std::uint8_t> ct = c.ct;
    ct[pos] ^= 0x80;
    std::array<std::uint8_t, frodo::kSharedSecretBytes> ss{};
    ASSERT_TRUE(frodo::decaps(c.sk, ct, ss).has_value());
    // The expected secret is computed here, because the vector file has a rejection value for byte
    // 0 only. The hash takes the whole tampered ciphertext, salt included, and then s.
    pqc::Shake256 h;
    h.absorb(ct);
    h.absorb(std::span<const std::uint8_t>(c.sk.data(), 32));
    std::array<std::uint8_t, 32> expect{};
    h.squeeze(expect);
    EXPECT_EQ(hex(ss), hex(expect));
    // Guards against a decaps that ignores the changed byte and returns the valid secret.
    EXPECT_NE(hex(ss), hex(c.ss));
  }
}

TEST(FrodoKem, DecapsBadLengths) {
  const auto& c = cases().front();
  std::array<std::uint8_t, frodo::kSharedSecretBytes> ss{};
  // Empty, one byte short and one byte long: the length must match exactly, and ss is refilled
  // before each call so that the zeroing is seen every time.
  for (std::size_t len : {std::size_t{0}, frodo::kSecretKeyBytes - 1, frodo::kSecretKeyBytes + 1}) {
    std::vector<std::uint8_t> sk(c.sk.begin(), c.sk.end());
    sk.resize(len);
    ss.fill(0xAA);
    auto r = frodo::decaps(sk, c.ct, ss);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), pqc::Error::BadLength);
    EXPECT_TRUE(all_zero(ss));
  }
  // 21632 is the length of c1 and c2 without the salt, so a ciphertext that merely lacks its salt
  // must be refused too.
  for (std::size_t len :
       {std::size_t{0}, std::size_t{21632}, frodo::kCiphertextBytes - 1, frodo::kCiphertextBytes + 1}) {
    std::vector<std::uint8_t> ct(c.ct.begin(), c.ct.end());
    ct.resize(len);
    ss.fill(0xAA);
    auto r = frodo::decaps(c.sk, ct, ss);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), pqc::Error::BadLength);
    EXPECT_TRUE(all_zero(ss));
  }
}

// Every implementation of the four-way SHAKE128 used for A (generic, AVX2,
// AVX-512), and the eight-way one, gives, row for row, SHAKE128(<i>_16 ||
// seedA) as computed by the one-way sponge of pqc/keccak.h, including rows
// whose index needs both bytes. seedA is taken from a known-answer public
// key.
TEST(FrodoKem, MatrixRowsEveryImplementation) {
  namespace d = pqc::frodo::detail;
  constexpr std::size_t n = 1344;
  // seedA is the first 16 bytes of the public key. The pointer stays valid because cases() keeps
  // its vector for the whole run.
  const std::uint8_t* seed_a = cases().front().pk.data();
  // Rows row .. row + count - 1, as rows[r * n + j], against the sponge.
  auto check = [seed_a](std::size_t row, std::size_t count, const std::vector<std::uint16_t>& rows) {
    for (std::size_t r = 0; r < count; ++r) {
      // Two index bytes, low byte first, then the 16 bytes of seedA. Row 1343 is 0x053F, so its
      // input starts with 3F 05.
      std::array<std::uint8_t, 18> in{};
      in[0] = static_cast<std::uint8_t>(row + r);
      in[1] = static_cast<std::uint8_t>((row + r) >> 8);
      std::memcpy(in.data() + 2, seed_a, 16);
      std::vector<std::uint8_t> want(2 * n);
      pqc::shake128(in, want);
      std::vector<std::uint8_t> got(2 * n);
      for (std::size_t j = 0; j < n; ++j) {
        // Entries are split into bytes low byte first by shifting, so the comparison with the
        // sponge output does not depend on the byte order of the host.
        got[2 * j] = static_cast<std::uint8_t>(rows[r * n + j]);
        got[2 * j + 1] = static_cast<std::uint8_t>(rows[r * n + j] >> 8);
      }
      EXPECT_EQ(hex(got), hex(want)) << "row " << row + r;
    }
  };
  for (const auto impl : {d::X4Impl::Generic, d::X4Impl::Avx2, d::X4Impl::Avx512}) {
    SCOPED_TRACE(static_cast<int>(impl));
    // Asked before the call, as the processor may lack the instructions. The skip is printed so
    // that a run with less coverage can be told from a full one.
    if (!d::x4_impl_available(impl)) {
      std::printf("four-way implementation %d not available here, skipped\n", static_cast<int>(impl));
      continue;
    }
    // Each start covers four rows: 252 to 255 are the last whose index fits one byte, 256 to 259
    // the first with a non-zero high byte, and 1340 to 1343 the end of the matrix.
    for (std::size_t row : {std::size_t{0}, std::size_t{252}, std::size_t{256}, std::size_t{1340}}) {
      std::vector<std::uint16_t> rows(4 * n);
      ASSERT_TRUE(d::gen_a_rows_x4_using(impl, seed_a, row, rows.data()));
      check(row, 4, rows);
    }
  }
  // The eight-way form (AVX-512, or two four-way passes without it).
  for (std::size_t row : {std::size_t{0}, std::size_t{248}, std::size_t{1336}}) {
    // Rows 248 to 255 end at the last one-byte index, and 1336 to 1343 are the last eight rows,
    // with both index bytes in use.
    SCOPED_TRACE("eight-way");
    std::vector<std::uint16_t> rows(8 * n);
    d::gen_a_rows_x8(seed_a, row, rows.data());
    check(row, 8, rows);
  }
}

// Every implementation of the two products with A the processor offers
// (AVX2, AVX-512BW) gives the same B = A S + E and B' = S' A + E' as the
// portable one, on error-distributed S and E and on full-range ones (every
// product and sum wraps mod 2^16).
TEST(FrodoKem, ProductsEveryImplementation) {
  namespace d = pqc::frodo::detail;
  const std::uint8_t* seed_a = cases().front().pk.data();
  for (const bool sampled : {true, false}) {
    SCOPED_TRACE(sampled ? "sampled" : "full range");
    std::array<std::uint8_t, 64> seed{};
    // The first seed byte separates the two rounds and the second separates S from E. Without the
    // change of seed[1], E would repeat S, since both streams use the same separator.
    seed[0] = sampled ? 1 : 2;
    std::vector<std::uint16_t> s(d::kNNbar), e(d::kNNbar);
    d::sampling_stream(d::kKeygenSep, seed.data(), s.data(), s.size());
    seed[1] = 1;
    d::sampling_stream(d::kKeygenSep, seed.data(), e.data(), e.size());
    // sample_matrix maps the raw words to the error distribution in place. Skipping it leaves full
    // 16-bit values, which exercise the wrap-around that small errors might not reach.
    if (sampled) {
      d::sample_matrix(s.data(), s.size());
      d::sample_matrix(e.data(), e.size());
    }
    std::vector<std::uint16_t> want_as(d::kNNbar), want_sa(d::kNNbar);
    // The portable results are the reference for both products. The same two buffers serve as S
    // and E here and as S' and E' in the next call, since both shapes have kNNbar entries.
    ASSERT_TRUE(d::mul_add_as_plus_e_using(d::ProductImpl::Portable, seed_a, s.data(), e.data(), want_as.data()));
    ASSERT_TRUE(d::mul_add_sa_plus_e_using(d::ProductImpl::Portable, seed_a, s.data(), e.data(), want_sa.data()));
    for (const auto impl : {d::ProductImpl::Avx2, d::ProductImpl::Avx512}) {
      SCOPED_TRACE(static_cast<int>(impl));
      if (!d::product_impl_available(impl)) {
        std::printf("product implementation %d not available here, skipped\n", static_cast<int>(impl));
        continue;
      }
      std::vector<std::uint16_t> got(d::kNNbar);
      // The vector forms must agree with the reference bit for bit, so whole matrices are compared
      // with no tolerance.
      ASSERT_TRUE(d::mul_add_as_plus_e_using(impl, seed_a, s.data(), e.data(), got.data()));
      EXPECT_EQ(got, want_as) << "A S + E";
      ASSERT_TRUE(d::mul_add_sa_plus_e_using(impl, seed_a, s.data(), e.data(), got.data()));
      EXPECT_EQ(got, want_sa) << "S' A + E'";
    }
  }
}

TEST(FrodoKem, FreshKeysRoundTrip) {
  // One source for both rounds, so its counter runs on and every key and encapsulation gets new
  // bytes. Creating it inside the loop would repeat the first round.
  CounterSource rng;
  for (int i = 0; i < 2; ++i) {
    Keys k;
    ASSERT_TRUE(frodo::keygen(rng, k.pks(), k.sks()).has_value());
    Enc e;
    ASSERT_TRUE(frodo::encaps(k.pk, rng, e.cts(), e.ss).has_value());
    std::array<std::uint8_t, frodo::kSharedSecretBytes> ss{};
    ASSERT_TRUE(frodo::decaps(k.sk, e.ct, ss).has_value());
    // No recorded answer exists for these keys, so the check is that both sides arrive at the same
    // secret.
    EXPECT_EQ(hex(ss), hex(e.ss));
    // The same key encapsulated again gives a different ciphertext and secret.
    Enc e2;
    ASSERT_TRUE(frodo::encaps(k.pk, rng, e2.cts(), e2.ss).has_value());
    EXPECT_NE(hex(e2.ct), hex(e.ct));
    EXPECT_NE(hex(e2.ss), hex(e.ss));
  }
}

}  // namespace
