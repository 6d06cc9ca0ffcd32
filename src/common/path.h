#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quillo {

// Lexical path helpers with '/' as the separator.
std::string CleanPath(std::string_view path);
std::string DirOf(std::string_view path);    // directory without the last element, cleaned; "." if none
std::string BaseOf(std::string_view path);   // last element, trailing slashes removed
std::string ExtOf(std::string_view path);    // last element from its last dot on, or ""
std::string JoinPath(std::string_view dir, std::string_view name);

struct FileNameParts {
  std::string dir;
  std::string name;
  std::string ext;
};

FileNameParts DecompositeFilename(std::string_view path);
// Directory of the running executable, with name and extension of the program
// path the process was started with (command-line entry 0).
Result<FileNameParts> DecompositeSelfFilename();

// The command line of this process, kept once at start-up.
void setProgramArgs(int argc, char** argv);
const std::vector<std::string>& programArgs();

}  // namespace quillo
