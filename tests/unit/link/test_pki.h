// Certificates for the server link's tests, made on the spot with OpenSSL: a
// CA that issues server and client certificates with the names, keys and key
// formats a test asks for. Failures throw std::runtime_error.
#ifndef MONITOR_TESTS_UNIT_LINK_TEST_PKI_H_
#define MONITOR_TESTS_UNIT_LINK_TEST_PKI_H_

#include <memory>
#include <string>
#include <vector>

namespace monitor::link::testing {

enum class KeyKind { kEcP256, kRsa2048 };

enum class KeyFormat {
  kPkcs8,           // "PRIVATE KEY"
  kTraditional,     // "RSA PRIVATE KEY" (PKCS#1) or "EC PRIVATE KEY"
  kEncryptedPkcs8,  // "ENCRYPTED PRIVATE KEY", password "secret"
};

struct IssueOptions {
  std::string common_name = "tolmir-monitor";
  std::vector<std::string> dns_names = {"tolmir-monitor"};  // empty: no SAN
  bool server = true;  // serverAuth, else clientAuth
  KeyKind key = KeyKind::kEcP256;
  KeyFormat format = KeyFormat::kPkcs8;
};

struct IssuedPem {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed CA with an EC P-256 key.
class TestCa {
 public:
  explicit TestCa(const std::string& name);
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

// A directory under the system's temporary directory, removed with its
// contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `text` to `name` under the directory (parents created); returns
  // the full path.
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

}  // namespace monitor::link::testing

#endif  // MONITOR_TESTS_UNIT_LINK_TEST_PKI_H_
