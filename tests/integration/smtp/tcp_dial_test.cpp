// The mail client's connect step on loopback: a host whose first address
// silently drops connection attempts is still reached through the next
// one. A listener whose accept queue is full stands for the dropping
// address (Linux drops the SYNs it cannot queue).
#include "smtp/tcp_dial.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "absl/time/clock.h"

namespace monitor {
namespace {

// A listening socket on a loopback port; closed by the destructor.
class Listener {
 public:
  explicit Listener(int backlog) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(addr);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), size), 0);
    EXPECT_EQ(listen(fd_, backlog), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() {
    for (int fd : clients_) close(fd);
    close(fd_);
  }

  int port() const { return port_; }

  // Connects clients that are never accepted until the accept queue is
  // full, that is until a connection attempt is no longer answered.
  void FillQueue() {
    for (int i = 0; i < 64; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      clients_.push_back(fd);
      const std::string& bytes = platform::LoopbackAddress(port_).bytes;
      connect(fd, reinterpret_cast<const sockaddr*>(bytes.data()),
              static_cast<socklen_t>(bytes.size()));
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 300) == 0) return;  // dropped: the queue is full
    }
    ADD_FAILURE() << "the accept queue never filled";
  }

  // Whether a connection is waiting to be accepted.
  bool HasConnection() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> clients_;
};

TimedResolver::Lookup Answer(std::vector<int> ports) {
  return [ports](const std::string&, const std::string&)
             -> absl::StatusOr<std::vector<platform::SocketAddress>> {
    std::vector<platform::SocketAddress> addresses;
    for (int port : ports) addresses.push_back(platform::LoopbackAddress(port));
    return addresses;
  };
}

TEST(TcpDialTest, AnAddressThatDropsLeavesTimeForTheNext) {
  Listener dropping(0);
  dropping.FillQueue();
  Listener working(8);
  TimedResolver resolver(Answer({dropping.port(), working.port()}));

  const absl::Time start = absl::Now();
  absl::StatusOr<platform::TcpSocket> socket =
      DialTcp("mail.example.com", "465", absl::Seconds(6), resolver);
  const absl::Duration took = absl::Now() - start;

  ASSERT_TRUE(socket.ok()) << socket.status();
  EXPECT_TRUE(working.HasConnection());
  // Half of the limit went to the first address, then the second answered.
  EXPECT_GE(took, absl::Seconds(3));
  EXPECT_LT(took, absl::Seconds(5));
}

TEST(TcpDialTest, AllAddressesDroppingRunsOutTheLimit) {
  Listener dropping(0);
  dropping.FillQueue();
  TimedResolver resolver(Answer({dropping.port()}));

  const absl::Time start = absl::Now();
  absl::StatusOr<platform::TcpSocket> socket =
      DialTcp("mail.example.com", "465", absl::Seconds(1), resolver);

  EXPECT_TRUE(absl::IsDeadlineExceeded(socket.status()));
  EXPECT_EQ(socket.status().message(),
            "connect to mail.example.com:465: timed out after 1s");
  EXPECT_GE(absl::Now() - start, absl::Seconds(1));
}

TEST(TcpDialTest, ARefusingAddressGivesWayAtOnce) {
  int refused_port;
  { refused_port = Listener(8).port(); }
  Listener working(8);
  TimedResolver resolver(Answer({refused_port, working.port()}));

  const absl::Time start = absl::Now();
  ASSERT_TRUE(
      DialTcp("mail.example.com", "465", absl::Seconds(6), resolver).ok());
  EXPECT_LT(absl::Now() - start, absl::Seconds(1));

  // The last attempt's error is the one reported.
  TimedResolver only_refused(Answer({refused_port}));
  EXPECT_EQ(DialTcp("127.0.0.1", "465", absl::Seconds(6), only_refused)
                .status()
                .message(),
            "connect to 127.0.0.1:465: Connection refused");
}

}  // namespace
}  // namespace monitor
