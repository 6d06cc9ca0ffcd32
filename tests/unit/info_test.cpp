/*
 * Tests start-up initialisation of the shared record: how a build string, environment variables,
 * the machine id and a saved config file combine into first values, and when tokens are kept or
 * renewed. The fixture points QL_CONFIG_PATH at a private temporary directory and clears the
 * development variables. options supplies the build string together with a machine-id callback
 * that returns the given id with no error.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "common/build_config.h"
#include "state/config.h"
#include "state/info.h"

namespace fs = std::filesystem;
using namespace quillo;

namespace {

// Four '|'-separated fields: production flag, version, language, and a comma-separated host list.
// The hosts are not trimmed, so the second one keeps its leading space.
const char* kDevVars = "0|3.3.407|zh-Hans|a.quillo.example, b.quillo.example,c.quillo.example:443";
const char* kProdVars = "1|9.9.9|zh-Hant|a.quillo.example";

class InfoTest : public testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("quillo-info-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::setenv("QL_CONFIG_PATH", dir.c_str(), 1);
    for (const char* v : {"QL_DEVICE_ID", "QL_HTTP_PATH", "QL_AUTO_UPDATE"}) ::unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : {"QL_CONFIG_PATH", "QL_DEVICE_ID", "QL_HTTP_PATH", "QL_AUTO_UPDATE"}) ::unsetenv(v);
    fs::remove_all(dir);
  }
  static InitInfoOptions options(const char* vars, std::string id = "machine-1") {
    return {vars, [id] { return Result<std::string>{id, {}}; }};
  }
  fs::path dir;
};

// Tokens are exactly 16 lowercase hex characters.
bool isToken(const std::string& t) { return std::regex_match(t, std::regex("[0-9a-f]{16}")); }

}  // namespace

TEST_F(InfoTest, FirstStartDefaults) {
  Info record;
  ASSERT_FALSE(initInfo(record, options(kDevVars)));
  auto f = record.Copy();
  EXPECT_EQ(f.Lang, "zh-Hans");
  EXPECT_EQ(f.ListenPort, 8899);
  EXPECT_EQ(f.currentListenPort, 8899);
  EXPECT_EQ(f.HistoryLimit, 5);
  EXPECT_EQ(f.OutputMode, 3);
  EXPECT_TRUE(f.IsAutoUpdate && f.IsSoundEffect && f.IsLaunchQRConnetWhenStart && f.isPhoneSendEnable);
  EXPECT_FALSE(f.IsCopyToClipboard || f.IsNewTokenWhenStart || f.IsTrimKeyStroke);
  EXPECT_FALSE(f.isProduction);
  EXPECT_EQ(f.VERSION, "3.3.407");
  EXPECT_EQ(f.phoneHosts, (std::vector<std::string>{"a.quillo.example", " b.quillo.example", "c.quillo.example:443"}));
  EXPECT_TRUE(isToken(f.Token));
  EXPECT_TRUE(isToken(f.tokenInternal));
  // Token and tokenInternal are generated separately and must differ.
  EXPECT_NE(f.Token, f.tokenInternal);
  // The config password is the build prefix followed by the id from the options callback.
  EXPECT_EQ(f.cfgEncryptPass, std::string(build::kCfgPassPrefix) + "machine-1");
  EXPECT_EQ(f.messagePrinter.tag(), "zh-Hans");
  // The snapshot holds the build's language and no token.
  EXPECT_NE(f.defaultConfigJsonBytes.find(R"("Lang":"zh-Hans")"), std::string::npos);
  EXPECT_NE(f.defaultConfigJsonBytes.find(R"("Token":"")"), std::string::npos);
}

TEST_F(InfoTest, BuildValuesWithFewerThanFourFieldsChangeNothing) {
  Info record;
  // With only three fields the whole build string is ignored. The production flag stays true and
  // the version stays "3.3.407" rather than "1.2.3".
  ASSERT_FALSE(initInfo(record, options("0|1.2.3|en")));
  auto f = record.Copy();
  EXPECT_TRUE(f.isProduction);
  EXPECT_EQ(f.VERSION, "3.3.407");
  EXPECT_EQ(f.Lang, "en");
  EXPECT_TRUE(f.phoneHosts.empty());
}

// QL_DEVICE_ID and QL_HTTP_PATH replace the machine id and page path only when the build flag is
// 0.
TEST_F(InfoTest, DevelopmentOverridesOnlyOutsideProduction) {
  ::setenv("QL_DEVICE_ID", "device-from-env", 1);
  ::setenv("QL_HTTP_PATH", "/srv/pages", 1);
  Info dev, prod;
  ASSERT_FALSE(initInfo(dev, options(kDevVars)));
  ASSERT_FALSE(initInfo(prod, options(kProdVars)));
  EXPECT_EQ(dev.Copy().machineId, "device-from-env");
  EXPECT_EQ(dev.Copy().httpPath, "/srv/pages");
  EXPECT_EQ(prod.Copy().machineId, "machine-1");
  EXPECT_EQ(prod.Copy().httpPath, "");
  EXPECT_EQ(prod.Copy().VERSION, "9.9.9");
  EXPECT_EQ(prod.Copy().Lang, "zh-Hant");
}

TEST_F(InfoTest, MachineIdFailureIsAnError) {
  Info record;
  InitInfoOptions opts{kDevVars, [] { return Result<std::string>{"", Error("no id")}; }};
  EXPECT_TRUE(initInfo(record, opts));
}

TEST_F(InfoTest, ConfigFileWinsOverAutoUpdateEnvironment) {
  Info first;
  ASSERT_FALSE(initInfo(first, options(kDevVars)));
  first.Write([](InfoFields& f) { f.IsAutoUpdate = true; });
  ASSERT_FALSE(SaveConfig(first));

  ::setenv("QL_AUTO_UPDATE", "false", 1);
  Info second;
  ASSERT_FALSE(initInfo(second, options(kDevVars)));
  EXPECT_TRUE(second.Copy().IsAutoUpdate);
  EXPECT_NE(second.Copy().defaultConfigJsonBytes.find(R"("IsAutoUpdate":false)"), std::string::npos);

  // Without a value in the file the environment decides.
  fs::remove(dir / "quillo.cfg");
  Info third;
  ASSERT_FALSE(initInfo(third, options(kDevVars)));
  EXPECT_FALSE(third.Copy().IsAutoUpdate);
}

TEST_F(InfoTest, TokenKeptOrRenewedAtStart) {
  Info first;
  ASSERT_FALSE(initInfo(first, options(kDevVars)));
  const std::string token = first.Copy().Token;
  const std::string internal = first.Copy().tokenInternal;
  ASSERT_FALSE(SaveConfig(first));

  Info second;
  ASSERT_FALSE(initInfo(second, options(kDevVars)));
  EXPECT_EQ(second.Copy().Token, token);
  // tokenInternal is renewed at every start, while Token is kept unless IsNewTokenWhenStart was
  // saved as true.
  EXPECT_NE(second.Copy().tokenInternal, internal);

  second.Write([](InfoFields& f) { f.IsNewTokenWhenStart = true; });
  ASSERT_FALSE(SaveConfig(second));
  Info third;
  ASSERT_FALSE(initInfo(third, options(kDevVars)));
  EXPECT_NE(third.Copy().Token, token);
  EXPECT_TRUE(isToken(third.Copy().Token));

  // A file written on another machine cannot be read: defaults and a new token.
  Info elsewhere;
  // Another machine id gives another config password, so the saved file cannot be decrypted. The
  // defaults are used instead, with a new token.
  ASSERT_FALSE(initInfo(elsewhere, options(kDevVars, "machine-2")));
  EXPECT_FALSE(elsewhere.Copy().IsNewTokenWhenStart);
  EXPECT_NE(elsewhere.Copy().Token, token);
}

TEST(Token, FreshTokensAreHexAndDistinct) {
  // The same argument gives different tokens, so generation depends on more than its input.
  std::string a = genToken_("m"), b = genToken_("m");
  EXPECT_TRUE(isToken(a));
  EXPECT_NE(a, b);
}
