/*
 * Builds the byte layouts that clipboards use for texts and file lists. Two are Windows layouts:
 * UTF-16LE text and the CF_HDROP file list. The other two are the URI list and GNOME file list
 * used on X11. Every builder first refuses input holding a zero byte, because the Windows blocks
 * use zero units as terminators.
 */
#include "platform/clipboard_formats.h"

#include <cstdint>

#include "platform/utf.h"

namespace quillo::platform {
namespace {

// Writes the low byte first, so 20 becomes the bytes 14 00 00 00.
void putLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Writes each UTF-16 unit low byte first.
void putUtf16Le(std::string& out, std::u16string_view units) {
  for (char16_t u : units) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
}

bool holdsZero(const std::string& s) { return s.find('\0') != std::string::npos; }

Error checkPaths(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (holdsZero(p)) return Error("path holds a zero character");
  }
  return {};
}

// Works on UTF-8 bytes. Every byte except an ASCII letter, a digit, or one of / - _ . ~ becomes
// %XX. For example, a space becomes %20 and "é" (C3 A9) becomes %C3%A9.
std::string fileUri(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

// For the single path "a", the result is the 20 header bytes, then 61 00 00 00, then 00 00: 26
// bytes in all.
Result<std::string> BuildHDropBlock(const std::vector<std::string>& paths) {
  if (Error err = checkPaths(paths)) return {{}, err};
  std::string block;
  putLe32(block, 20);  // offset of the file list
  putLe32(block, 0);   // drop point x
  putLe32(block, 0);   // drop point y
  putLe32(block, 0);   // non-client flag
  putLe32(block, 1);   // wide characters
  for (const auto& p : paths) {
    putUtf16Le(block, utf8ToUtf16(p));
    block.append(2, '\0');
  }
  // This extra zero unit ends the list. An empty path list gives the header followed only by these
  // two bytes.
  block.append(2, '\0');
  return {block, {}};
}

Result<std::string> BuildUnicodeTextBlock(const std::string& text) {
  if (holdsZero(text)) return {{}, Error("text holds a zero character")};
  std::string block;
  putUtf16Le(block, utf8ToUtf16(text));
  block.append(2, '\0');
  return {block, {}};
}

Result<std::string> BuildUriList(const std::vector<std::string>& paths) {
  if (Error err = checkPaths(paths)) return {{}, err};
  std::string out;
  // Every line, the last one included, ends with CR LF.
  for (const auto& p : paths) out += fileUri(p) + "\r\n";
  return {out, {}};
}

Result<std::string> BuildGnomeCopiedFiles(const std::vector<std::string>& paths) {
  if (Error err = checkPaths(paths)) return {{}, err};
  std::string out = "copy";
  // "copy" is the first line. The URIs follow with newlines between them and none at the end.
  for (const auto& p : paths) out += "\n" + fileUri(p);
  return {out, {}};
}

}  // namespace quillo::platform
