// Every TLS client of the agent (the server link, the HTTP probe, the mail)
// against a TLS peer on loopback that it must refuse: a certificate from a
// CA it does not trust, for another name, expired, or a peer that speaks
// nothing newer than TLS 1.1. The peer says whether a handshake completed
// and whether the client then sent anything, so a refusal is told apart
// from a failure after it. (libcurl and gRPC check the server's name once
// the handshake is done, before they send a byte; the mail client during it.)
//
// The program runs with an OpenSSL configuration at security level 0 that
// allows TLS 1.0 (OPENSSL_CONF, set by CMake), as a careless system's could:
// the clients' own floor, not the system's, must refuse TLS 1.1.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "checks/http_probe.h"
#include "link/channel.h"
#include "link/client.h"
#include "link/credentials.h"
#include "link/tls_material.h"
#include "smtp/tls_connection.h"
#include "temp_dir.h"
#include "test_pki.h"

namespace monitor {
namespace {

using testing::IssuedPem;
using testing::IssueOptions;
using testing::TestCa;

// A TLS server on 127.0.0.1 that completes handshakes, reads what the
// client sends first (for a second at most) and closes; it counts the
// handshakes that completed and those after which the client spoke. TLS 1.2 and 1.3, or with `old_only`
// TLS 1.0 and 1.1 only, at security level 0.
class TlsPeer {
 public:
  TlsPeer(const IssuedPem& cert, bool old_only) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_security_level(ctx_, 0);
    if (old_only) {
      SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx_, TLS1_1_VERSION);
      SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
    }
    // gRPC insists on HTTP/2 being agreed.
    SSL_CTX_set_alpn_select_cb(
        ctx_,
        [](SSL*, const unsigned char** out, unsigned char* outlen,
           const unsigned char* in, unsigned int inlen, void*) {
          static const unsigned char h2[] = {2, 'h', '2'};
          unsigned char* selected = nullptr;
          if (SSL_select_next_proto(&selected, outlen, h2, sizeof(h2), in,
                                    inlen) != OPENSSL_NPN_NEGOTIATED) {
            return SSL_TLSEXT_ERR_NOACK;
          }
          *out = selected;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    BIO* cert_bio = BIO_new_mem_buf(cert.cert_pem.data(),
                                    static_cast<int>(cert.cert_pem.size()));
    X509* x509 = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO* key_bio = BIO_new_mem_buf(cert.key_pem.data(),
                                   static_cast<int>(cert.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    EXPECT_EQ(SSL_CTX_use_certificate(ctx_, x509), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx_, key), 1);
    X509_free(x509);
    EVP_PKEY_free(key);

    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address),
                   sizeof(address)),
              0);
    socklen_t size = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    EXPECT_EQ(listen(listener_, 16), 0);
    thread_ = std::thread([this] { Serve(); });
  }

  ~TlsPeer() {
    stop_ = true;
    thread_.join();
    close(listener_);
    SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }
  int completed() const { return completed_; }
  int attempts() const { return attempts_; }
  int spoke() const { return spoke_; }

