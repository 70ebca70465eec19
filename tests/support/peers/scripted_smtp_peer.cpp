/*
 * Plays an SMTP server that speaks TLS from the first byte and takes its replies from the
 * responder in the options. One thread runs Serve, which handles clients one after another: it
 * does the handshake and leaves the session to Converse. What the clients sent is gathered under
 * mu_, and the test's thread reads copies of it through the getters. On destruction stopping_ is
 * set first, then the thread is woken from wherever it waits and joined, and only then are the
 * listening socket and the TLS context released.
 */
#include "scripted_smtp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <stdexcept>
#include <utility>

namespace monitor::testing {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("scripted SMTP peer: ") + what);
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Builds a responder that accepts a whole mail session. In a multi-line EHLO reply a "-" after the
// code means more lines follow and a space marks the last one: {"SIZE", "AUTH PLAIN"} gives
// "250-peer.test", "250-SIZE", "250 AUTH PLAIN", while no extensions give just "250 peer.test".
// The final line's CRLF is left to Converse.
std::function<std::string(const std::string&)> AcceptingResponder(
    std::vector<std::string> extensions) {
  return [extensions = std::move(extensions)](const std::string& line) {
    if (StartsWith(line, "EHLO ")) {
      std::string reply = "250";
      reply += extensions.empty() ? " " : "-";
      reply += "peer.test";
      for (size_t i = 0; i < extensions.size(); ++i) {
        reply += "\r\n250";
        reply += i + 1 == extensions.size() ? " " : "-";
        reply += extensions[i];
      }
      return reply;
    }
    if (StartsWith(line, "HELO ")) return std::string("250 peer.test");
    if (StartsWith(line, "AUTH ")) return std::string("235 2.7.0 Accepted");
    if (StartsWith(line, "MAIL ") || StartsWith(line, "RCPT ")) {
      return std::string("250 2.1.0 OK");
    }
    if (line == "DATA")
      return std::string("354 End data with <CR><LF>.<CR><LF>");
    if (line == ".") return std::string("250 2.0.0 Queued");
    if (line == "QUIT") return std::string("221 2.0.0 Bye");
    return std::string("502 5.5.2 Command not recognized");
  };
}

ScriptedSmtpPeer::ScriptedSmtpPeer(const IssuedPem& identity,
                                   PeerOptions options)
    : options_(std::move(options)) {
  // A client that has gone away must not end the test through SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_server_method());
  Check(ctx_ != nullptr, "SSL_CTX_new");
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> cert(
        BIO_new_mem_buf(identity.cert_pem.data(),
                        static_cast<int>(identity.cert_pem.size())),
        &BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> key(
        BIO_new_mem_buf(identity.key_pem.data(),
                        static_cast<int>(identity.key_pem.size())),
        &BIO_free);
    X509* x509 = PEM_read_bio_X509(cert.get(), nullptr, nullptr, nullptr);
    EVP_PKEY* pkey =
        PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr);
    Check(x509 != nullptr && pkey != nullptr, "identity PEM");
    Check(SSL_CTX_use_certificate(ctx_, x509) == 1 &&
              SSL_CTX_use_PrivateKey(ctx_, pkey) == 1,
          "identity");
    // The context holds its own references to the certificate and the key, so these are dropped
    // here.
    X509_free(x509);
    EVP_PKEY_free(pkey);
  }
  if (!options_.cipher_list.empty()) {
    Check(SSL_CTX_set_cipher_list(ctx_, options_.cipher_list.c_str()) == 1,
          "cipher list");
  }
  if (options_.max_version != 0) {
    SSL_CTX_set_max_proto_version(ctx_, options_.max_version);
  }

  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Check(listen_fd_ >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(addr);
  Check(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), size) == 0 &&
            listen(listen_fd_, 8) == 0 &&
            getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr),
                        &size) == 0,
        "listen");
  // The bind left the port at 0 for the kernel to choose, and getsockname filled in the chosen
  // one.
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

