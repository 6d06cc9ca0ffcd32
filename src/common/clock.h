#pragma once

#include <cstdint>
#include <string>

namespace quillo {

// Milliseconds since 1970-01-01 00:00:00 UTC, truncated toward zero.
int64_t getTimeStamp();
std::string getTimeStampStr();

}  // namespace quillo
