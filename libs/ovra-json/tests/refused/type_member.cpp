// expect: an alternative of a tagged union has no member named "type": its tag is written there
#include <variant>

#include "ovra/json/read.h"
#include "ovra/json/write.h"

#ifdef OVRA_REFUSED
#define KIND_KEY "type"
#else
#define KIND_KEY "kind"
#endif

struct Start {
  std::string kind;
  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::variant_record<Start>("Event::Start", "start", required(KIND_KEY, &Start::kind));
  }
};
struct Stop {
  static constexpr auto json_members() { return ovra_json::variant_record<Stop>("Event::Stop", "stop"); }
};

ovra_crypto::SecretBytes written(const std::variant<Start, Stop>& event) {
  ovra_json::Writer w;
  ovra_json::write_tagged(w, event);
  return w.take();
}
