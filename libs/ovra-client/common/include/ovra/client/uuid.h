// UUIDs. New ones are random version-4 UUIDs in canonical text: lower-case
// hex digits in groups of 8, 4, 4, 4 and 12 joined by hyphens. Account,
// device, message, call and local file ids, and the names of working files,
// are such UUIDs. The written forms, and reading them back to their 16
// bytes, are those of the wire (ovra/wire/uuid.h).
#pragma once

#include <string>

#include "ovra/client/error.h"
#include "ovra/wire/uuid.h"

namespace ovra_client::uuid {

// A fresh random version-4 UUID ("xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx"),
// or the randomness failure.
[[nodiscard]] Result<std::string> v4();

}  // namespace ovra_client::uuid
