/*
 * Pins down the JSON forms of the trust records: pins, trust states, events, timed events and
 * lists of them. Records are written through ovra_json and compared as exact text, then read back,
 * and bad texts are matched against the messages they must give. Small adapters bring the
 * different reading functions into one shape, so read_text can parse a text, run any of them and
 * return either a value or a message. A second set of helpers builds nlohmann trees from the same
 * records to show how their key order differs.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ovra/identity/trust.h"

namespace {

using namespace ovra_identity::trust;

// The records as nlohmann value trees (whose objects order their keys by
// bytes), built from their fields.
nlohmann::json to_tree(const Pin& pin) {
  nlohmann::json j = nlohmann::json::object();
  j["aik_fp"] = pin.aik_fp;
  j["log_len"] = pin.log_len;
  j["head"] = pin.head;
  j["verified"] = pin.verified;
  return j;
}

nlohmann::json to_tree(TrustState s) { return std::string(to_text(s)); }

// An identity rotation matches neither branch and is left with its type alone.
nlohmann::json to_tree(const TrustEvent& e) {
  nlohmann::json j = nlohmann::json::object();
  j["type"] = std::string(e.type());
  if (const auto* a = std::get_if<TrustEvent::DeviceAdded>(&e.v)) {
    j["device_id"] = a->device_id;
    j["name"] = a->name;
  } else if (const auto* r = std::get_if<TrustEvent::DeviceRevoked>(&e.v)) {
    j["device_id"] = r->device_id;
  }
  return j;
}

nlohmann::json to_tree(const TimedEvent& e) {
  nlohmann::json j = nlohmann::json::array();
  j.push_back(e.first);
  j.push_back(to_tree(e.second));
  return j;
}

// The explicit json(nullptr) gives both branches of the conditional the same type.
nlohmann::json to_tree(const std::optional<Pin>& pin) { return pin ? to_tree(*pin) : nlohmann::json(nullptr); }

nlohmann::json to_tree(const std::vector<TimedEvent>& events) {
  nlohmann::json j = nlohmann::json::array();
  for (const TimedEvent& e : events) j.push_back(to_tree(e));
  return j;
}

std::string text_of(const ovra_crypto::SecretBytes& b) { return {b.bytes().begin(), b.bytes().end()}; }

// Gives `write` a new Writer and returns what it wrote as text, for the free writing functions
// that are tested without going through to_bytes.
template <class F>
std::string written(F&& write) {
  ovra_json::Writer w;
  write(w);
  return std::string(w.bytes().begin(), w.bytes().end());
}

// Reads one value with `read` from a whole text; the error message or "".
template <class T, class R>
std::pair<std::optional<T>, std::string> read_text(std::string_view text, R&& read) {
  // Parsing and reading report through the same message slot, so a test sees one string whichever
  // of the two steps failed.
  auto tree = ovra_json::parse(text);
  if (!tree) return {std::nullopt, tree.error().message};
  auto r = read(*tree);
  if (!r) return {std::nullopt, r.error().message};
  return {std::move(*r), ""};
}

auto pin_reader = [](const ovra_json::Value& v) { return ovra_json::read_as<Pin>(v); };
auto event_reader = [](const ovra_json::Value& v) { return TrustEvent::deserialize(v); };
// read_value fills an out-parameter and returns only success or an error; this wraps it so that it
// returns the value, as read_text expects. The initial state is overwritten on success and never
// returned on failure.
auto state_reader = [](const ovra_json::Value& v) -> ovra_json::Result<TrustState> {
  TrustState s{};
  if (auto ok = read_value(v, s); !ok) return std::unexpected(ok.error());
  return s;
};
auto timed_reader = [](const ovra_json::Value& v) -> ovra_json::Result<TimedEvent> {
  TimedEvent e{};
  if (auto ok = read_value(v, e); !ok) return std::unexpected(ok.error());
  return e;
};

const Pin kPin{"aa", 7, "bb", true};

TEST(PinJson, WritesKeysInDeclarationOrderAndReadsBack) {
  EXPECT_EQ(text_of(ovra_json::to_bytes(kPin)), R"({"aik_fp":"aa","log_len":7,"head":"bb","verified":true})");
  // The keys come in reverse order, and the unknown key x appears twice with different values.
  // Unknown keys are skipped whole, nested values included, and the duplicate check does not apply
  // to them.
  auto [p, err] = read_text<Pin>(R"({"verified":true,"head":"bb","x":[1,{"y":2}],"x":3,"log_len":7,"aik_fp":"aa"})",
                                 pin_reader);
  ASSERT_TRUE(p) << err;
  EXPECT_EQ(*p, kPin);
  // The array form has no keys, so its elements must follow declaration order.
  auto [arr, err2] = read_text<Pin>(R"(["aa",7,"bb",true])", pin_reader);
  ASSERT_TRUE(arr) << err2;
  EXPECT_EQ(*arr, kPin);
  // The length is the largest u64, 2^64 - 1. The two strings are taken as they stand: neither hex
  // digits nor a non-empty text is demanded at this level.
  auto [big, err3] = read_text<Pin>(R"({"aik_fp":"not hex","log_len":18446744073709551615,"head":"","verified":false})",
                                    pin_reader);
  ASSERT_TRUE(big) << err3;
  EXPECT_EQ(big->log_len, 18446744073709551615u);
  EXPECT_EQ(big->aik_fp, "not hex");
}

TEST(PinJson, RefusesWithTheRecordTexts) {
  // When several fields are missing, the first in declaration order is named: the second case
  // lacks both aik_fp and verified and reports aik_fp. The length must be written as an integer,
  // so 1e3 is refused although it equals 1000, and 18446744073709551616 is one past the largest
  // u64. Type errors come before any thought of conversion: 1 is not taken for true.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"aik_fp":"a","log_len":1,"head":"h"})", "missing field `verified`"},
      {R"({"log_len":1,"head":"h"})", "missing field `aik_fp`"},
      {R"({"aik_fp":"a","log_len":1,"head":"h","head":"h","verified":true})", "duplicate field `head`"},
      {R"(["a",1,"h"])", "invalid length 3, expected struct Pin with 4 elements"},
      {R"("pin")", "expected struct Pin"},
      {R"(7)", "expected struct Pin"},
      {R"({"aik_fp":"a","log_len":-1,"head":"h","verified":true})", "u64"},
      {R"({"aik_fp":"a","log_len":1.5,"head":"h","verified":true})", "u64"},
      {R"({"aik_fp":"a","log_len":1e3,"head":"h","verified":true})", "u64"},
      {R"({"aik_fp":"a","log_len":18446744073709551616,"head":"h","verified":true})", "u64"},
      {R"({"aik_fp":null,"log_len":1,"head":"h","verified":true})", "invalid type: null"},
      {R"({"aik_fp":"a","log_len":1,"head":"h","verified":null})", "invalid type: null"},
      {R"({"aik_fp":"a","log_len":1,"head":"h","verified":1})", "invalid type"},
  };
  for (const auto& [text, want] : cases) {
    auto [p, err] = read_text<Pin>(text, pin_reader);
    EXPECT_FALSE(p) << text;
    // Only a part of the message is looked for, so the cases can leave out the wording around it.
    EXPECT_NE(err.find(want), std::string::npos) << text << " -> " << err;
  }
  // Too many elements are reported as trailing input, whereas the three-element array above gives
  // an invalid length.
  auto [five, err] = read_text<Pin>(R"(["a",1,"h",true,0])", pin_reader);
  EXPECT_FALSE(five);
  EXPECT_NE(err.find("trailing"), std::string::npos) << err;
}

TEST(TrustStateJson, WordsOrderAndOneKeyForm) {
  const std::vector<std::pair<TrustState, std::string>> words = {
      {TrustState::Verified, "verified"},
      {TrustState::Unverified, "unverified"},
      {TrustState::CredentialChanged, "credential_changed"},
      {TrustState::Warning, "warning"},
  };
  for (const auto& [s, w] : words) {
    // Each word is checked in three directions: written, read back, and turned into a tree value.
    EXPECT_EQ(written([&](auto& wr) { write_value(wr, s); }), "\"" + w + "\"");
    auto [back, err] = read_text<TrustState>("\"" + w + "\"", state_reader);
    ASSERT_TRUE(back) << err;
    EXPECT_EQ(*back, s);
    EXPECT_EQ(to_tree(s), nlohmann::json(w));
  }
  // The states compare from least to most worrying, so the order of the enumerators carries
  // meaning and cannot be rearranged freely.
  EXPECT_LT(TrustState::Verified, TrustState::Unverified);
  EXPECT_LT(TrustState::Unverified, TrustState::CredentialChanged);
  EXPECT_LT(TrustState::CredentialChanged, TrustState::Warning);
  EXPECT_FALSE(in_doubt(TrustState::Unverified));
  EXPECT_TRUE(in_doubt(TrustState::CredentialChanged));

  // A state may also be an object whose single key is the word and whose value is null. The loop
  // further down shows the limits: a value of 1 or a second key is refused.
  auto [one_key, e1] = read_text<TrustState>(R"({"warning":null})", state_reader);
  ASSERT_TRUE(one_key) << e1;
  EXPECT_EQ(*one_key, TrustState::Warning);

  auto [bad, e2] = read_text<TrustState>(R"("Verified")", state_reader);
  EXPECT_FALSE(bad);
  // Words are case-sensitive, and here the whole message is compared, including the order in which
  // the accepted words are listed.
  EXPECT_EQ(e2,
            "unknown variant `Verified`, expected one of `verified`, `unverified`, `credential_changed`, `warning`");
  for (const char* t : {"3", "null", "true", R"(["warning"])", R"({"warning":1})", R"({"warning":null,"x":null})"}) {
    auto [r, e] = read_text<TrustState>(t, state_reader);
    EXPECT_FALSE(r) << t;
  }
}

TEST(TrustEventJson, WritesTypeFirstAndReadsEveryForm) {
  const TrustEvent added{TrustEvent::DeviceAdded{"d1", "Laptop \"work\""}};
  const TrustEvent revoked{TrustEvent::DeviceRevoked{"d2"}};
  const TrustEvent rotated{TrustEvent::IdentityRotated{}};
  // The type is written before the members, and quotes inside a name are escaped.
  EXPECT_EQ(text_of(ovra_json::to_bytes(added)), R"({"type":"device_added","device_id":"d1","name":"Laptop \"work\""})");
  EXPECT_EQ(text_of(ovra_json::to_bytes(revoked)), R"({"type":"device_revoked","device_id":"d2"})");
  EXPECT_EQ(text_of(ovra_json::to_bytes(rotated)), R"({"type":"identity_rotated"})");

  // In an object the type may stand anywhere and members the variant does not use are ignored,
  // even a device_id on a rotation. In an array the type must come first, followed by the
  // variant's members in declaration order.
  const std::vector<std::pair<std::string, TrustEvent>> reads = {
      {R"({"name":"n","device_id":"x","type":"device_added"})", TrustEvent{TrustEvent::DeviceAdded{"x", "n"}}},
      {R"({"type":"identity_rotated","device_id":"x"})", rotated},
      {R"({"type":"device_revoked","device_id":"x","name":"ignored"})", TrustEvent{TrustEvent::DeviceRevoked{"x"}}},
      {R"(["device_revoked","x"])", TrustEvent{TrustEvent::DeviceRevoked{"x"}}},
      {R"(["device_added","x","n"])", TrustEvent{TrustEvent::DeviceAdded{"x", "n"}}},
      {R"(["identity_rotated"])", rotated},
  };
  for (const auto& [text, want] : reads) {
    auto [e, err] = read_text<TrustEvent>(text, event_reader);
    ASSERT_TRUE(e) << text << " -> " << err;
    EXPECT_EQ(*e, want) << text;
  }
}

TEST(TrustEventJson, RefusesWithTheRecordTexts) {
  // Lengths in the array errors leave out the type: ["device_revoked","x","y"] has three elements
  // but reports length 2, and ["device_revoked"] reports 0. Too few elements name the struct
  // variant, too many give the "in sequence" wording. Arrays are thus stricter than objects, where
  // extra members pass. A repeated type is refused even when both values agree.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"device_id":"x"})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"type":"device_revoked","device_id":"x","type":"device_revoked"})", "duplicate field `type`"},
      {R"({"type":"device_added","device_id":"x"})", "missing field `name`"},
      {R"({"type":"device_added"})", "missing field `device_id`"},
      {R"({"type":"device_revoked","device_id":"x","device_id":"y"})", "duplicate field `device_id`"},
      {R"({"type":"Device_added"})",
       "unknown variant `Device_added`, expected one of `device_added`, `device_revoked`, `identity_rotated`"},
      {R"({"type":1})", "expected variant identifier"},
      {R"({"type":"device_revoked","device_id":5})", "invalid type"},
      {R"(["device_revoked","x","y"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["identity_rotated","x"])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["device_added","x"])", "invalid length 1, expected struct variant TrustEvent::DeviceAdded with 2 elements"},
      {R"(["device_revoked"])", "invalid length 0, expected struct variant TrustEvent::DeviceRevoked with 1 element"},
      {R"(["device_added","x","n","z"])", "invalid length 3, expected 2 elements in sequence"},
      {R"("device_added")", "expected internally tagged enum TrustEvent"},
      {R"(null)", "expected internally tagged enum TrustEvent"},
  };
  for (const auto& [text, want] : cases) {
    auto [e, err] = read_text<TrustEvent>(text, event_reader);
    EXPECT_FALSE(e) << text;
    EXPECT_NE(err.find(want), std::string::npos) << text << " -> " << err;
  }
}

TEST(TimedEventJson, PairsListsAndOptionalPins) {
  // The first member is a signed number, so a negative one must survive the round trip.
  const std::vector<TimedEvent> events = {
      {-5, TrustEvent{TrustEvent::DeviceAdded{"d", "n"}}},
      {1700000000, TrustEvent{TrustEvent::IdentityRotated{}}},
  };
  const std::string text = written([&](auto& w) { write_events(w, events); });
  EXPECT_EQ(text, R"([[-5,{"type":"device_added","device_id":"d","name":"n"}],[1700000000,{"type":"identity_rotated"}]])");
  auto [back, err] = read_text<std::vector<TimedEvent>>(text, [](const auto& v) { return read_events(v); });
  // Stops here on failure, since the next line dereferences the list.
  ASSERT_TRUE(back) << err;
  EXPECT_EQ(*back, events);
  EXPECT_EQ(written([](auto& w) { write_events(w, {}); }), "[]");
  // White space between the brackets still reads as an empty list, not as an error.
  auto [empty, err0] = read_text<std::vector<TimedEvent>>("[ ]", [](const auto& v) { return read_events(v); });
  ASSERT_TRUE(empty) << err0;
  EXPECT_TRUE(empty->empty());

  // Each text stands for a single timed event, which must be an array of exactly two.
  // 9223372036854775808 is one above the largest i64, and 1.5 is refused for not being an integer.
  // An error inside the event comes through with its own message.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"([5])", "invalid length 1, expected a tuple of size 2"},
      {R"({"a":1})", "expected a tuple of size 2"},
      {R"([5,{"type":"identity_rotated"},0])", "trailing"},
      {R"([1.5,{"type":"identity_rotated"}])", "i64"},
      {R"([9223372036854775808,{"type":"identity_rotated"}])", "i64"},
      {R"([1,{"type":"x"}])", "unknown variant `x`"},
  };
  for (const auto& [t, want] : bad) {
    auto [e, msg] = read_text<TimedEvent>(t, timed_reader);
    EXPECT_FALSE(e) << t;
    EXPECT_NE(msg.find(want), std::string::npos) << t << " -> " << msg;
  }
  // The smallest i64 is still accepted, and the event inside the pair may use its array form too.
  auto [min, err_min] = read_text<TimedEvent>(R"([-9223372036854775808,["identity_rotated"]])", timed_reader);
  ASSERT_TRUE(min) << err_min;
  EXPECT_EQ(min->first, INT64_MIN);

  EXPECT_EQ(written([](auto& w) { write_optional_pin(w, std::nullopt); }), "null");
  // Two optionals are nested here: the outer one tells whether reading succeeded, the inner one
  // whether there is a pin. A null text gives a filled outer and an empty inner one.
  auto [absent, e3] = read_text<std::optional<Pin>>("null", [](const auto& v) { return read_optional_pin(v); });
  ASSERT_TRUE(absent) << e3;
  EXPECT_FALSE(absent->has_value());
  // The written text is a temporary that lives until the end of this full statement, long enough
  // for read_text, which takes only a view of it.
  auto [present, e4] = read_text<std::optional<Pin>>(written([](auto& w) { write_optional_pin(w, kPin); }),
                                                     [](const auto& v) { return read_optional_pin(v); });
  ASSERT_TRUE(present) << e4;
  EXPECT_EQ(*present, std::optional<Pin>(kPin));
}

// A containing record finds the trust forms through the generic readers and
// writers, as the client's contact record does.
struct Holder {
  std::optional<Pin> pin;
  TrustState trust = TrustState::Unverified;
  std::vector<TimedEvent> events;
  void serialize(ovra_json::Writer& w) const {
    ovra_json::ObjectWriter o(w);
    // The order of these calls is the order of the keys in the text that the test below compares.
    o.field("pin", pin).field("trust", trust).field("events", events);
    o.finish();
  }
  static ovra_json::Result<Holder> deserialize(const ovra_json::Value& v) {
    Holder h;
    ovra_json::ObjectReader r("Holder");
    // These calls only tie each key to a member of h; the members are filled by read(v), so h is
    // complete only once that has succeeded.
    r.optional("pin", h.pin).required("trust", h.trust).defaulted("events", h.events);
    if (auto ok = r.read(v); !ok) return std::unexpected(ok.error());
    return h;
  }
};

TEST(TrustJson, NestsInsideContainingRecords) {
  Holder h{kPin, TrustState::CredentialChanged, {{3, TrustEvent{TrustEvent::DeviceRevoked{"d"}}}}};
  const std::string text = text_of(ovra_json::to_bytes(h));
  EXPECT_EQ(text,
            R"({"pin":{"aik_fp":"aa","log_len":7,"head":"bb","verified":true},"trust":"credential_changed",)"
            R"("events":[[3,{"type":"device_revoked","device_id":"d"}]]})");
  auto back = ovra_json::from_bytes<Holder>(text);
  ASSERT_TRUE(back) << back.error().to_string();
  // Holder has no equality operator, so its members are compared one by one.
  EXPECT_EQ(back->pin, h.pin);
  EXPECT_EQ(back->trust, h.trust);
  EXPECT_EQ(back->events, h.events);
}

TEST(TrustJson, ValueTreesOrderKeysByBytes) {
  // The tree puts head before log_len, and in events device_id and name before type, unlike the
  // written texts, which keep declaration order with the type first. The two outputs hold the same
  // data but cannot be compared as text.
  EXPECT_EQ(to_tree(kPin).dump(), R"({"aik_fp":"aa","head":"bb","log_len":7,"verified":true})");
  EXPECT_EQ(to_tree(std::optional<Pin>()).dump(), "null");
  const std::vector<TimedEvent> events = {{-1, TrustEvent{TrustEvent::DeviceAdded{"d", "n"}}}};
  EXPECT_EQ(to_tree(events).dump(), R"([[-1,{"device_id":"d","name":"n","type":"device_added"}]])");
}

}  // namespace
