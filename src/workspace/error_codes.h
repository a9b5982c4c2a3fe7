#pragma once

#include <string_view>

#include "common/response_error.h"

namespace zenlow {

// The code of a file or artifact operation's failure, derived from its message:
// the first rule whose needle occurs in the message (exact, case-sensitive)
// decides; a message no rule matches is INTERNAL. Message wording is therefore
// part of the protocol.
ErrorCode error_code_for(std::string_view message);

}  // namespace zenlow
