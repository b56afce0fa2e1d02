/*
 * Pins the byte format that Writer produces and Reader takes back: big-endian integers, a
 * four-byte count before strings and byte fields, and nothing before fixed fields. Exact hex
 * strings fix the layout, and a round trip covers the field kinds together. Further cases fix the
 * error reasons, the size limit and the UTF-8 rules. Random input then checks that the reader's
 * position stays inside the buffer.
 */
#include "ovra/crypto/canon.h"

#include <gtest/gtest.h>

#include <random>

#include "test_util.h"

namespace {

using ovra_crypto::CryptoError;
using ovra_crypto::Reader;
using ovra_crypto::Writer;
using ovra_test::hex;

TEST(Canon, WriterLayout) {
  EXPECT_EQ(hex(Writer().str("abc").into_bytes()), "00000003616263");
  EXPECT_EQ(hex(Writer().bytes({}).into_bytes()), "00000000");
  EXPECT_EQ(hex(Writer().u16(1).into_bytes()), "0001");
  EXPECT_EQ(hex(Writer().i64(-1).into_bytes()), "ffffffffffffffff");
  // Reads as ab, then 01020304, then eight bytes holding 5, then 09 08 with no count in front.
  EXPECT_EQ(hex(Writer().u8(0xab).u32(0x01020304).u64(5).fixed(std::vector<std::uint8_t>{9, 8}).into_bytes()),
            "ab01020304000000000000000509" "08");
}

TEST(Canon, RoundTripEveryFieldKind) {
  const std::vector<std::uint8_t> blob{1, 2, 3};
  const std::vector<std::uint8_t> fp(48, 0x5a);
  // Several values sit at the edge of their range, where a lost bit or a sign error would show.
  // The string holds a two-byte character, so its count is 3, not 2.
  auto bytes = Writer().u8(7).u16(65535).u32(0xdeadbeef).u64(~0ull).i64(INT64_MIN).str("h\xc3\xa9").bytes(blob).fixed(fp).into_bytes();
  Reader r(bytes);
  EXPECT_EQ(r.u8().value(), 7);
  EXPECT_EQ(r.u16().value(), 65535);
  EXPECT_EQ(r.u32().value(), 0xdeadbeefu);
  EXPECT_EQ(r.u64().value(), ~0ull);
  EXPECT_EQ(r.i64().value(), INT64_MIN);
  EXPECT_EQ(r.str().value(), "h\xc3\xa9");
  auto b = r.bytes().value();
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.end()), blob);
  EXPECT_EQ(hex(r.fixed<48>().value()), hex(fp));
  EXPECT_TRUE(r.finish());
}

TEST(Canon, ReaderErrors) {
  const auto m = [](std::string_view why) { return CryptoError::malformed(why); };
  {
    const std::vector<std::uint8_t> three{0, 0, 0};
    Reader r(three);
    EXPECT_EQ(r.u32().error(), m("truncated input"));
    // A failed read leaves the position where it was.
    EXPECT_EQ(r.pos(), 0u);
  }
  {
    const std::vector<std::uint8_t> empty_field{0, 0, 0, 0};
    Reader r(empty_field);
    EXPECT_TRUE(r.bytes().value().empty());
    EXPECT_EQ(r.pos(), 4u);
  }
  {
    // A count above 64 MiB is "field too large" even though the input is short.
    const std::vector<std::uint8_t> huge{0x04, 0x00, 0x00, 0x01};
    // 0x04000001 is 67,108,865, one above the limit, so the size test has to come before the test
    // for remaining bytes.
    Reader r(huge);
    EXPECT_EQ(r.bytes().error(), m("field too large"));
  }
  {
    const std::vector<std::uint8_t> short_field{0, 0, 0, 5, 1, 2, 3};
    Reader r(short_field);
    EXPECT_EQ(r.bytes().error(), m("truncated input"));
  }
  {
    const std::vector<std::uint8_t> bad_utf8{0, 0, 0, 1, 0xff};
    Reader r(bad_utf8);
    EXPECT_EQ(r.str().error(), m("invalid utf-8"));
  }
  {
    const auto rec = Writer().u16(3).u8(0).into_bytes();
    Reader r(rec);
    ASSERT_TRUE(r.u16());
    // One byte is left after the two of the u16; finish is how a caller notices input that goes on
    // past the last field.
    EXPECT_EQ(r.finish().error(), m("trailing bytes"));
    EXPECT_EQ(r.finish().error().to_string(), "malformed cryptographic input: trailing bytes");
  }
}

TEST(Canon, ExactlySixtyFourMebibytesIsAccepted) {
  std::vector<std::uint8_t> big(4 + ovra_crypto::kMaxFieldBytes, 0);
  big[0] = 0x04;  // 0x04000000 = 67,108,864
  Reader r(big);
  auto v = r.bytes();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), ovra_crypto::kMaxFieldBytes);
  EXPECT_TRUE(r.finish());
}

TEST(Canon, Utf8Validation) {
  struct Row {
    std::string_view bytes;
    bool valid;
  } rows[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xc3", false},              // cut short
      {"\x80", false},              // lone continuation
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(hex(r.bytes));
    EXPECT_EQ(ovra_crypto::is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(r.bytes.data()), r.bytes.size())),
              r.valid);
  }
}

// Any byte string read as a sequence of mixed fields either succeeds or
// fails with one of the four reasons, never crashes, and never reads past
// the input.
TEST(Canon, ArbitraryInputNeverCrashes) {
  // The fixed seed gives each run the same inputs, so a failure can be repeated.
  std::mt19937 gen(1);
  for (int iter = 0; iter < 3000; ++iter) {
    std::vector<std::uint8_t> in(gen() % 40);
    // About a quarter of the bytes are drawn below 8, which makes small counts, and so field reads
    // that succeed, more likely in inputs of at most 39 bytes.
    for (auto& b : in) b = static_cast<std::uint8_t>(gen() % 4 == 0 ? gen() % 8 : gen());
    Reader r(in);
    for (int step = 0; step < 8; ++step) {
      bool ok = false;
      switch (gen() % 5) {
        case 0: ok = r.u8().has_value(); break;
        case 1: ok = r.u64().has_value(); break;
        case 2: ok = r.bytes().has_value(); break;
        case 3: ok = r.str().has_value(); break;
        default: ok = r.fixed<48>().has_value(); break;
      }
      ASSERT_LE(r.pos(), in.size());
      if (!ok) break;
    }
  }
}

}  // namespace
