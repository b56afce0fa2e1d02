// Random version-4 UUIDs in canonical text: lower-case hex digits in groups
// of 8, 4, 4, 4 and 12 joined by hyphens. Account, device, message, call and
// local file ids, and the names of working files, are such UUIDs.
#pragma once

#include <string>
#include <string_view>

#include "ovra/client/error.h"

namespace ovra_client::uuid {

// A fresh random version-4 UUID ("xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx"),
// or the randomness failure.
Result<std::string> v4();

// True for exactly the canonical form: 36 characters, hyphens at 8, 13, 18
// and 23, lower-case hex digits elsewhere (any version and variant).
bool is_canonical(std::string_view text);

}  // namespace ovra_client::uuid
