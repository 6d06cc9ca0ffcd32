/*
 * Checks that the printer for a language tag translates known keys and returns every other key
 * unchanged.
 */
#include <gtest/gtest.h>

#include "ui/catalog.h"

using quillo::GetNewPrinter;

TEST(Catalog, PrinterPerLanguage) {
  // Tags match only in their exact case. "zh-hans" and the empty tag fall back to the key text, as
  // do keys missing from a catalog.
  struct Case { const char* lang; const char* key; const char* want; } cases[] = {
      {"zh-Hant", "Open Dashboard", "開啟控制台"}, {"zh-Hant", "Phone Pairing", "連接電話"},
      {"zh-Hans", "Open Dashboard", "开启控制台"}, {"zh-Hans", "Quit", "关闭"},
      {"zh-hans", "Quit", "Quit"},                 {"", "Quit", "Quit"},
      {"en", "Another instance is running.", "Another instance is running."},
      {"zh-Hans", "Another instance is running.", "已经运行中"},
      {"zh-Hant", "Application Quit", "關閉程式"},  {"zh-Hans", "Dashboard", "控制台"},
      {"zh-Hant", "Quillo", "Quillo"},
      {"zh-Hans", "Not in the catalog", "Not in the catalog"},
      {"zh-Hant", "Not in the catalog", "Not in the catalog"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetNewPrinter(c.lang).Sprintf(c.key), c.want) << c.lang << " " << c.key;
}
