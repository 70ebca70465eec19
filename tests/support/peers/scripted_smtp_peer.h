// A TLS server on 127.0.0.1 that plays a fixed part in an SMTP conversation,
// for the faults a real server does not produce on demand: a wrong greeting,
// silence, a refused QUIT, a server that quotes the credentials back.
#ifndef MONITOR_TESTS_SUPPORT_PEERS_SCRIPTED_SMTP_PEER_H_
#define MONITOR_TESTS_SUPPORT_PEERS_SCRIPTED_SMTP_PEER_H_

#include <openssl/ssl.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_pki.h"

namespace monitor::testing {

// What the peer sends for a received line. Replies are written as given,
// with a final CR LF added; a multi-line reply carries its own "\r\n"
// between lines.
inline constexpr char kHang[] = "<hang>";    // send nothing, read nothing more
inline constexpr char kClose[] = "<close>";  // close the connection

struct PeerOptions {
  std::string greeting = "220 peer.test ESMTP";
  // Given each command line (without CR LF), and "." at the end of the
  // message; returns the reply, kHang or kClose.
  std::function<std::string(const std::string& line)> respond;
  std::string cipher_list;  // empty: OpenSSL's default
  int max_version = 0;      // e.g. TLS1_2_VERSION; 0: no limit
};

// The usual answers of a server that offers `extensions` (EHLO lines after
// the first, e.g. {"AUTH PLAIN", "8BITMIME"}) and accepts everything.
std::function<std::string(const std::string&)> AcceptingResponder(
    std::vector<std::string> extensions = {});

class ScriptedSmtpPeer {
 public:
  // Serves connections one after another until destroyed, presenting
  // `identity`. Throws std::runtime_error when it cannot listen.
  ScriptedSmtpPeer(const IssuedPem& identity, PeerOptions options);
  ~ScriptedSmtpPeer();
  ScriptedSmtpPeer(const ScriptedSmtpPeer&) = delete;
  ScriptedSmtpPeer& operator=(const ScriptedSmtpPeer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Command lines received so far, in order, without CR LF; message lines
  // are not among them.
  std::vector<std::string> lines() const;
  // The message bytes as received between DATA and ".", CR LF kept.
  std::string data() const;
  // The server name the last client sent in SNI; empty when none.
  std::string server_name() const;
  int connections() const;
  int failed_handshakes() const;

 private:
  void Serve();
  void Converse(SSL* ssl);
  // Sets the connection the destructor must interrupt (-1 for none).
  void SetClient(int fd);

  PeerOptions options_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable stopped_cv_;
  bool stopping_ = false;
  int client_fd_ = -1;
  std::vector<std::string> lines_;
  std::string data_;
  std::string server_name_;
  int connections_ = 0;
  int failed_handshakes_ = 0;
};

}  // namespace monitor::testing

#endif  // MONITOR_TESTS_SUPPORT_PEERS_SCRIPTED_SMTP_PEER_H_
