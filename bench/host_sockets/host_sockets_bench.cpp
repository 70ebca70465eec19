// Cost of one basic reading (CPU use, socket count, load averages, and the
// message filled from them) while the benchmark holds 20,000 loopback TCP
// sockets (10,000 connections, both ends), beside `ss -s` reporting the same
// count in the same run. For scale, it also times reading the socket tables
// line by line (/proc/net/{tcp,tcp6,udp,udp6}), the cost that grows with the
// number of sockets.
//
// `ss` runs as a child process: its time is wall time, and its CPU time
// (user + system of the child) is given as the counter child_cpu_us. Every
// benchmark reports wall time per iteration.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "metrics/samples.h"
#include "platform/host.h"

extern char** environ;

namespace {

// 10,000 connections: 20,000 sockets, plus the listener. The environment
// variable HOST_SOCKETS_BENCH_CONNECTIONS sets another number (0 for a
// baseline without them).
int Connections() {
  static const int n = [] {
    const char* text = std::getenv("HOST_SOCKETS_BENCH_CONNECTIONS");
    return text != nullptr ? std::atoi(text) : 10000;
  }();
  return n;
}

// The sockets the benchmark holds, open from before the first benchmark to
// after the last. Two helper child processes hold them: one accepts and
// keeps the accepted ends, the other connects and keeps the connecting ends.
// So neither needs more than about 10,000 descriptors (an unprivileged
// process may not raise its hard limit, often 20,000 or less), and this
// process holds none: a child it spawns (`ss`) copies its descriptor table
// and closes the close-on-exec ones at exec, which with 20,000 sockets here
// would add milliseconds that are no part of `ss`'s cost.
class HeldSockets {
 public:
  // Returns false, with a message on standard error, when the sockets cannot
  // all be opened; Close() then still tidies up.
  bool Open() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) !=
            0 ||
        ::listen(listener, 1024) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) !=
            0) {
      std::perror("listener");
      if (listener >= 0) ::close(listener);
      return false;
    }
    int ready[2], stop[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) {
      std::perror("pipe");
      ::close(listener);
      return false;
    }
    // Each helper writes one byte to `ready` once it holds its ends, and
    // leaves when `stop` is closed.
    helpers_[0] = Spawn(ready, stop, [&] { return Accept(listener); });
    helpers_[1] = Spawn(ready, stop, [&] { return Connect(addr); });
    ::close(listener);
    ::close(ready[1]);
    ::close(stop[0]);
    stop_ = stop[1];
    opened_ = helpers_[0] > 0 && helpers_[1] > 0;
    for (int i = 0; opened_ && i < 2; ++i) {
      // A helper that fails exits; its partner may then wait for ever.
      pollfd wait = {ready[0], POLLIN, 0};
      char byte = 0;
      opened_ =
          ::poll(&wait, 1, 120'000) == 1 && ::read(ready[0], &byte, 1) == 1;
    }
    ::close(ready[0]);
    if (!opened_) std::cerr << "the helpers did not open every connection\n";
    return opened_;
  }

  void Close() {
    if (stop_ >= 0) ::close(stop_);  // the helpers close their ends and exit
    stop_ = -1;
    for (pid_t& helper : helpers_) {
      if (helper <= 0) continue;
      if (!opened_) ::kill(helper, SIGKILL);  // it may be stuck in accept
      ::waitpid(helper, nullptr, 0);
      helper = -1;
    }
  }

  // Sockets held by the helpers, the listener included.
  size_t count() const { return 2 * static_cast<size_t>(Connections()) + 1; }

 private:
  // Forks a helper that runs `open` (false on failure), reports, and holds
  // what it opened until `stop` closes. -1 when fork fails.
  template <typename Open>
  static pid_t Spawn(const int ready[2], const int stop[2], Open open) {
    pid_t pid = ::fork();
    if (pid < 0) std::perror("fork");
    if (pid != 0) return pid;
    ::close(ready[0]);
    ::close(stop[1]);
    if (!RaiseFileLimit(Connections() + 256) || !open()) ::_exit(1);
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    ::close(ready[1]);
    while (::read(stop[0], &byte, 1) != 0 && errno == EINTR) {
    }
    // Closing with a reset leaves no time-wait entries to skew the next run;
    // the process's exit closes the rest.
    for (int fd : held_) CloseAtOnce(fd);
    ::_exit(0);
  }

  static bool Accept(int listener) {
    held_.reserve(Connections());
    for (int i = 0; i < Connections(); ++i) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        Report("accept", i);
        return false;
      }
      held_.push_back(fd);
    }
    return true;
  }

  static bool Connect(const sockaddr_in& addr) {
    held_.reserve(Connections());
    for (int i = 0; i < Connections(); ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0) held_.push_back(fd);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr),
                              sizeof addr) != 0) {
        Report("connect", i);
        return false;
      }
    }
    return true;
  }

  static void CloseAtOnce(int fd) {
    linger abort = {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
  }

  static bool RaiseFileLimit(rlim_t want) {
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= want) return true;
    if (limit.rlim_max < want) {
      std::cerr << "RLIMIT_NOFILE hard limit " << limit.rlim_max << " is below "
                << want << "\n";
      return false;
    }
    limit.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      std::perror("raising RLIMIT_NOFILE");
      return false;
    }
    return true;
  }

  static void Report(const char* what, int i) {
    std::string text = std::string(what) + " #" + std::to_string(i);
    std::perror(text.c_str());
  }

  static inline std::vector<int> held_;  // in a helper: the ends it holds
  pid_t helpers_[2] = {-1, -1};
  int stop_ = -1;
  bool opened_ = false;
};

