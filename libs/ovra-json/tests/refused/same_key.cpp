// expect: two members of a description share one key
#include "ovra/json/read.h"
#include "ovra/json/write.h"

#ifdef OVRA_REFUSED
#define SECOND_KEY "a"
#else
#define SECOND_KEY "b"
#endif

struct Record {
  int a = 0;
  int b = 0;
  static constexpr auto json_members() {
    using namespace ovra_json::member;
    // The macro supplies the second key, so with OVRA_REFUSED defined both a and b are described
    // under "a", otherwise under "a" and "b".
    return ovra_json::record<Record>("Record", required("a", &Record::a), defaulted_left_out(SECOND_KEY, &Record::b));
  }
};

bool read() { return ovra_json::from_bytes<Record>(R"({"a":1})").has_value(); }
