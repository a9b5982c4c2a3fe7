#pragma once

#include <sys/types.h>

#include <string>

#include "common/expected.h"

namespace zenlow {

// mkdir with missing parents (the umask applies); an existing directory at
// any level is accepted. Failure: the error number.
Expected<void, int> make_directory_with_parents(const std::string& path, mode_t mode);

}  // namespace zenlow
