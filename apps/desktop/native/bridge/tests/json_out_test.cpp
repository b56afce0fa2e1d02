// Result values: keys in ascending byte order whatever the filling order,
// compact text, server answers passed through.
#include <gtest/gtest.h>

#include "ovra/bridge/json_out.h"
#include "ovra/json/value.h"

namespace ovra_bridge {
namespace {

TEST(JsonOut, ObjectKeysInAscendingByteOrder) {
  Json::Object o;
  o["unlocked"] = false;
  o["profile_exists"] = true;
  o["account"] = nullptr;
  o["Zeta"] = 1;      // upper case sorts before lower case
  o["\xc3\xa9"] = 2;  // a byte above 0x7f sorts after every ASCII key
  o["a_b"] = 3;
  o["ab"] = 4;        // '_' (0x5f) < 'b' (0x62)
  EXPECT_EQ(Json(std::move(o)).dump(),
            "{\"Zeta\":1,\"a_b\":3,\"ab\":4,\"account\":null,\"profile_exists\":true,\"unlocked\":false,\"\xc3\xa9\":2}");
}

TEST(JsonOut, ValuesOfEveryKind) {
  const Json v = Json::object({
      {"list", Json::Array{Json(), true, std::int64_t{-5}, std::uint64_t{18446744073709551615u}, "t\"x\n"}},
      {"empty", Json::object()},
      {"none", Json::or_null(std::optional<std::string>())},
      {"some", Json::or_null(std::optional<std::int64_t>(7))},
  });
  EXPECT_EQ(v.dump(),
            "{\"empty\":{},\"list\":[null,true,-5,18446744073709551615,\"t\\\"x\\n\"],\"none\":null,\"some\":7}");
}

TEST(JsonOut, PassedThroughTreeKeepsNumbersAndSortsKeys) {
  auto tree = ovra_json::parse(R"({"z":[1.50,-0,1e3,{"b":1,"a":2}],"a":"x","a":"y"})");
  ASSERT_TRUE(tree);
  // Of a repeated key the last member counts; numbers keep their written form.
  EXPECT_EQ(Json::from_tree(*tree).dump(), R"({"a":"y","z":[1.50,0,1e3,{"a":2,"b":1}]})");
}

TEST(JsonOut, InvalidUtf8BecomesReadableText) {
  EXPECT_EQ(Json(std::string("a\xff")).dump(), "\"a\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace ovra_bridge
