// The system's trusted roots on Windows: the mail client (OpenSSL) and the
// HTTP probe (libcurl) trust a server whose CA is in the ROOT system store
// and nothing else, unless SSL_CERT_FILE names other roots; and they take
// the system's chain where OpenSSL cannot complete one (an intermediate only
// the system has). The CAs are put into the ROOT and CA stores the way the
// system keeps them (registry values), so the tests change the machine's
// trust: they run under wine only, in the throw-away prefix of
// scripts/wine-test.sh. Also the Winsock connect step: a refused connection
// fails at once, not at the time limit.

// Winsock before windows.h, which would bring the old winsock.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include "platform/trust_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "checks/http_probe.h"
#include "smtp/tls_connection.h"
#include "test_pki.h"

namespace monitor {
namespace {

using ::testing::HasSubstr;
using testing::IssuedPem;
using testing::IssueOptions;
using testing::LoopbackServerOptions;
using testing::TestCa;

constexpr char kUnknownIssuer[] = "unable to get local issuer certificate";

bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") !=
         nullptr;
}

std::unique_ptr<X509, decltype(&X509_free)> ReadCert(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return {PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free};
}

// The registry key of `pem` in the machine's system store `store` ("ROOT",
// "CA"): named after the SHA-1 of the certificate, in upper-case hex.
std::wstring SystemStoreKey(const wchar_t* store, const std::string& pem) {
  auto cert = ReadCert(pem);
  unsigned char sha1[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert.get(), EVP_sha1(), sha1, &n);
  std::wstring key = L"Software\\Microsoft\\SystemCertificates\\";
  key += store;
  key += L"\\Certificates\\";
  for (unsigned int i = 0; i < n; ++i) {
    wchar_t hex[3];
    swprintf(hex, 3, L"%02X", sha1[i]);
    key += hex;
  }
  return key;
}

// Puts `pem` into the machine's system store `store`: a serialized property
// list holding property 32 (the DER certificate), as the system keeps its
// stores. In ROOT it is trusted; in CA it is an intermediate the system may
// use to finish a chain.
void AddToSystemStore(const wchar_t* store, const std::string& pem) {
  auto cert = ReadCert(pem);
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert.get(), &der);
  ASSERT_GT(size, 0);
  std::string blob;
  for (const uint32_t word : {32u, 1u, static_cast<uint32_t>(size)}) {
    blob.append(reinterpret_cast<const char*>(&word), 4);
  }
  blob.append(reinterpret_cast<const char*>(der), static_cast<size_t>(size));
  OPENSSL_free(der);
  HKEY key = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, SystemStoreKey(store, pem).c_str(), 0,
                      nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(key, L"Blob", 0, REG_BINARY,
                           reinterpret_cast<const BYTE*>(blob.data()),
                           static_cast<DWORD>(blob.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

void RemoveFromSystemStore(const wchar_t* store, const std::string& pem) {
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, SystemStoreKey(store, pem).c_str());
}

// A TLS server on a loopback port: each connection is handshaken and, when
// it sends an HTTP request head, answered "200 ok".
class TlsServer {
 public:
  explicit TlsServer(const IssuedPem& identity) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    auto cert = ReadCert(identity.cert_pem);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(identity.key_pem.data(),
                        static_cast<int>(identity.key_pem.size())),
        &BIO_free);
    EVP_PKEY* key =
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_, cert.get());
    SSL_CTX_use_PrivateKey(ctx_, key);
    EVP_PKEY_free(key);

    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof(addr);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), size);
    listen(listener_, 8);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~TlsServer() {
    stop_ = true;
    thread_.join();
    closesocket(listener_);
    SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }

 private:
  void Serve() {
    while (!stop_) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(listener_, &set);
      timeval tv{0, 50000};
      if (select(0, &set, nullptr, nullptr, &tv) != 1) continue;
      const SOCKET s = accept(listener_, nullptr, nullptr);
      if (s == INVALID_SOCKET) continue;
      const DWORD timeout_ms = 5000;
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO,
                 reinterpret_cast<const char*>(&timeout_ms),
                 sizeof(timeout_ms));
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, static_cast<int>(s));
      if (SSL_accept(ssl) == 1) {
        std::string head;
        char buffer[1024];
        int n;
        while (head.find("\r\n\r\n") == std::string::npos &&
               (n = SSL_read(ssl, buffer, sizeof(buffer))) > 0) {
          head.append(buffer, static_cast<size_t>(n));
        }
        if (head.find("\r\n\r\n") != std::string::npos) {
          const std::string reply =
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
              "Connection: close\r\n\r\nok";
          SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        }
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ERR_clear_error();
      closesocket(s);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Every CA of these tests, some of them in the machine's stores. The system
// reads its stores once per process for building chains (wine's chain
// engine keeps what they held when it built its first chain), so they all
// go in before the first test and stay until the last.
struct TestCas {
  TestCa rooted{"Monitor Test Root In Store"};
  TestCa other{"Monitor Test Root Elsewhere"};
  TestCa chain_root{"Monitor Test Root Of A Chain"};  // in the ROOT store
  TestCa stored{"Monitor Test Intermediate In Store", chain_root};  // CA store
  TestCa unstored{"Monitor Test Intermediate Elsewhere", chain_root};
};
TestCas* cas = nullptr;

class MachineStores : public ::testing::Environment {
 public:
  void SetUp() override {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    cas = new TestCas;
    if (!UnderWine()) return;
    AddToSystemStore(L"ROOT", cas->rooted.cert_pem());
    AddToSystemStore(L"ROOT", cas->chain_root.cert_pem());
    AddToSystemStore(L"CA", cas->stored.cert_pem());
  }

  void TearDown() override {
    if (UnderWine()) {
      RemoveFromSystemStore(L"CA", cas->stored.cert_pem());
      RemoveFromSystemStore(L"ROOT", cas->chain_root.cert_pem());
      RemoveFromSystemStore(L"ROOT", cas->rooted.cert_pem());
    }
    delete cas;
    cas = nullptr;
  }
};

::testing::Environment* const machine_stores =
    ::testing::AddGlobalTestEnvironment(new MachineStores);

class TrustStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!UnderWine()) {
      GTEST_SKIP() << "changes the machine's ROOT store: wine only";
    }
    // Wine hands the Linux environment on, which may name roots of its own.
    for (const wchar_t* name : {L"SSL_CERT_FILE", L"SSL_CERT_DIR"}) {
      SetEnvironmentVariableW(name, nullptr);
    }
  }

  void TearDown() override {
    SetEnvironmentVariableW(L"SSL_CERT_FILE", nullptr);
  }
};