ScriptedSmtpPeer::~ScriptedSmtpPeer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // Shutting the socket down makes a blocked SSL_accept or SSL_read return; closing the
    // descriptor stays with Serve.
    if (client_fd_ >= 0) shutdown(client_fd_, SHUT_RDWR);
  }
  stopped_cv_.notify_all();
  thread_.join();
  close(listen_fd_);
  SSL_CTX_free(ctx_);
}

// Tells the destructor which socket to shut down, or -1 for none. If stopping_ was set between the
// accept and this call, the destructor saw no client, so the shutdown is done here instead.
void ScriptedSmtpPeer::SetClient(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  client_fd_ = fd;
  if (fd >= 0 && stopping_) shutdown(fd, SHUT_RDWR);
}

void ScriptedSmtpPeer::Serve() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout brings the loop back to its stopping_ check when no client connects.
    if (poll(&p, 1, 50) <= 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    SetClient(fd);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++connections_;
    }
    if (SSL_accept(ssl) == 1) {
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      {
        // The name belongs to `ssl`, so it is copied before SSL_free. A client that sends none
        // leaves "", and each completed handshake replaces the previous name.
        std::lock_guard<std::mutex> lock(mu_);
        server_name_ = name != nullptr ? name : "";
      }
      Converse(ssl);
    } else {
      std::lock_guard<std::mutex> lock(mu_);
      ++failed_handshakes_;
    }
    SSL_free(ssl);
    // Forget the descriptor before closing it: the number can be reused at once, and the
    // destructor would then shut down an unrelated socket.
    SetClient(-1);
    close(fd);
  }
}

void ScriptedSmtpPeer::Converse(SSL* ssl) {
  // Keeps the connection open without a word until the peer is destroyed. Shutting the socket down
  // would not end this wait, hence the condition variable.
  const auto hang = [this] {
    std::unique_lock<std::mutex> lock(mu_);
    stopped_cv_.wait(lock, [this] { return stopping_; });
  };
  const auto send = [ssl](const std::string& reply) {
    const std::string bytes = reply + "\r\n";
    return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
  };
  if (options_.greeting == kHang) return hang();
  if (!send(options_.greeting)) return;

  std::string buffer;
  bool in_data = false;
  for (;;) {
    // A read may bring part of a line or several lines, so bytes gather in `buffer` and one line
    // is cut off per round; what is left over serves the next round.
    size_t end;
    while ((end = buffer.find('\n')) == std::string::npos) {
      char chunk[4096];
      const int n = SSL_read(ssl, chunk, sizeof(chunk));
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    std::string line = buffer.substr(0, end + 1);
    buffer.erase(0, end + 1);
    if (in_data) {
      // Message lines are stored as sent, with their line ends and any doubled leading dot. The
      // lone dot is kept out of both data_ and lines_ and reaches the responder as ".".
      if (line != ".\r\n") {
        std::lock_guard<std::mutex> lock(mu_);
        data_ += line;
        continue;
      }
      in_data = false;
      line = ".";
    } else {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
      }
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    }
    // No lock is held here, so a responder may call the getters of this peer.
    const std::string reply = options_.respond(line);
    if (reply == kHang) return hang();
    if (reply == kClose) return;
    if (!send(reply)) return;
    // The responder's 354 is what opens the message, so refusing DATA keeps the session in command
    // mode. The reply to the closing dot cannot open another one.
    if (line != "." && StartsWith(reply, "354")) in_data = true;
  }
}

std::vector<std::string> ScriptedSmtpPeer::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::string ScriptedSmtpPeer::data() const {
  std::lock_guard<std::mutex> lock(mu_);
  return data_;
}

std::string ScriptedSmtpPeer::server_name() const {
  std::lock_guard<std::mutex> lock(mu_);
  return server_name_;
}

int ScriptedSmtpPeer::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

int ScriptedSmtpPeer::failed_handshakes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_handshakes_;
}

}  // namespace monitor::testing
