#pragma once

#include <string>

#include "common/error.h"

namespace quillo::platform {

// The machine's unique id as the system keeps it.
Result<std::string> readMachineId();

}  // namespace quillo::platform
