/*
 * Unit tests for process start-up and shutdown. A table checks which Role selectRole picks for
 * given argument lists and skip counts. A concurrency test calls TerminateApp from four threads at
 * once and checks that it exits once, runs the main hooks in a fixed order, sends true on the
 * reconnect channel and logs a single onExit run.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "app/lifecycle.h"
#include "common/log.h"

namespace fs = std::filesystem;
using namespace quillo;

TEST(RoleSelection, ByCommandLine) {
  using V = std::vector<std::string>;
  // Each row gives the argument vector, the skip count passed straight to selectRole, and the
  // expected Role. The rows cover too few and extra arguments, case-sensitive role names, a
  // non-numeric argument and an empty vector.
  struct Case { V args; int skip; Role want; } cases[] = {
      {{"q"}, 0, Role::Launcher},
      {{"q"}, 2, Role::Launcher},
      {{"q"}, 1, Role::Main},
      {{"q", "main"}, 0, Role::None},
      {{"q", "main", "123"}, 0, Role::Main},
      {{"q", "main", "not-a-number"}, 1, Role::Main},
      {{"q", "Main", "123"}, 0, Role::None},
      {{"q", "systray"}, 0, Role::None},
      {{"q", "systray", "ws://127.0.0.1:8899/api/wsSystray"}, 0, Role::Systray},
      {{"q", "walk_openQrcodeWindow", "t", "h"}, 0, Role::None},
      {{"q", "walk_openQrcodeWindow", "t", "h", "p"}, 0, Role::QrcodeWindow},
      {{"q", "webview", "a", "b", "c", "d"}, 0, Role::None},
      {{"q", "webview", "a", "b", "c", "d", "e"}, 0, Role::Webview},
      {{"q", "webview", "a", "b", "c", "d", "e", "extra"}, 0, Role::Webview},
      {{"q", "unknown", "x", "y"}, 0, Role::None},
      {{"q", ""}, 1, Role::None},
      {{}, 1, Role::None},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The joined arguments label a failing row in the test output.
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(selectRole(c.args, c.skip), c.want) << joined;
  }
}

TEST(TerminateApp, RunsOnceInOrderAndWakesTheConnectionTask) {
  // The process id in the name keeps concurrent test runs from sharing a log file. The stale file
  // is removed so that the searches below see only this run.
  fs::path logFile = fs::temp_directory_path() / ("quillo-term-" + std::to_string(::getpid()) + ".log");
  fs::remove(logFile);
  initLog_(logFile.string());

  boost::asio::io_context io;
  socketReconnectChan.store(makeBoolChannel(io.get_executor(), 1));
  std::mutex mu;
  std::vector<std::string> steps;
  auto record = [&](std::string s) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(s));
  };
  auto& hooks = mainHooks();
  hooks.QrcodeConnectClosed = [&] { record("qr"); };
  hooks.CloseHttpHandlers = [&](const std::string& url, bool open) { record("http " + url + (open ? " open" : "")); };
  hooks.WsIndexClose = [&] { record("index"); };
  hooks.closeSoundDevice = [&] { record("sound"); };
  std::atomic<int> exits{0};
  setExitForTest([&](int code) {
    EXPECT_EQ(code, 0);
    ++exits;
  });

  std::vector<std::thread> callers;
  // All four callers race, and only one of them may run the shutdown sequence.
  for (int i = 0; i < 4; ++i) callers.emplace_back([] { TerminateApp("http://127.0.0.1:8899/terminated.html", false); });
  for (auto& t : callers) t.join();

  EXPECT_EQ(exits.load(), 1);
  EXPECT_EQ(steps, (std::vector<std::string>{"qr", "http http://127.0.0.1:8899/terminated.html", "index", "sound"}));
  EXPECT_TRUE(isTerminating.load());
  std::optional<bool> woke;
  socketReconnectChan.load()->try_receive([&](boost::system::error_code, bool v) { woke = v; });
  EXPECT_EQ(woke, true);

  resetLogForTest();
  std::ifstream in(logFile);
  std::stringstream text;
  text << in.rdbuf();
  std::string log = text.str();
  auto starting = log.find("Starting onExit");
  ASSERT_NE(starting, std::string::npos);
  // Searching again past the first match proves that onExit started only once.
  EXPECT_EQ(log.find("Starting onExit", starting + 1), std::string::npos);
  EXPECT_NE(log.find("Finished onExit"), std::string::npos);
  fs::remove(logFile);
  // The hooks and the channel are process globals, so they are reset for the tests that follow.
  hooks = MainHooks{};
  socketReconnectChan.store(nullptr);  // its io_context ends with this test
}
