// Certificates made on the spot with OpenSSL for tests that meet a TLS peer:
// a CA that issues server and client certificates with the names, addresses,
// keys and key formats a test asks for. Failures throw std::runtime_error.
// A TestCa is used from one thread at a time.
#ifndef MONITOR_TESTS_SUPPORT_TEST_PKI_H_
#define MONITOR_TESTS_SUPPORT_TEST_PKI_H_

#include <memory>
#include <string>
#include <vector>

namespace monitor::testing {

enum class KeyKind { kEcP256, kRsa2048 };

enum class KeyFormat {
  kPkcs8,           // "PRIVATE KEY"
  kTraditional,     // "RSA PRIVATE KEY" (PKCS#1) or "EC PRIVATE KEY"
  kEncryptedPkcs8,  // "ENCRYPTED PRIVATE KEY", password "secret"
};

// What a certificate says. The defaults make a server certificate for
// "tolmir-monitor", the name the server link's tests connect to.
struct IssueOptions {
  std::string common_name = "tolmir-monitor";
  // Subject alternative names; no extension when both lists are empty.
  std::vector<std::string> dns_names = {"tolmir-monitor"};
  std::vector<std::string> ip_addresses = {};
  bool server = true;  // serverAuth, else clientAuth
  KeyKind key = KeyKind::kEcP256;
  KeyFormat format = KeyFormat::kPkcs8;
  // Validity as Unix seconds; 0 means an hour ago / 30 days from now.
  long long not_before = 0;
  long long not_after = 0;
  bool ca = false;           // basic constraints CA:TRUE (an intermediate)
  bool self_signed = false;  // signed by its own key, not by the CA
};

struct IssuedPem {
  std::string cert_pem;
  std::string key_pem;
};

// A CA with an EC P-256 key: self-signed (a root), or an intermediate
// issued by another TestCa.
class TestCa {
 public:
  explicit TestCa(const std::string& name);
  TestCa(const std::string& name, const TestCa& issuer);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }
  IssuedPem Issue(const IssueOptions& options) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::string cert_pem_;
};

// A client certificate for "monitor-client" issued by `ca`.
IssuedPem IssueClient(const TestCa& ca, KeyKind key = KeyKind::kEcP256,
                      KeyFormat format = KeyFormat::kPkcs8);

// Options for a server on loopback: named 127.0.0.1, for the address
// 127.0.0.1 and the name localhost.
IssueOptions LoopbackServerOptions(KeyKind key = KeyKind::kEcP256);

}  // namespace monitor::testing

#endif  // MONITOR_TESTS_SUPPORT_TEST_PKI_H_
