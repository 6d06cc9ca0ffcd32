#pragma once

#include <chrono>
#include <string>

#include "common/error.h"

namespace quillo {

// A plain-HTTP GET whose answer is closed unread; for the program's own local
// server. Gives up after timeout.
Error httpGetDiscard(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace quillo