// What each client makes of a server, by where its CA is trusted.
TEST_F(TrustStoreTest, ClientsTrustTheRootStoreUnlessTheVariableNamesRoots) {
  const std::string other_file =
      absl::StrCat(std::getenv("TEMP") ? std::getenv("TEMP") : ".",
                   "\\monitor-trust-", GetCurrentProcessId(), ".pem");
  {
    std::FILE* f = std::fopen(other_file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(cas->other.cert_pem().c_str(), f);
    std::fclose(f);
  }
  TlsServer rooted_server(cas->rooted.Issue(LoopbackServerOptions()));
  TlsServer other_server(cas->other.Issue(LoopbackServerOptions()));

  const struct {
    const char* client;  // "mail" or "http"
    bool variable;       // SSL_CERT_FILE names the other CA's file
    bool rooted;         // the server's CA is the one in the ROOT store
    bool verifies;
  } cases[] = {
      {"mail", false, true, true}, {"mail", false, false, false},
      {"mail", true, false, true}, {"mail", true, true, false},
      {"http", false, true, true}, {"http", false, false, false},
      {"http", true, false, true}, {"http", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.client, c.variable ? " with" : " without",
                              " SSL_CERT_FILE, server from the ",
                              c.rooted ? "ROOT store's" : "other", " CA"));
    SetEnvironmentVariableW(
        L"SSL_CERT_FILE",
        c.variable ? std::wstring(other_file.begin(), other_file.end()).c_str()
                   : nullptr);
    const int port = c.rooted ? rooted_server.port() : other_server.port();
    absl::Status result;
    if (std::string(c.client) == "mail") {
      result = TlsConnection::Open("127.0.0.1", std::to_string(port),
                                   absl::Seconds(10), absl::Seconds(10))
                   .status();
    } else {
      absl::StatusOr<std::string> body =
          Get(absl::StrCat("https://127.0.0.1:", port, "/"));
      result = body.status();
      if (body.ok()) {
        EXPECT_EQ(*body, "ok");
      }
    }
    if (c.verifies) {
      EXPECT_TRUE(result.ok()) << result;
    } else {
      EXPECT_THAT(result.message(), HasSubstr(kUnknownIssuer));
    }
  }
  std::remove(other_file.c_str());
}

