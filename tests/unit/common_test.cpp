/*
 * Unit tests for the shared helpers: environment lookups, path splitting, role-specific log file
 * names and log output, boolean signal channels, and JSON string-array conversion. The environment
 * cases use ScopedEnv, which sets or unsets one variable for the length of a loop iteration.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "common/env.h"
#include "common/lists.h"
#include "common/log.h"
#include "common/path.h"
#include "common/signal.h"

namespace fs = std::filesystem;
using namespace quillo;

namespace {

// The destructor always unsets the variable rather than restoring an earlier value.
struct ScopedEnv {
  std::string name;
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
    if (value) ::setenv(name.c_str(), value, 1); else ::unsetenv(name.c_str());
  }
  ~ScopedEnv() { ::unsetenv(name.c_str()); }
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Only the word true, in any letter case, reads as true. An empty value acts like an unset one and
// gives the default. "1", "yes" and " true" give false even when the default is true.
TEST(Env, BoolReadsOnlyTrueInAnyCase) {
  struct Case { const char* value; bool def; bool want; } cases[] = {
      {nullptr, true, true}, {nullptr, false, false}, {"", true, true},      {"TRUE", false, true},
      {"True", false, true}, {"true", false, true},   {"1", true, false},    {"yes", true, false},
      {"on", true, false},   {" true", true, false},  {"false", true, false},
  };
  for (const auto& c : cases) {
    ScopedEnv env("QL_TEST_BOOL", c.value);
    EXPECT_EQ(GetEnvBool("QL_TEST_BOOL", c.def), c.want) << (c.value ? c.value : "(unset)");
  }
}

// Anything other than an optional sign followed by decimal digits within int32 range gives the
// default 7. For example, "2147483648" is one past the maximum, and "0x10", surrounding spaces,
// "1.0" and a lone sign are all rejected.
TEST(Env, IntReadsSigned32BitDecimalOnly) {
  struct Case { const char* value; int32_t want; } cases[] = {
      {nullptr, 7},        {"", 7},          {"+1", 1},        {"-12", -12},     {"0", 0},
      {"2147483647", 2147483647},            {"-2147483648", INT32_MIN},         {"2147483648", 7},
      {"3000000000", 7},   {"0x10", 7},      {" 1", 7},        {"1 ", 7},        {"1.0", 7},
      {"1_000", 7},        {"+", 7},         {"-", 7},         {"abc", 7},
  };
  for (const auto& c : cases) {
    ScopedEnv env("QL_TEST_INT", c.value);
    EXPECT_EQ(GetEnvInt("QL_TEST_INT", 7), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(Env, StringFallsBackOnlyWhenEmpty) {
  {
    ScopedEnv env("QL_TEST_STR", "");
    EXPECT_EQ(GetEnvString("QL_TEST_STR", "def"), "def");
  }
  ScopedEnv env("QL_TEST_STR", " x ");
  EXPECT_EQ(GetEnvString("QL_TEST_STR", "def"), " x ");
}

// "./bin/../bin/app.tar.gz" is normalised to dir "bin", and only the last extension is split off.
// "/a/.hidden" has an empty name and ".hidden" as its extension. A trailing slash makes the last
// directory the name, with no extension. The empty path gives "." for both dir and name.
TEST(Path, DecompositeFilename) {
  struct Case { const char* path; const char* dir; const char* name; const char* ext; } cases[] = {
      {"app.exe", ".", "app", ".exe"},
      {"/opt/quillo/quillo", "/opt/quillo", "quillo", ""},
      {"./bin/../bin/app.tar.gz", "bin", "app.tar", ".gz"},
      {"/my.logs/app", "/my.logs", "app", ""},
      {"/a/.hidden", "/a", "", ".hidden"},
      {"/app", "/", "app", ""},
      {"dir/sub.d/", "dir/sub.d", "sub.d", ""},
      {"", ".", ".", ""},
  };
  for (const auto& c : cases) {
    auto p = DecompositeFilename(c.path);
    EXPECT_EQ(p.dir, c.dir) << c.path;
    EXPECT_EQ(p.name, c.name) << c.path;
    EXPECT_EQ(p.ext, c.ext) << c.path;
  }
}

TEST(Path, SelfFilenameUsesExecutableDirectoryAndEntryZero) {
  auto self = DecompositeSelfFilename();
  ASSERT_FALSE(self.err);
  EXPECT_EQ(fs::path(self.value.dir), fs::canonical("/proc/self/exe").parent_path());
}

// args[1] is the role, and with a single argument the path comes back unchanged. The suffix goes
// before the first dot in the path, even one inside a directory name. It goes at the end when the
// path has no dot or starts with one.
TEST(Log, RoleFileNames) {
  struct Case { const char* value; std::vector<std::string> args; const char* want; } cases[] = {
      {"/logs/app.log", {"quillo", "systray", "ws://x"}, "/logs/app_systray.log"},
      {"/my.logs/app.log", {"quillo", "main", "1"}, "/my_main.logs/app.log"},
      {"app", {"quillo", "main"}, "app_main"},
      {".app.log", {"quillo", "webview"}, ".app.log_webview"},
      {"/logs/app.log", {"quillo"}, "/logs/app.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(logFileForRole(c.value, c.args), c.want) << c.value;
}

TEST(Log, LineFormatAndUnwritablePath) {
  fs::path dir = fs::temp_directory_path() / ("quillo-log-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "q.log";
  initLog_(file.string());
  Log("step", 1, ":", "value", true);
  Log("second");
  std::string text = readFile(file);
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} step 1 : value true\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} second\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::others_write, fs::perms::none);

  // An unwritable path: the failure goes to the output in force, then nothing at all.
  resetLogForTest();
  testing::internal::CaptureStderr();
  initLog_((dir / "missing" / "q.log").string());
  Log("after the failure");
  std::string err = testing::internal::GetCapturedStderr();
  resetLogForTest();
  EXPECT_NE(err.find("error opening file: open " + (dir / "missing" / "q.log").string()), std::string::npos) << err;
  EXPECT_EQ(err.find("after the failure"), std::string::npos) << err;
  fs::remove_all(dir);
}

TEST(Signal, OffersWithoutWaiting) {
  boost::asio::io_context io;
  auto tryTake = [](BoolChannel& ch) {
    std::optional<bool> got;
    // try_receive calls the handler only when a value is already queued, so an empty optional
    // means nothing was waiting.
    ch.try_receive([&](boost::system::error_code, bool v) { got = v; });
    return got;
  };

  // Unbuffered and nobody waiting: the value is lost.
  BoolChannelVar unbuffered{makeBoolChannel(io.get_executor(), 0)};
  sendBoolSignal(&unbuffered, true);
  EXPECT_FALSE(tryTake(*unbuffered.load()));

  // Room in the queue: kept for the next receiver.
  BoolChannelVar buffered{makeBoolChannel(io.get_executor(), 1)};
  sendBoolSignal(&buffered, true);
  sendBoolSignal(&buffered, false);  // no room left: dropped
  EXPECT_EQ(tryTake(*buffered.load()), true);
  EXPECT_FALSE(tryTake(*buffered.load()));

  // A waiting receiver gets the value.
  std::optional<bool> received;
  unbuffered.load()->async_receive([&](boost::system::error_code, bool v) { received = v; });
  sendBoolSignal(&unbuffered, true);
  // The waiting receiver's handler runs only while the context runs, which is why received is
  // checked after io.run().
  io.run();
  EXPECT_EQ(received, true);

  // sendBoolSignalAll fills every free place.
  BoolChannelVar three{makeBoolChannel(io.get_executor(), 3)};
  sendBoolSignalAll(&three, true);
  int n = 0;
  while (tryTake(*three.load())) ++n;
  EXPECT_EQ(n, 3);

  // No variable, or a variable without a queue: nothing happens.
  sendBoolSignal(nullptr, true);
  BoolChannelVar empty;
  sendBoolSignal(&empty, true);
  sendBoolSignalAll(&empty, true);
}

// Conversion fails on any non-string element, null included, and keeps empty strings. IndexOf
// returns the first match, compares case-sensitively and gives -1 when there is no match.
TEST(Lists, StringArrays) {
  auto ok = interfaceArrayToStringArray(boost::json::parse(R"(["a","","c"])").as_array());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_FALSE(interfaceArrayToStringArray(boost::json::parse(R"(["a",1])").as_array()));
  EXPECT_FALSE(interfaceArrayToStringArray(boost::json::parse(R"([null])").as_array()));

  EXPECT_EQ(StringArrayIndexOf({}, "a"), -1);
  EXPECT_EQ(StringArrayIndexOf({"x", "a", "a"}, "a"), 1);
  EXPECT_EQ(StringArrayIndexOf({"A"}, "a"), -1);
}
