// expect: a described record is read from its description: it has no deserialize() of its own
#include "ovra/json/read.h"

struct Record {
  int a = 0;
#ifdef OVRA_REFUSED
  static ovra_json::Result<Record> deserialize(const ovra_json::Value&) { return Record{}; }
#endif
  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<Record>("Record", required("a", &Record::a));
  }
};

bool read() { return ovra_json::from_bytes<Record>(R"({"a":1})").has_value(); }