// The named client's verdict on the server at `host`:`port`.
absl::Status Fetch(const std::string& client, const std::string& host,
                   int port) {
  if (client == "mail") {
    return TlsConnection::Open(host, std::to_string(port), absl::Seconds(10),
                               absl::Seconds(10))
        .status();
  }
  absl::StatusOr<std::string> body =
      Get(absl::StrCat("https://", host, ":", port, "/"));
  if (body.ok() && *body != "ok") {
    return absl::InternalError(absl::StrCat("body \"", *body, "\""));
  }
  return body.status();
}

// A chain only the system can finish: its root is in the ROOT store, its
// intermediate only in the CA store (where Windows keeps the intermediates
// it has met), and the server sends its own certificate alone. OpenSSL,
// given the ROOT store, cannot build it; the system can. Wine's crypt32
// finishes such a chain from its CA store and checks dates and DNS names in
// its TLS server policy, as Windows does; it downloads nothing, and its
// policy does not match IP addresses (the fallback leaves those to OpenSSL).
class SystemChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!UnderWine()) {
      GTEST_SKIP() << "changes the machine's ROOT and CA stores: wine only";
    }
    for (const wchar_t* name : {L"SSL_CERT_FILE", L"SSL_CERT_DIR"}) {
      SetEnvironmentVariableW(name, nullptr);
    }
  }

  void TearDown() override {
    SetEnvironmentVariableW(L"SSL_CERT_FILE", nullptr);
  }
};

// The premise: with the ROOT store loaded, OpenSSL fails on the lone server
// certificate for want of the intermediate, and only for that.
TEST_F(SystemChainTest, OpenSslAloneCannotFinishTheChain) {
  auto leaf = ReadCert(cas->stored.Issue(LoopbackServerOptions()).cert_pem);
  auto intermediate = ReadCert(cas->stored.cert_pem());
  for (const bool with_intermediate : {false, true}) {
    SCOPED_TRACE(with_intermediate ? "intermediate sent" : "leaf alone");
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(
        X509_STORE_new(), &X509_STORE_free);
    ASSERT_TRUE(platform::LoadSystemTrust(store.get()).ok());
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> sent(
        sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_free(s); });
    if (with_intermediate) sk_X509_push(sent.get(), intermediate.get());
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(
        X509_STORE_CTX_new(), &X509_STORE_CTX_free);
    ASSERT_EQ(
        X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), sent.get()), 1);
    EXPECT_EQ(X509_verify_cert(ctx.get()), with_intermediate ? 1 : 0);
    EXPECT_EQ(X509_STORE_CTX_get_error(ctx.get()),
              with_intermediate ? X509_V_OK
                                : X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  }
}

