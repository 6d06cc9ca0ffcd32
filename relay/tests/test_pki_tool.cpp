// Writes a throw-away CA and a certificate for 127.0.0.1 and localhost into a folder,
// for tests that run quillo-relay as a separate process.
#include <iostream>

#include "test_ca.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: relay_test_pki DIR\n";
    return 2;
  }
  auto files = testsupport::makeTestPki().writeTo(argv[1]);
  std::cout << files.caFile << "\n" << files.certFile << "\n" << files.keyFile << "\n";
  return 0;
}
