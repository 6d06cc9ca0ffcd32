/*
 * Reports wall-clock time as milliseconds since the Unix epoch, as a number or as decimal text.
 */
#include "common/clock.h"

#include <chrono>

namespace quillo {

int64_t getTimeStamp() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string getTimeStampStr() { return std::to_string(getTimeStamp()); }

}  // namespace quillo