// What each client makes of servers that send their certificate alone, by
// the certificate and the name or address it connects to. The last rows
// are chains OpenSSL builds by itself: its refusals stand as they are.
TEST_F(SystemChainTest, ClientsTakeTheSystemsChainForTheRightNameOnly) {
  const long long now = absl::ToUnixSeconds(absl::Now());
  IssueOptions expired = LoopbackServerOptions();
  expired.not_before = now - 2 * 86400;
  expired.not_after = now - 86400;
  const IssueOptions other_name{.common_name = "other.example",
                                .dns_names = {"other.example"}};
  TlsServer good(cas->stored.Issue(LoopbackServerOptions()));
  TlsServer named_otherwise(cas->stored.Issue(other_name));
  TlsServer out_of_date(cas->stored.Issue(expired));
  TlsServer unknown_intermediate(cas->unstored.Issue(LoopbackServerOptions()));
  TlsServer root_named_otherwise(cas->chain_root.Issue(other_name));
  TlsServer root_out_of_date(cas->chain_root.Issue(expired));
  const std::map<std::string, const TlsServer*> servers = {
      {"good", &good},
      {"other name", &named_otherwise},
      {"expired", &out_of_date},
      {"intermediate nowhere", &unknown_intermediate},
      {"from the root, other name", &root_named_otherwise},
      {"from the root, expired", &root_out_of_date},
  };

  const struct {
    const char* client;  // "mail" or "http"
    const char* host;
    const char* server;
    const char* refusal;  // empty when the certificate verifies
  } cases[] = {
      {"mail", "localhost", "good", ""},
      {"mail", "127.0.0.1", "good", ""},
      {"mail", "localhost", "other name", "hostname mismatch"},
      {"mail", "127.0.0.1", "other name", "IP address mismatch"},
      {"mail", "localhost", "expired", "certificate has expired"},
      {"mail", "localhost", "intermediate nowhere", kUnknownIssuer},
      {"mail", "localhost", "from the root, other name", "hostname mismatch"},
      {"mail", "localhost", "from the root, expired",
       "certificate has expired"},
      {"http", "localhost", "good", ""},
      {"http", "127.0.0.1", "good", ""},
      {"http", "localhost", "other name", "hostname mismatch"},
      {"http", "127.0.0.1", "other name", "IP address mismatch"},
      {"http", "localhost", "expired", "certificate has expired"},
      {"http", "localhost", "intermediate nowhere", kUnknownIssuer},
      // libcurl matches the name itself, after the handshake.
      {"http", "localhost", "from the root, other name",
       "no alternative certificate subject name matches"},
      {"http", "localhost", "from the root, expired",
       "certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.client, " to ", c.host, ", ", c.server));
    const absl::Status result =
        Fetch(c.client, c.host, servers.at(c.server)->port());
    if (*c.refusal == '\0') {
      EXPECT_TRUE(result.ok()) << result;
    } else {
      EXPECT_FALSE(result.ok());
      EXPECT_THAT(result.message(), HasSubstr(c.refusal));
    }
  }
}

// Roots named by SSL_CERT_FILE are all a client trusts: the system is not
// asked, and the chain stays unfinished.
TEST_F(SystemChainTest, VariablesRootsAreNotCompletedByTheSystem) {
  const std::string root_file =
      absl::StrCat(std::getenv("TEMP") ? std::getenv("TEMP") : ".",
                   "\\monitor-chain-root-", GetCurrentProcessId(), ".pem");
  {
    std::FILE* f = std::fopen(root_file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(cas->chain_root.cert_pem().c_str(), f);
    std::fclose(f);
  }
  SetEnvironmentVariableW(
      L"SSL_CERT_FILE",
      std::wstring(root_file.begin(), root_file.end()).c_str());
  TlsServer good(cas->stored.Issue(LoopbackServerOptions()));
  for (const char* client : {"mail", "http"}) {
    SCOPED_TRACE(client);
    EXPECT_THAT(Fetch(client, "localhost", good.port()).message(),
                HasSubstr(kUnknownIssuer));
  }
  std::remove(root_file.c_str());
}

// The connect step waits with select: a refused connection is reported at
// once (WSAPoll before Windows 10 2004 would wait for the whole limit).
TEST(WinsockConnectTest, RefusedConnectionFailsAtOnce) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  // A port that was just free: nothing listens there any more.
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof(addr);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), size), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&addr), &size), 0);
  closesocket(s);
  const int port = ntohs(addr.sin_port);

  const absl::Time start = absl::Now();
  const absl::Status result =
      TlsConnection::Open("127.0.0.1", std::to_string(port), absl::Seconds(20),
                          absl::Seconds(20))
          .status();
  EXPECT_THAT(result.message(),
              HasSubstr(absl::StrCat("connect to 127.0.0.1:", port, ": ")));
  EXPECT_FALSE(absl::IsDeadlineExceeded(result)) << result;
  EXPECT_LT(absl::Now() - start, absl::Seconds(10));
  WSACleanup();
}

}  // namespace
}  // namespace monitor
