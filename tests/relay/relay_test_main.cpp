#include <gtest/gtest.h>
#include <unistd.h>

#include "common/path.h"
#include "relay_test_env.h"

namespace relaytest {

const testsupport::TestPki& pki() {
  static const testsupport::TestPki p = testsupport::makeTestPki();
  return p;
}

}  // namespace relaytest

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // The TLS client context is made once per process: trust the test CA from the start.
  auto dir = std::filesystem::temp_directory_path() / ("quillo-relay-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto files = relaytest::pki().writeTo(dir.string());
  ::setenv("QL_CA_FILE", files.caFile.c_str(), 1);
  // Child processes that a test may start (web view windows) run a harmless program.
  static char program[] = "/bin/true";
  static char* fakeArgs[] = {program};
  quillo::setProgramArgs(1, fakeArgs);
  quillo::info.Write([](quillo::InfoFields& f) {
    f.isProduction = false;
    f.VERSION = "3.3.407";
    f.machineId = "test-machine";
    f.Token = "0123456789abcdef";
    f.ListenPort = 8899;
    f.currentListenPort = 8899;
  });
  int rc = RUN_ALL_TESTS();
  std::filesystem::remove_all(dir);
  return rc;
}
