/*
 * Compares against six exact spellings; any other text reads as false.
 */
#include "http/boolean.h"

namespace vantrel::http {

bool ParseBoolTrue(std::string_view text) {
  return text == "1" || text == "t" || text == "T" || text == "true" ||
         text == "TRUE" || text == "True";
}

}  // namespace vantrel::http