  // Waits until every connection accepted so far has been dealt with (the
  // client may finish its side of a handshake before the peer does); false
  // after 10 s.
  bool Settle() const {
    for (int i = 0; i < 1000; ++i) {
      if (done_ == attempts_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (poll(&ready, 1, 50) != 1) continue;
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      timeval limit{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      ++attempts_;
      if (SSL_accept(ssl) == 1) {
        ++completed_;
        timeval wait{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        char byte;
        if (SSL_read(ssl, &byte, 1) == 1) ++spoke_;
      }
      ERR_clear_error();
      SSL_free(ssl);
      close(fd);
      ++done_;
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> completed_{0};
  std::atomic<int> attempts_{0};
  std::atomic<int> spoke_{0};
  std::atomic<int> done_{0};
  std::thread thread_;
};

// The peers each client meets: the first row is one it accepts (its
// handshake completes), the others it must refuse.
struct Row {
  const char* name;
  IssuedPem cert;
  bool old_only = false;
  bool refused = true;
};

class TlsRefusalsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The peer writes to clients that hung up on it, as the agent may.
    signal(SIGPIPE, SIG_IGN);
    ca_ = new TestCa("TLS refusals test CA");
    dir_ = new testing::TempDir();
    // The probe and the mail trust the system's roots, here only this CA.
    setenv("SSL_CERT_FILE", dir_->Write("ca.pem", ca_->cert_pem()).c_str(), 1);
    unsetenv("SSL_CERT_DIR");
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete ca_;
  }

  // Rows for a client that connects to `names` (DNS names and IP addresses
  // of the right certificate) and is refused by another name.
  static std::vector<Row> Rows(IssueOptions right, IssueOptions wrong_name) {
    static TestCa other("another CA");
    IssueOptions expired = right;
    const long long now = std::time(nullptr);
    expired.not_before = now - 30 * 86400;
    expired.not_after = now - 86400;
    return {
        {"trusted, right name, TLS 1.2 or newer", ca_->Issue(right), false,
         false},
        {"untrusted CA", other.Issue(right)},
        {"another name", ca_->Issue(wrong_name)},
        {"expired", ca_->Issue(expired)},
        {"TLS 1.1 at most", ca_->Issue(right), true},
    };
  }

  static IssueOptions Loopback() { return testing::LoopbackServerOptions(); }
  static IssueOptions OtherName() {
    return {.common_name = "other.example",
            .dns_names = {"other.example"},
            .ip_addresses = {}};
  }

  static TestCa* ca_;
  static testing::TempDir* dir_;
};

TestCa* TlsRefusalsTest::ca_ = nullptr;
testing::TempDir* TlsRefusalsTest::dir_ = nullptr;

TEST_F(TlsRefusalsTest, TheHttpProbe) {
  for (const Row& row : Rows(Loopback(), OtherName())) {
    SCOPED_TRACE(row.name);
    TlsPeer peer(row.cert, row.old_only);
    const absl::StatusOr<std::string> body =
        Get(absl::StrCat("https://127.0.0.1:", peer.port(), "/"));
    EXPECT_FALSE(body.ok());  // the peer never answers HTTP
    ASSERT_TRUE(peer.Settle());
    EXPECT_GE(peer.attempts(), 1);
    // Refused: no request went out.
    EXPECT_EQ(peer.spoke() > 0, !row.refused) << body.status();
  }
}

TEST_F(TlsRefusalsTest, TheMail) {
  for (const Row& row : Rows(Loopback(), OtherName())) {
    SCOPED_TRACE(row.name);
    TlsPeer peer(row.cert, row.old_only);
    const auto connection =
        TlsConnection::Open("127.0.0.1", std::to_string(peer.port()),
                            absl::Seconds(5), absl::Seconds(5));
    EXPECT_EQ(connection.ok(), !row.refused) << connection.status();
    ASSERT_TRUE(peer.Settle());
    EXPECT_GE(peer.attempts(), 1);
    EXPECT_EQ(peer.completed() > 0, !row.refused);
  }
}

TEST_F(TlsRefusalsTest, TheServerLink) {
  const IssuedPem client = testing::IssueClient(*ca_);
  absl::StatusOr<link::TlsIdentity> identity =
      link::ParseTlsIdentity(client.cert_pem, client.key_pem);
  ASSERT_TRUE(identity.ok()) << identity.status();
  // The link asks for the name tolmir-monitor, whatever the address.
  for (const Row& row :
       Rows(IssueOptions{}, IssueOptions{.common_name = "tolmir-monitor",
                                         .dns_names = {"other.example"}})) {
    SCOPED_TRACE(row.name);
    TlsPeer peer(row.cert, row.old_only);
    absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> credentials =
        link::ServerLinkCredentials(ca_->cert_pem(), *identity);
    ASSERT_TRUE(credentials.ok()) << credentials.status();
    link::MonitorServiceClient link_client(
        link::OpenServerChannel(absl::StrCat("127.0.0.1:", peer.port()),
                                *credentials),
        absl::Seconds(3));
    const auto reply =
        link_client.AddAlarmInfoMonitor(service::AlarmInfoMonitor());
    EXPECT_FALSE(reply.ok());  // the peer never answers gRPC
    ASSERT_TRUE(peer.Settle());
    EXPECT_GE(peer.attempts(), 1);
    // Refused: not even the HTTP/2 preface went out.
    EXPECT_EQ(peer.spoke() > 0, !row.refused) << reply.status();
  }
}

}  // namespace
}  // namespace monitor
