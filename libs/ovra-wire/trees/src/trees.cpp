#include "ovra/wire/trees.h"

namespace ovra_client {

RequestBody to_body(const nlohmann::json& tree) {
  try {
    return RequestBody(tree.dump());
  } catch (const nlohmann::json::exception&) {
    // The library's text would quote the offending byte.
    return RequestBody::unwritable();
  }
}

}  // namespace ovra_client
