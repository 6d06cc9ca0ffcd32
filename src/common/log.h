#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace quillo {

// One line logger per process. Each line: "YYYY/MM/DD HH:MM:SS " + message + "\n".
// The default output is standard error.

// Sets up the log from QL_LOG_FILE for the role named in args (entry 1).
void initLog(const std::vector<std::string>& args);
// Opens (or creates, 0664) the file for appending; on failure reports on the
// output in force and discards every later line.
void initLog_(const std::string& path);
// The role's log file derived from the QL_LOG_FILE value.
std::string logFileForRole(const std::string& value, const std::vector<std::string>& args);

void logLine(const std::string& message);

// Items joined by single spaces, each in its usual text form.
template <class... Items>
void Log(const Items&... items) {
  std::ostringstream out;
  out << std::boolalpha;
  bool first = true;
  ((out << (first ? "" : " ") << items, first = false), ...);
  logLine(out.str());
}

// For tests: send lines back to standard error and forget any file.
void resetLogForTest();

}  // namespace quillo
