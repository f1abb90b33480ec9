// Function: the signature of one of the query language's built-in functions.
// The table is a constant; lookups are safe from any number of threads.
#pragma once

#include <cstdint>
#include <string_view>

#include "promql/ast.h"

namespace vantrel::promql {

struct Function {
  std::string_view name;
  // Types of the declared parameters, in order.
  ValueType arg_types[5];
  std::uint8_t num_arg_types;
  // 0: exactly num_arg_types arguments. 1: the last parameter is optional.
  // -1: the last parameter may repeat any number of times, even zero.
  std::int8_t variadic;
  ValueType return_type;
};

// The function named exactly `name` (case-sensitive), or null.
const Function* LookupFunction(std::string_view name);

}  // namespace vantrel::promql
