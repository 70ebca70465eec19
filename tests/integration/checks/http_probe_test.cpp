/*
 * Runs the real HTTP probe against httplib servers on loopback and compares what it returns: the
 * body for a final 200, otherwise an error whose message names the HTTP status or the transport
 * fault. The suite setup prepares the environment, then starts three servers with the same routes:
 * one plain, one with a TLS certificate the probe accepts, and one whose issuer it does not know.
 * Tests choose a behaviour by its path. Handlers that hold a response open poll a shared stop
 * flag, which teardown sets before destroying the servers.
 */
#include "checks/http_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "loopback_pki.h"
#include "loopback_server.h"

namespace monitor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using Clock = std::chrono::steady_clock;

// Providers that hold a response open poll this so the servers can stop.
std::atomic<bool> stopping{false};

// Sleeps up to `d`, returning early (false) when the servers are stopping.
bool Wait(std::chrono::milliseconds d) {
  // Sleeping in steps of 20 ms lets a handler notice the stop flag soon after it is set, whatever
  // the length of the wait.
  const auto until = Clock::now() + d;
  while (Clock::now() < until) {
    if (stopping.load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// 70,000 bytes that cover every byte value, NUL and invalid UTF-8 included.
std::string BigBody() {
  std::string body(70'000, '\0');
  for (size_t i = 0; i < body.size(); ++i) {
    // Steps of 7 reach all 256 values, since 7 and 256 share no factor. The i / 256 term shifts
    // each block by one: i = 0 gives 0, i = 1 gives 7, i = 256 gives 1, so a lost or repeated
    // block changes the body.
    body[i] = static_cast<char>((i * 7 + i / 256) % 256);
  }
  return body;
}

void AddRoutes(httplib::Server& s) {
  s.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello", "text/plain");
  });
  s.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content("", "text/plain");
  });
  s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(BigBody(), "application/octet-stream");
  });
  s.Get(R"(/status/(\d+))",
        [](const httplib::Request& req, httplib::Response& res) {
          res.status = std::stoi(req.matches[1]);
          // A 204 response has no body by definition.
          if (res.status != 204) res.set_content("status body", "text/plain");
        });
  s.Get("/to-ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/ok");
    res.set_content("moved", "text/plain");  // never part of the result
  });
  s.Get("/to-404", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/status/404");
  });
  s.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/loop");
  });
  // /chain/N answers N redirects in a row before a 200.
  s.Get(R"(/chain/(\d+))",
        [](const httplib::Request& req, httplib::Response& res) {
          const int n = std::stoi(req.matches[1]);
          if (n == 0) {
            res.set_content("end of chain", "text/plain");
          } else {
            // Counts down to zero, so /chain/9 sends nine redirects before its 200 and /chain/10
            // sends ten.
            res.set_redirect("/chain/" + std::to_string(n - 1));
          }
        });
  // A redirect status that names no target is a final answer.
  s.Get("/302-nowhere", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_content("no location", "text/plain");
  });
  // Headers at once, then one byte every 300 ms for up to 15 s.
  s.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "text/plain", [start = Clock::now()](size_t, httplib::DataSink& sink) {
          // The 15 seconds outlast the probe's 10-second limit, so the probe gives up before the
          // body ends.
          if (Clock::now() - start > std::chrono::seconds(15)) {
            sink.done();
            return true;
          }
          // Returning false drops the response, which frees the server thread at teardown.
          if (!Wait(std::chrono::milliseconds(300))) return false;
          return sink.write("x", 1);
        });
  });
  // A 404 whose body never comes: the status alone must decide.
  s.Get("/stalled-404", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_chunked_content_provider("text/plain",
                                     [](size_t, httplib::DataSink&) {
                                       // Writes nothing for longer than the probe's limit, so a
                                       // probe that waited for this body would report a timeout.
                                       Wait(std::chrono::seconds(15));
                                       return false;
                                     });
  });
}

class HttpProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The probe may hang up while a server still writes. The SIGPIPE this can raise would by
    // default end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // Loopback never goes through a proxy the environment may name.
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    pki_ = new testing::LoopbackPki;
    // OpenSSL reads its default CA certificates from this file, so tls_ is accepted and rogue_ is
    // not. It has to be set before the first request.
    setenv("SSL_CERT_FILE", pki_->ca_cert().c_str(), 1);

    auto plain = std::make_unique<httplib::Server>();
    AddRoutes(*plain);
    plain_ = new testing::LoopbackServer(std::move(plain), false);

    auto tls = std::make_unique<httplib::SSLServer>(pki_->server_cert().c_str(),
                                                    pki_->server_key().c_str());
    AddRoutes(*tls);
    tls_ = new testing::LoopbackServer(std::move(tls), true);

    auto rogue = std::make_unique<httplib::SSLServer>(
        pki_->rogue_cert().c_str(), pki_->rogue_key().c_str());
    AddRoutes(*rogue);
    rogue_ = new testing::LoopbackServer(std::move(rogue), true);
  }

  static void TearDownTestSuite() {
    // The flag comes first, so handlers inside Wait return and the servers can stop. The PKI goes
    // last, because its destructor removes the certificate files.
    stopping.store(true);
    delete rogue_;
    delete tls_;
    delete plain_;
    delete pki_;
  }

  static testing::LoopbackPki* pki_;
  static testing::LoopbackServer* plain_;
  static testing::LoopbackServer* tls_;
  static testing::LoopbackServer* rogue_;
};

testing::LoopbackPki* HttpProbeTest::pki_ = nullptr;
testing::LoopbackServer* HttpProbeTest::plain_ = nullptr;
testing::LoopbackServer* HttpProbeTest::tls_ = nullptr;
testing::LoopbackServer* HttpProbeTest::rogue_ = nullptr;

// A loopback port that was free a moment ago and on which nothing listens.
int ClosedPort() {
  // Binding to port 0 makes the kernel pick a free port, and getsockname reads it back. Nothing
  // calls listen, so a later connection is refused.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "no free port";
  }
  close(fd);
  return ntohs(addr.sin_port);
}

void ExpectOneLine(const absl::Status& status) {
  EXPECT_FALSE(status.message().empty());
  EXPECT_THAT(std::string(status.message()), Not(HasSubstr("\n")));
  EXPECT_THAT(std::string(status.message()), Not(HasSubstr("\r")));
}

TEST_F(HttpProbeTest, Status200ReturnsTheWholeBody) {
  struct Case {
    const char* path;
    std::string want;
  } cases[] = {
      {"/ok", "hello"},
      {"/empty", ""},
      {"/big", BigBody()},
      {"/to-ok", "hello"},
      {"/chain/9", "end of chain"},
  };
  for (const auto* server : {plain_, tls_}) {
    for (const Case& c : cases) {
      absl::StatusOr<std::string> body = Get(server->Url(c.path));
      ASSERT_TRUE(body.ok()) << server->Url(c.path) << ": " << body.status();
      EXPECT_EQ(body->size(), c.want.size()) << c.path;
      // Compared inside EXPECT_TRUE so that a mismatch in the 70,000-byte body does not print both
      // strings; the size check above gives the useful numbers.
      EXPECT_TRUE(*body == c.want) << c.path;
    }
  }
}

// Only 200 counts as success, so 201 and 204 fail too. After a redirect the message carries the
// last status: /to-404 reports 404, not 302.
TEST_F(HttpProbeTest, AnyOtherFinalStatusIsAnError) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/status/201", "请求失败，状态码：201"},
      {"/status/204", "请求失败，状态码：204"},
      {"/status/404", "请求失败，状态码：404"},
      {"/status/500", "请求失败，状态码：500"},
      {"/to-404", "请求失败，状态码：404"},
      {"/302-nowhere", "请求失败，状态码：302"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<std::string> body = Get(plain_->Url(c.path));
    ASSERT_FALSE(body.ok()) << c.path;
    EXPECT_EQ(body.status().message(), c.want) << c.path;
  }
}

// The status is known from the headers; a body that never arrives must not
// turn it into a timeout.
TEST_F(HttpProbeTest, StatusErrorDoesNotWaitForTheBody) {
  absl::StatusOr<std::string> body = Get(plain_->Url("/stalled-404"));
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.status().message(), "请求失败，状态码：404");
}

TEST_F(HttpProbeTest, TenRedirectsInARowStop) {
  // /chain/10 would reach a 200 after its tenth redirect, yet it stops like the endless /loop.
  // With /chain/9 passing above, this fixes the limit from both sides.
  for (const char* path : {"/loop", "/chain/10"}) {
    absl::StatusOr<std::string> body = Get(plain_->Url(path));
    ASSERT_FALSE(body.ok()) << path;
    EXPECT_THAT(std::string(body.status().message()),
                HasSubstr("stopped after 10 redirects"))
        << path;
    ExpectOneLine(body.status());
  }
}

TEST_F(HttpProbeTest, UntrustedCertificateIsATlsError) {
  // The rogue certificate carries the right names and differs in its issuer, so the failure comes
  // from the chain and not from the host name.
  absl::StatusOr<std::string> body = Get(rogue_->Url("/ok"));
  ASSERT_FALSE(body.ok());
  EXPECT_THAT(std::string(body.status().message()), HasSubstr("certificate"));
  ExpectOneLine(body.status());
}

