#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace quillo::platform {

// The file-list block of the Windows clipboard (CF_HDROP): a 20-byte header
// (list offset 20, drop point 0,0, non-client 0, wide 1), then each path in
// UTF-16LE with a zero unit, then one more zero unit. Fails on a path that
// holds a zero character.
Result<std::string> BuildHDropBlock(const std::vector<std::string>& paths);

// A text as the Windows clipboard holds it: UTF-16LE with a terminating zero
// unit. Fails on a text that holds a zero character.
Result<std::string> BuildUnicodeTextBlock(const std::string& text);

// "file://" URIs of absolute paths, percent-encoded, each ended by CR LF
// (text/uri-list).
Result<std::string> BuildUriList(const std::vector<std::string>& paths);
// "copy" and the URIs, one per line (x-special/gnome-copied-files).
Result<std::string> BuildGnomeCopiedFiles(const std::vector<std::string>& paths);

}  // namespace quillo::platform