monitor::SampleContext Context() {
  monitor::SampleContext context(monitor::SystemClock());
  context.sys_no = "bench";
  return context;
}

void BM_BasicReading(benchmark::State& state) {
  static monitor::host::HostReader* const host_reader =
      monitor::host::NewSystemHostReader().release();
  monitor::host::HostReader& host = *host_reader;
  const monitor::SampleContext context = Context();
  uint32_t connections = 0;
  for (auto _ : state) {
    absl::StatusOr<service::BasisCurrentMonitor> sample =
        monitor::SampleBasic(host, context);
    if (!sample.ok()) {
      state.SkipWithError(std::string(sample.status().message()).c_str());
      break;
    }
    connections = sample->connections();
    benchmark::DoNotOptimize(sample);
  }
  state.counters["connections"] = connections;
}
BENCHMARK(BM_BasicReading)->UseRealTime();

void BM_SocketCount(benchmark::State& state) {
  static monitor::host::HostReader* const host_reader =
      monitor::host::NewSystemHostReader().release();
  monitor::host::HostReader& host = *host_reader;
  uint64_t count = 0;
  for (auto _ : state) {
    absl::StatusOr<uint64_t> n = host.SocketCount();
    if (!n.ok()) {
      state.SkipWithError(std::string(n.status().message()).c_str());
      break;
    }
    count = *n;
  }
  state.counters["connections"] = static_cast<double>(count);
}
BENCHMARK(BM_SocketCount)->UseRealTime();

// Runs `ss -s` with its output to /dev/null and waits for it.
bool RunSsSummary() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char ss[] = "ss";
  char summary[] = "-s";
  char* argv[] = {ss, summary, nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "ss", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double ChildCpuMicros() {
  rusage usage;
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_utime.tv_sec * 1e6 + usage.ru_utime.tv_usec +
         usage.ru_stime.tv_sec * 1e6 + usage.ru_stime.tv_usec;
}

void BM_SsSummary(benchmark::State& state) {
  const double cpu_before = ChildCpuMicros();
  for (auto _ : state) {
    if (!RunSsSummary()) {
      state.SkipWithError("`ss -s` could not be run");
      break;
    }
  }
  state.counters["child_cpu_us"] = benchmark::Counter(
      ChildCpuMicros() - cpu_before, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SsSummary)->UseRealTime();

// Counts the entry lines of the kernel's socket tables.
void BM_ProcNetTablesLineByLine(benchmark::State& state) {
  size_t count = 0;
  for (auto _ : state) {
    count = 0;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp",
                             "/proc/net/udp6"}) {
      std::ifstream in(path);
      std::string line;
      std::getline(in, line);  // header
      while (std::getline(in, line)) ++count;
    }
    benchmark::DoNotOptimize(count);
  }
  state.counters["connections"] = static_cast<double>(count);
}
BENCHMARK(BM_ProcNetTablesLineByLine)->UseRealTime();

// The `ss -s` summary, printed once so the two counts can be set side by side.
void PrintSsSummary() {
  std::fflush(stdout);
  if (FILE* p = ::popen("ss -s", "r")) {
    char line[256];
    std::cerr << "ss -s says:\n";
    while (std::fgets(line, sizeof line, p)) std::cerr << "  " << line;
    ::pclose(p);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  HeldSockets sockets;
  if (!sockets.Open()) {
    sockets.Close();
    return 1;
  }
  std::cerr << "holding " << sockets.count() << " loopback TCP sockets\n";
  PrintSsSummary();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  sockets.Close();
  return 0;
}
