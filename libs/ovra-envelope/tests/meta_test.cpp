/*
 * Checks that the metadata record has one exact byte form and that decoding accepts nothing else.
 * One minimal record is compared with literal bytes, which fixes the offsets that the damage tests
 * then patch. Other records go through encode and decode, and absent and empty fields must stay
 * different. Damaged, extended and cut records must all be refused.
 */
#include <gtest/gtest.h>

#include "test_util.h"

namespace ovra_envelope_test {
namespace {

// Blanks may stand between byte pairs but not inside one. Stepping back one before the loop adds
// two moves past a single blank.
Bytes unhex(std::string_view h) {
  Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    if (h[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(nib(h[i]) << 4 | nib(h[i + 1])));
  }
  return out;
}

Metadata full_record() {
  Metadata m(meta::kFile, "3f1c-acct", "9d2e-dev");
  m.name = "r\xc3\xa9sum\xc3\xa9.pdf";
  m.mime = "application/pdf";
  m.size = 0x0102030405060708ull;
  m.created = 1'700'000'000;
  m.extra = pattern(1'000);
  return m;
}

TEST(Metadata, MinimalRecordEncodesToTheKnownBytes) {
  const auto enc = Metadata(1, "a", "b").encode();
  // Version, kind and three absent flags take 5 bytes, the creation time 8, the two one-letter
  // texts 5 each and the empty extra field 4, which gives 27.
  EXPECT_EQ(enc, unhex("0101000000 0000000000000000 0000000161 0000000162 00000000"));
  EXPECT_EQ(enc.size(), 27u);
  auto back = Metadata::decode(enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Metadata(1, "a", "b"));
}

TEST(Metadata, RoundTripsKeepPresenceAndContent) {
  Metadata empty_name(meta::kBackup, "x", "y");
  empty_name.name = "";
  // Offset 2 is the name flag: 01 and a zero length mean present but empty, where an absent name
  // is a single 00.
  const auto enc = empty_name.encode();
  EXPECT_EQ(Bytes(enc.begin() + 2, enc.begin() + 7), unhex("0100000000"));

  for (const Metadata& m : {empty_name, full_record(), Metadata(5, "", "")}) {
    auto back = Metadata::decode(m.encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
    EXPECT_EQ(back->clone(), m);
  }
  EXPECT_NE(*Metadata::decode(empty_name.encode()), Metadata(meta::kBackup, "x", "y"));
}

TEST(Metadata, RefusesEveryMalformedRecord) {
  const Bytes good = Metadata(1, "a", "b").encode();
  const Bytes full = full_record().encode();
  auto with = [](const Bytes& b, std::size_t at, std::uint8_t v) {
    Bytes out(b.size());
    for (std::size_t i = 0; i < b.size(); ++i) out[i] = i == at ? v : b[i];
    return out;
  };
  Bytes bad_utf8 = Metadata(1, "a", "b").encode();
  bad_utf8[17] = 0xff;  // sender_account "a" -> 0xff
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"version 2", with(good, 0, 2)},
      {"version 0", with(good, 0, 0)},
      {"kind 0", with(good, 1, 0)},
      {"kind 6", with(good, 1, 6)},
      {"kind 255", with(good, 1, 255)},
      {"name flag 2", with(good, 2, 2)},
      {"mime flag 2", with(good, 3, 2)},
      {"size flag 2", with(good, 4, 2)},
      {"invalid utf-8 text", bad_utf8},
      {"byte after extra", [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }()},
      {"empty", {}},
  };
  for (const auto& c : cases) EXPECT_FALSE(Metadata::decode(c.bytes)) << c.what;

  Bytes bad_name = full;  // first byte of the name "r\xc3\xa9..." -> a lone continuation byte
  // Offset 7 is past version and kind, the name flag and its four-byte length.
  bad_name[2 + 1 + 4] = 0x80;
  EXPECT_FALSE(Metadata::decode(bad_name));

  // Even an empty last field needs its length, so no proper prefix is a whole record.
  for (const Bytes* rec : {&good, &full}) {
    for (std::size_t cut = 0; cut < rec->size(); ++cut) {
      EXPECT_FALSE(Metadata::decode(std::span<const std::uint8_t>(*rec).first(cut))) << "cut at " << cut;
    }
  }
}

TEST(Metadata, OptionReaderTakesOnlyFlagsZeroAndOne) {
  // Three options in a row: absent, a two-byte "hi", and flag 2, which is refused.
  const Bytes in = unhex("00 01 00000002 6869 02");
  ovra_crypto::Reader r(in);
  auto absent = meta::read_opt_str(r);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  auto present = meta::read_opt_str(r);
  ASSERT_TRUE(present && present->has_value());
  EXPECT_EQ(**present, "hi");
  EXPECT_FALSE(meta::read_opt_str(r));
}

}  // namespace
}  // namespace ovra_envelope_test
