#pragma once

#include <string>

namespace quillo {

// Printer of the native window and menu texts for one language.
class MessagePrinter {
 public:
  MessagePrinter() = default;
  explicit MessagePrinter(std::string tag) : tag_(std::move(tag)) {}
  const std::string& tag() const { return tag_; }
  // The text of key in the printer's language, or the key itself when the catalog has none.
  std::string Sprintf(const std::string& key) const;

 private:
  std::string tag_ = "en-US";
};

// "zh-Hans" and "zh-Hant" (exact, case-sensitive) give Chinese printers; anything else English.
MessagePrinter GetNewPrinter(const std::string& lang);

}  // namespace quillo
