#pragma once

// A throw-away certificate authority made at test time, with a server
// certificate for 127.0.0.1 and localhost signed by it.
#include <string>

namespace testsupport {

struct TestPki {
  std::string caCertPem;
  std::string serverCertPem;  // leaf certificate
  std::string serverKeyPem;   // PKCS#8 private key
  // Writes ca.pem, server.pem and server.key into dir; returns their paths in the struct below.
  struct Files {
    std::string caFile, certFile, keyFile;
  };
  Files writeTo(const std::string& dir) const;
};

// hosts: subject alternative names (IP addresses or DNS names).
TestPki makeTestPki(const std::string& dnsName = "localhost", const std::string& ip = "127.0.0.1");

}  // namespace testsupport
