// Test access to Api: a lower cap on the answers it reads.
#pragma once

#include <cstddef>

#include "ovra/client/api.h"

namespace ovra_client {

struct ApiTestAccess {
  // No JSON answer longer than `bytes` is read, whatever its kind allows
  // (api::AnswerLimit), so that a test reaches the refusal of a long answer
  // without tens of megabytes.
  static void set_answer_cap(Api& api, std::size_t bytes) noexcept { api.answer_cap_ = bytes; }
};

}  // namespace ovra_client
