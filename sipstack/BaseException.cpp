/*
 * Stores an exception's text once, for both getMessage() and what().
 */
#include "sipstack/BaseException.h"

#include <utility>

namespace sipstack {

BaseException::BaseException(std::string text) : text_(std::move(text)) {}

} // namespace sipstack
