// A process with the server installed into the program's start-up and
// shutdown: a terminate request ends it, the exit page's report shortens the
// wait, and a port already in use leaves it running without a server.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "server_support.h"
#include "subprocess.h"

using namespace servertest;

namespace {

uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acc.local_endpoint().port();
}

class MainProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    dir_ = (fs::temp_directory_path() / ("quillo-main-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Starts the server process listening on port.
  std::unique_ptr<testsupport::Child> start(uint16_t port) {
    return testsupport::spawn({SERVER_MAIN_HELPER, std::to_string(port), dir_}, {{"QL_LOG_FILE", ""}});
  }

  std::string dir_;
};

TEST_F(MainProcess, TerminateRequestEndsTheProcess) {
  const uint16_t port = freePort();
  auto child = start(port);
  ASSERT_TRUE(child);
  std::string err;
  ASSERT_TRUE(testsupport::readUntil(child->err, err, "Listening...  127.0.0.1:" + std::to_string(port))) << err;
  ASSERT_TRUE(testsupport::readUntil(child->err, err, "main: running")) << err;

  auto infoReply = get(port, "/api/info");
  EXPECT_EQ(infoReply.status, 200);
  EXPECT_NE(infoReply.body.find("\"machineId\":\"server-test-device\""), std::string::npos);

  auto r = get(port, "/api/terminate?isInternal=x");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"termination":true,"exitUrl":""})");
  EXPECT_EQ(testsupport::waitExit(child->pid), 0);
  err += testsupport::readAll(child->err);
  EXPECT_NE(err.find("Starting onExit"), std::string::npos) << err;
  EXPECT_NE(err.find("Finished onExit"), std::string::npos) << err;
}

TEST_F(MainProcess, ExitPageReportShortensTheWait) {
  const uint16_t port = freePort();
  auto child = start(port);
  ASSERT_TRUE(child);
  std::string err;
  ASSERT_TRUE(testsupport::readUntil(child->err, err, "main: running")) << err;

  auto r = get(port, "/api/terminate");
  EXPECT_EQ(r.body, R"({"termination":true,"exitUrl":"http://127.0.0.1:)" + std::to_string(port) +
                        "/terminated.html?port=" + std::to_string(port) + "\"}");
  // The exit page reports itself until the process has gone (the report is taken once a wait is on).
  for (;;) {
    auto report = get(port, "/api/clientTerminated");
    if (report.status == 0) break;  // the server has closed
    EXPECT_EQ(report.body, R"({"termination":true})");
  }
  EXPECT_EQ(testsupport::waitExit(child->pid), 0);
  err += testsupport::readAll(child->err);
  EXPECT_EQ(err.find("termination timeout"), std::string::npos) << err;
  EXPECT_NE(err.find("Finished onExit"), std::string::npos) << err;
}

TEST_F(MainProcess, PortInUseLeavesTheProcessRunning) {
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = taken.local_endpoint().port();
  auto child = start(port);
  ASSERT_TRUE(child);
  std::string err;
  ASSERT_TRUE(testsupport::readUntil(child->err, err, "main: running")) << err;
  EXPECT_NE(err.find("While serving HTTP:  listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: "),
            std::string::npos)
      << err;
  // Still running: it ends on a terminate request from the system.
  EXPECT_EQ(::kill(child->pid, SIGTERM), 0);
  EXPECT_EQ(testsupport::waitExit(child->pid), 0);
}

}  // namespace
