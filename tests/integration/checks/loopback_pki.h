// Certificate files for loopback TLS servers, made afresh by each test
// process.
#ifndef MONITOR_TESTS_INTEGRATION_CHECKS_LOOPBACK_PKI_H_
#define MONITOR_TESTS_INTEGRATION_CHECKS_LOOPBACK_PKI_H_

#include <string>

#include "temp_dir.h"

namespace monitor::testing {

// PEM files in a new private temporary directory, removed by the destructor:
//   ca_cert          a CA for the test to trust;
//   server_cert/key  a server certificate for 127.0.0.1 and localhost,
//                    issued by that CA;
//   rsa_server_cert/key  the same names with an RSA key (usable for RSA key
//                    exchange), issued by that CA;
//   rogue_cert/key   the same names, issued by a CA that nobody trusts.
// Throws std::runtime_error when the files cannot be made.
class LoopbackPki {
 public:
  LoopbackPki();
  LoopbackPki(const LoopbackPki&) = delete;
  LoopbackPki& operator=(const LoopbackPki&) = delete;

  const std::string& dir() const { return dir_.path(); }
  std::string ca_cert() const { return dir_.Sub("ca.pem"); }
  std::string server_cert() const { return dir_.Sub("server.pem"); }
  std::string server_key() const { return dir_.Sub("server-key.pem"); }
  std::string rsa_server_cert() const { return dir_.Sub("rsa-server.pem"); }
  std::string rsa_server_key() const { return dir_.Sub("rsa-server-key.pem"); }
  std::string rogue_cert() const { return dir_.Sub("rogue.pem"); }
  std::string rogue_key() const { return dir_.Sub("rogue-key.pem"); }

 private:
  TempDir dir_;
};

}  // namespace monitor::testing

#endif  // MONITOR_TESTS_INTEGRATION_CHECKS_LOOPBACK_PKI_H_
