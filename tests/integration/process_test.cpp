// The process roles, the single-instance guard and child processes, with real processes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "../support/subprocess.h"
#include "test_ca.h"

namespace fs = std::filesystem;
using testsupport::readUntil;
using testsupport::spawn;
using testsupport::waitExit;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A private world for each test: runtime directory (lock file), configuration and logs.
class ProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("quillo-proc-" + std::to_string(::getpid()) + "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    env = {{"XDG_RUNTIME_DIR", (root / "run").string()},
           {"QL_CONFIG_PATH", root.string()},
           {"QL_LOG_FILE", ""},
           {"QL_SKIP_SPLASH", ""},
           {"FORK_PPID", ""}};
  }
  void TearDown() override {
    if (relay) {
      ::kill(relay->pid, SIGTERM);
      waitExit(relay->pid);
    }
    fs::remove_all(root);
  }
  fs::path lockFile() const { return root / "run" / "quillo.lock"; }

  // A relay service on loopback for the main process's host test and channel.
  void startRelay() {
    auto files = testsupport::makeTestPki().writeTo(root.string());
    relay = spawn({QUILLO_RELAY_BIN, "--listen", "127.0.0.1:0", "--cert", files.certFile, "--key", files.keyFile}, env);
    ASSERT_TRUE(relay);
    ASSERT_TRUE(readUntil(relay->out, relay->outBuf, "\n")) << relay->outBuf;
    const std::string marker = "listening on 127.0.0.1:";
    auto at = relay->outBuf.find(marker);
    ASSERT_NE(at, std::string::npos) << relay->outBuf;
    std::string port = relay->outBuf.substr(at + marker.size());
    port = port.substr(0, port.find_first_not_of("0123456789"));
    env["QL_SERVICE_HOSTS"] = "127.0.0.1:" + port;
    env["QL_CA_FILE"] = files.caFile;
  }

  std::unique_ptr<testsupport::Child> relay;

  fs::path root;
  std::map<std::string, std::string> env;
};

// A one-shot HTTP listener on loopback that records the first request line.
struct OneRequestServer {
  int fd = -1;
  int port = 0;
  std::string requestLine;
  std::thread thread;
  OneRequestServer() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ::listen(fd, 4);
    thread = std::thread([this] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      std::string buf;
      readUntil(c, buf, "\r\n\r\n", 10000);
      requestLine = buf.substr(0, buf.find("\r\n"));
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    });
  }
  // The request line of the one request, once it has been answered.
  std::string waitRequest() {
    if (thread.joinable()) thread.join();
    return requestLine;
  }
  ~OneRequestServer() {
    ::shutdown(fd, SHUT_RDWR);
    if (thread.joinable()) thread.join();
    ::close(fd);
  }
};

}  // namespace

