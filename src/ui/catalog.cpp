/*
 * Translates fixed window and menu texts by language. Each kCatalog row holds one key with its
 * English, simplified Chinese and traditional Chinese text. catalog() turns the rows into one map
 * keyed by (language tag, key) on first use. GetNewPrinter fixes a printer's tag, and Sprintf
 * looks up that tag with the key.
 */
#include "ui/catalog.h"

#include <map>
#include <utility>

namespace quillo {
namespace {

struct Entry {
  const char* key;
  const char* en;
  const char* hans;
  const char* hant;
};

constexpr Entry kCatalog[] = {
    {"Quillo", "Quillo", "Quillo", "Quillo"},
    {"Dashboard", "Dashboard", "控制台", "控制台"},
    {"Open Dashboard", "Open Dashboard", "开启控制台", "開啟控制台"},
    {"Phone Pairing", "Phone Pairing", "连接电话", "連接電話"},
    {"Quit", "Quit", "关闭", "關閉"},
    {"Application Quit", "Application Quit", "关闭程式", "關閉程式"},
    {"Another instance is running.", "Another instance is running.", "已经运行中", "已經運行中"},
};

using Catalog = std::map<std::pair<std::string, std::string>, std::string>;

// Registered once per process, keyed by language tag and key.
const Catalog& catalog() {
  // A function-local static is built once, on the first call; C++11 makes that first
  // initialisation thread-safe.
  static const Catalog c = [] {
    Catalog m;
    for (const auto& e : kCatalog) {
      m[{"en-US", e.key}] = e.en;
      m[{"zh-Hans", e.key}] = e.hans;
      m[{"zh-Hant", e.key}] = e.hant;
    }
    return m;
  }();
  return c;
}

}  // namespace

std::string MessagePrinter::Sprintf(const std::string& key) const {
  auto it = catalog().find({tag_, key});
  // A missing pair falls back to the key, so Sprintf("Settings") returns "Settings" in every
  // language.
  return it == catalog().end() ? key : it->second;
}

MessagePrinter GetNewPrinter(const std::string& lang) {
  if (lang == "zh-Hans") return MessagePrinter("zh-Hans");
  if (lang == "zh-Hant") return MessagePrinter("zh-Hant");
  return MessagePrinter("en-US");
}

}  // namespace quillo
