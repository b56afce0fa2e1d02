// expect: a described record is written from its description: it has no serialize() of its own
#include "ovra/json/write.h"

struct Record {
  int a = 0;
#ifdef OVRA_REFUSED
  void serialize(ovra_json::Writer& w) const { w.raw("{}"); }
#endif
  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<Record>("Record", required("a", &Record::a));
  }
};

ovra_crypto::SecretBytes written() { return ovra_json::to_bytes(Record{}); }
