// Writes the dashboard's icon-font stylesheet: a font file embedded as a data
// URL and one class per icon the pages use, mapped onto a glyph of the font.
//
//   quillo_icon_css --out icons.css --font FONT.woff2 --glyphs FONT.css --icon CLASS=GLYPH...
//
// FONT.css is the font's own stylesheet, read only for the code points of its
// ".bi-GLYPH::before { content: "\XXXX" }" rules.

#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

// ok reports only whether the file opened; the contents are whatever the stream yields.
std::string readFile(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Standard base64 with '=' padding, used to inline the font in a data URL.
std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Each full three-byte group becomes four characters. With 4 input bytes, the loop handles bytes
  // 0 to 2 and stops at i = 3.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  // With one byte left, two characters and two '=' signs are added, so the 4-byte example ends in
  // 8 characters.
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string outPath, fontPath, glyphsPath;
  std::vector<std::pair<std::string, std::string>> icons;
  // Options come in flag-value pairs, and a flag without a value at the end is ignored. An --icon
  // value without '=' falls through to the bad-option error.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i], val = argv[i + 1];
    if (opt == "--out") outPath = val;
    else if (opt == "--font") fontPath = val;
    else if (opt == "--glyphs") glyphsPath = val;
    else if (opt == "--icon" && val.find('=') != std::string::npos) icons.emplace_back(val.substr(0, val.find('=')), val.substr(val.find('=') + 1));
    else {
      std::cerr << "quillo_icon_css: bad option " << opt << "\n";
      return 2;
    }
  }
  // At least one icon is required.
  if (outPath.empty() || fontPath.empty() || glyphsPath.empty() || icons.empty()) {
    std::cerr << "usage: quillo_icon_css --out FILE --font FONT --glyphs CSS --icon CLASS=GLYPH...\n";
    return 2;
  }
  bool okFont = false, okGlyphs = false;
  std::string font = readFile(fontPath, okFont), glyphs = readFile(glyphsPath, okGlyphs);
  if (!okFont || !okGlyphs) {
    // Names the font file when it failed, and otherwise the glyph stylesheet.
    std::cerr << "quillo_icon_css: cannot read " << (okFont ? glyphsPath : fontPath) << "\n";
    return 1;
  }
  // The attribute selectors give the font's base style to every element whose class list starts
  // with, or contains, a class beginning with icon-.
  std::string css =
      "/* Icon font of the dashboard, generated at build time. */\n"
      "@font-face{font-family:\"quillo-icons\";font-display:block;src:url(\"data:font/woff2;base64," +
      base64(font) +
      "\") format(\"woff2\")}\n"
      "[class^=\"icon-\"]::before,[class*=\" icon-\"]::before{display:inline-block;font-family:\"quillo-icons\"!important;"
      "font-style:normal;font-weight:normal!important;font-variant:normal;text-transform:none;line-height:1;"
      "vertical-align:-.125em;-webkit-font-smoothing:antialiased;-moz-osx-font-smoothing:grayscale}\n";
  for (const auto& [cls, glyph] : icons) {
    std::smatch m;
    // Finds the glyph's ::before rule in the font stylesheet and captures its hex code point
    // together with the leading backslash.
    std::regex rule("\\.bi-" + glyph + "::before\\s*\\{\\s*content:\\s*\"(\\\\[0-9a-fA-F]+)\"");
    // A missing glyph aborts before anything is written, so no stylesheet with a blank icon is
    // produced.
    if (!std::regex_search(glyphs, m, rule)) {
      std::cerr << "quillo_icon_css: the font has no glyph " << glyph << "\n";
      return 1;
    }
    // The escape is copied as found, so the class shows the same code point as the font's own
    // rule.
    css += "." + cls + "::before{content:\"" + m[1].str() + "\"}\n";
  }
  // The output is replaced whole, and errors are checked after writing.
  std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
  out << css;
  if (!out) {
    std::cerr << "quillo_icon_css: cannot write " << outPath << "\n";
    return 1;
  }
  return 0;
}