TEST_F(HttpProbeTest, TransportFailuresCarryTheClientText) {
  const int closed_port = ClosedPort();
  const std::string plain_host = "127.0.0.1:" + std::to_string(plain_->port());
  struct Case {
    std::string uri;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/",
       "Failed to connect to 127.0.0.1 port"},
      {plain_host + "/ok", "URL"},             // no scheme: never guessed
      {"ftp://" + plain_host + "/ok", "ftp"},  // not an HTTP scheme
      {"http://exa mple.invalid/", "URL"},     // not a URI
      {"http://" + plain_host + "/ok", ""},    // sanity: reachable
  };
  for (const Case& c : cases) {
    absl::StatusOr<std::string> body = Get(c.uri);
    // An empty want marks the control case. It uses the same host and port as the two cases with a
    // missing or wrong scheme, so their errors come from the URI.
    if (*c.want == '\0') {
      EXPECT_TRUE(body.ok()) << c.uri << ": " << body.status();
      continue;
    }
    ASSERT_FALSE(body.ok()) << c.uri;
    EXPECT_THAT(std::string(body.status().message()), HasSubstr(c.want))
        << c.uri;
    ExpectOneLine(body.status());
  }
}

TEST_F(HttpProbeTest, ProxyComesFromTheEnvironment) {
  auto proxy = std::make_unique<httplib::Server>();
  // A client sends a proxy the absolute URI as its request target. Names under .invalid never
  // resolve, so this answer can only come from the proxy.
  proxy->Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("via proxy " + req.target, "text/plain");
  });
  testing::LoopbackServer proxy_server(std::move(proxy), false);
  setenv("http_proxy", proxy_server.Url("").c_str(), 1);
  absl::StatusOr<std::string> body = Get("http://checks.example.invalid/p");
  // Cleared before the assertions, because a failing ASSERT_TRUE returns at once and would leave
  // the proxy set for later tests.
  unsetenv("http_proxy");
  ASSERT_TRUE(body.ok()) << body.status();
  EXPECT_EQ(*body, "via proxy http://checks.example.invalid/p");
}

// Servers that know only TLS 1.2 with RSA key exchange stay reachable: the
// platform's default suites, which the probe keeps, include those suites.
TEST_F(HttpProbeTest, Tls12RsaKeyExchangeServerIsReachable) {
  const std::string cert = pki_->rsa_server_cert();
  const std::string key = pki_->rsa_server_key();
  // TLS 1.3 has no RSA key exchange, hence the cap at 1.2. Both suites listed use RSA key
  // exchange, so the handshake fails if the client offers neither.
  auto rsa_only = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
    return SSL_CTX_use_certificate_chain_file(&ctx, cert.c_str()) == 1 &&
           SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) ==
               1 &&
           SSL_CTX_set_max_proto_version(&ctx, TLS1_2_VERSION) == 1 &&
           SSL_CTX_set_cipher_list(&ctx, "AES128-GCM-SHA256:AES256-SHA") == 1;
  });
  std::atomic<bool> rsa_kex{false};
  rsa_only->Get("/ok",
                [&](const httplib::Request& req, httplib::Response& res) {
                  const SSL_CIPHER* cipher = SSL_get_current_cipher(req.ssl);
                  // Records what was really negotiated, so the test cannot pass with another key
                  // exchange.
                  rsa_kex.store(cipher != nullptr &&
                                SSL_CIPHER_get_kx_nid(cipher) == NID_kx_rsa);
                  res.set_content("hello", "text/plain");
                });
  testing::LoopbackServer server(std::move(rsa_only), true);
  absl::StatusOr<std::string> body = Get(server.Url("/ok"));
  ASSERT_TRUE(body.ok()) << body.status();
  EXPECT_EQ(*body, "hello");
  EXPECT_TRUE(rsa_kex.load());
}

// Runs into the 10-second limit; kept to one case.
TEST_F(HttpProbeTest, BodyStillArrivingAtTheLimitIsAReadError) {
  // A byte every 300 ms makes about 33 bytes in 10 seconds. The connection is never idle for long,
  // so the limit must cover the whole transfer.
  absl::StatusOr<std::string> body = Get(plain_->Url("/trickle"));
  ASSERT_FALSE(body.ok()) << "got " << body->size() << " bytes";
  EXPECT_THAT(std::string(body.status().message()), HasSubstr("timed out"));
  ExpectOneLine(body.status());
}

}  // namespace
}  // namespace monitor
