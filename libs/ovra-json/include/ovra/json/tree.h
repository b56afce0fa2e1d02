// write_tree: a value tree from the strict reader (value.h) written back as
// it came, for callers that pass a value from outside on without a record
// of their own (an id copied back, arguments handed on).
//
// The text is compact and its strings escaped as every record's (write.h).
// Members keep their order, a repeated key included; an integer is written
// in decimal, a number read with a fraction or an exponent as it was
// written.
#pragma once

#include "ovra/json/value.h"
#include "ovra/json/write.h"

namespace ovra_json {

void write_tree(Writer& w, const Value& v);

}  // namespace ovra_json