TEST_F(ProcessTest, RoleSelectionAndExitCodes) {
  env["QL_LOG_FILE"] = (root / "q.log").string();
  struct Case { std::vector<std::string> args; const char* roleLine; } cases[] = {
      {{"unknown"}, nullptr},
      {{"main"}, nullptr},
      {{"Main", "1"}, nullptr},
      {{"systray"}, nullptr},
      {{"systray", "ws://127.0.0.1:8899/api/wsSystray"}, "systray: not available in this build"},
      {{"walk_openQrcodeWindow", "t", "127.0.0.1:8899"}, nullptr},
      {{"walk_openQrcodeWindow", "t", "127.0.0.1:8899", "a=1"}, "walk_openQrcodeWindow: not available in this build"},
      {{"webview", "ws://c", "t", "http://p", "800"}, nullptr},
      {{"webview", "ws://c", "t", "http://p", "800", "600"}, "webview: not available in this build"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{QUILLO_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto child = spawn(argv, env);
    ASSERT_TRUE(child);
    child->closeIn();
    EXPECT_EQ(waitExit(child->pid), 1) << c.args[0];
    // Each role logs to its own file named after the keyword.
    std::string log = slurp(root / ("q_" + c.args[0] + ".log"));
    if (c.roleLine) {
      EXPECT_NE(log.find(c.roleLine), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("not available"), std::string::npos) << log;
    }
    fs::remove(root / ("q_" + c.args[0] + ".log"));
  }
}

TEST_F(ProcessTest, MainProcessHoldsTheGuardUntilTerminated) {
  startRelay();
  env["QL_SKIP_SPLASH"] = "1";
  auto mainProc = spawn({QUILLO_BIN}, env);
  ASSERT_TRUE(mainProc);
  ASSERT_TRUE(readUntil(mainProc->err, mainProc->errBuf, "main: running")) << mainProc->errBuf;
  // The host test picked the relay for every service.
  EXPECT_NE(mainProc->errBuf.find("ws  " + env["QL_SERVICE_HOSTS"]), std::string::npos) << mainProc->errBuf;
  EXPECT_EQ(slurp(lockFile()), "http://127.0.0.1:8899/api/dashboard");

  // A second start while it runs: exit code 0, no second main process.
  env["QL_SKIP_SPLASH"] = "";
  auto second = spawn({QUILLO_BIN}, env);
  ASSERT_TRUE(second);
  EXPECT_EQ(waitExit(second->pid), 0);
  EXPECT_EQ(testsupport::readAll(second->err).find("main: running"), std::string::npos);

  ::kill(mainProc->pid, SIGTERM);
  EXPECT_EQ(waitExit(mainProc->pid), 0);
  // The lock file stays behind; the next start takes it over.
  EXPECT_TRUE(fs::exists(lockFile()));
  env["QL_SKIP_SPLASH"] = "1";
  auto third = spawn({QUILLO_BIN}, env);
  ASSERT_TRUE(readUntil(third->err, third->errBuf, "main: running")) << third->errBuf;
  ::kill(third->pid, SIGINT);
  EXPECT_EQ(waitExit(third->pid), 0);
}

TEST_F(ProcessTest, LauncherStartsMainWhichEndsTheLauncher) {
  startRelay();
  // Become the subreaper so that the orphaned main process can be waited for here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto launcher = spawn({QUILLO_BIN}, env);
  ASSERT_TRUE(launcher);
  // The launcher's standard error is handed down to the main process.
  ASSERT_TRUE(readUntil(launcher->err, launcher->errBuf, "main: running")) << launcher->errBuf;
  EXPECT_EQ(waitExit(launcher->pid), 128 + SIGKILL);
  EXPECT_EQ(slurp(lockFile()), "http://127.0.0.1:8899/api/dashboard");

  // Find the main process by its command line: "<bin> main <launcher pid>".
  pid_t mainPid = -1;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string cmd = slurp(entry.path() / "cmdline");
    std::string want = std::string(QUILLO_BIN) + '\0' + "main" + '\0' + std::to_string(launcher->pid) + '\0';
    if (cmd == want) mainPid = std::stoi(entry.path().filename().string());
  }
  ASSERT_GT(mainPid, 0);
  ::kill(mainPid, SIGTERM);
  EXPECT_EQ(waitExit(mainPid), 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(ProcessTest, NoReachableRelayEndsTheSplashAndTheMainProcessWithExitCode1) {
  // A port that is bound but not listening: every connection is refused at once,
  // so the connectivity wait and the measurement run their full course (about 68 s).
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(blocker, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  env["QL_SERVICE_HOSTS"] = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto launcher = spawn({QUILLO_BIN}, env);
  ASSERT_TRUE(launcher);
  // The main process ends the launcher (its splash) first...
  EXPECT_EQ(waitExit(launcher->pid), 128 + SIGKILL);
  // ...and then itself, with exit code 1; it was orphaned to this process.
  int status = 0;
  pid_t mainPid = -1;
  while ((mainPid = ::waitpid(-1, &status, 0)) < 0 && errno == EINTR) {
  }
  ASSERT_GT(mainPid, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(launcher->errBuf.find("main: running"), std::string::npos);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ::close(blocker);
}

TEST_F(ProcessTest, SecondInstanceAsksTheHolderForItsDashboard) {
  OneRequestServer server;
  auto holder = spawn({QUILLO_HELPER, "hold", std::to_string(server.port)}, env);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(readUntil(holder->out, holder->outBuf, "held"));
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/api/dashboard";
  EXPECT_EQ(slurp(lockFile()), url);

  auto checker = spawn({QUILLO_HELPER, "check"}, env);
  EXPECT_EQ(waitExit(checker->pid), 0);
  EXPECT_EQ(testsupport::readAll(checker->out), "");  // it never got past the guard
  EXPECT_EQ(server.waitRequest(), "GET /api/dashboard HTTP/1.1");
  holder->closeIn();
  EXPECT_EQ(waitExit(holder->pid), 0);
}

TEST_F(ProcessTest, GuardIsFreeAfterTheHolderEndsAndTheLauncherLeavesNoFile) {
  // A stale file from a process that has ended, with old contents.
  std::ofstream(lockFile()) << "http://127.0.0.1:1/api/dashboard-old";
  auto holder = spawn({QUILLO_HELPER, "hold", "8123"}, env);
  ASSERT_TRUE(readUntil(holder->out, holder->outBuf, "held"));
  EXPECT_EQ(slurp(lockFile()), "http://127.0.0.1:8123/api/dashboard");
  holder->closeIn();
  EXPECT_EQ(waitExit(holder->pid), 0);
  EXPECT_TRUE(fs::exists(lockFile()));  // left behind by the holder

  auto checker = spawn({QUILLO_HELPER, "check"}, env);
  EXPECT_EQ(waitExit(checker->pid), 0);
  EXPECT_EQ(testsupport::readAll(checker->out), "free\n");
  EXPECT_FALSE(fs::exists(lockFile()));

  // An empty lock file held by another process: exit 0 without any request.
  int fd = ::open(lockFile().c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto blocked = spawn({QUILLO_HELPER, "check"}, env);
  EXPECT_EQ(waitExit(blocked->pid), 0);
  EXPECT_EQ(testsupport::readAll(blocked->out), "");
  ::close(fd);
}

TEST_F(ProcessTest, UnsafeTemporaryDirectoryIsRefused) {
  // A runtime directory that others can write is not used; the private fallback is.
  fs::permissions(root / "run", fs::perms::all, fs::perm_options::replace);
  env["TMPDIR"] = (root / "tmp").string();
  fs::create_directories(root / "tmp");
  auto checker = spawn({QUILLO_HELPER, "hold", "8124"}, env);
  ASSERT_TRUE(readUntil(checker->out, checker->outBuf, "held"));
  fs::path fallback = root / "tmp" / ("quillo-" + std::to_string(::getuid()));
  EXPECT_EQ(slurp(fallback / "quillo.lock"), "http://127.0.0.1:8124/api/dashboard");
  EXPECT_EQ(fs::status(fallback).permissions(), fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(lockFile()));
  checker->closeIn();
  EXPECT_EQ(waitExit(checker->pid), 0);

  // A fallback directory that is not private: the guard fails with exit code 1.
  fs::permissions(fallback, fs::perms::all, fs::perm_options::replace);
  auto refused = spawn({QUILLO_HELPER, "hold", "8124"}, env);
  EXPECT_EQ(waitExit(refused->pid), 1);
  EXPECT_NE(testsupport::readAll(refused->err).find("failed to acquire exclusive app lock: "), std::string::npos);
}

TEST_F(ProcessTest, ForkPassesParentIdWorkingDirectoryAndProgramPath) {
  fs::path helper = fs::path(QUILLO_HELPER);
  fs::path report = root / "report.txt";
  env["FORK_PPID"] = "4242";  // what our own parent announced
  // Started by a relative path from its own directory: the child gets the same entry 0.
  auto parent = spawn({"./" + helper.filename().string(), "fork", report.string()}, env, helper.parent_path().string(),
                      helper.string());
  ASSERT_TRUE(parent);
  EXPECT_EQ(waitExit(parent->pid), 0);
  std::string out = testsupport::readAll(parent->out);
  EXPECT_NE(out.find("parentPid=4242 child=0 left=none workdir=" + helper.parent_path().string()), std::string::npos)
      << out;
  std::istringstream lines(slurp(report));
  std::string ppid, cwd, argv0;
  std::getline(lines, ppid);
  std::getline(lines, cwd);
  std::getline(lines, argv0);
  EXPECT_EQ(ppid, std::to_string(parent->pid));
  EXPECT_EQ(cwd, helper.parent_path().string());
  EXPECT_EQ(argv0, "./" + helper.filename().string());
}

TEST_F(ProcessTest, FailedStartsAndEndedChildrenAreHarmless) {
  auto gone = spawn({QUILLO_HELPER, "fork-gone"}, env);
  EXPECT_EQ(waitExit(gone->pid), 0);
  EXPECT_EQ(testsupport::readAll(gone->out), "child=none\n");

  auto ended = spawn({QUILLO_HELPER, "kill-ended"}, env);
  EXPECT_EQ(waitExit(ended->pid), 0);
  EXPECT_EQ(testsupport::readAll(ended->out), "ended=0\n");
}
