// monitor-sink as a process of the benchmark's own: reports to /dev/null, its
// messages to a file in the benchmark's directory, on a free loopback port
// with the development certificates in `dir`/certs. Stopped by pid.
#ifndef MONITOR_BENCH_SUPPORT_SINK_PROCESS_H_
#define MONITOR_BENCH_SUPPORT_SINK_PROCESS_H_

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

// Starts a child process, learns its ports from what it writes to standard error, and ends it
// again. The constructor builds the arguments, spawns the child with its output redirected, then
// polls the message file until the expected text appears or time runs out. Failure is not thrown
// but shows in pid_ and port_, so ok() has to be checked before the ports are used. Destruction
// goes through Stop, which also reaps the child.
extern char** environ;

namespace monitor::bench {

// A file that cannot be opened gives an empty string, the same as an empty one.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class SinkProcess {
 public:
  // With a metrics endpoint when `prometheus`, and the web configuration
  // `web_config` when given. Waits up to 10 s for the sink to name its
  // port(s).
  SinkProcess(const testing::TempDir& dir, bool prometheus,
              const std::string& web_config = "")
      : err_path_(dir.Sub("sink.err")) {
    std::vector<std::string> argv = {MONITOR_SINK_PATH,
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--ca",
                                     dir.Sub("certs/ca.pem"),
                                     "--cert",
                                     dir.Sub("certs/server.pem"),
                                     "--key",
                                     dir.Sub("certs/server-key.pem")};
    if (prometheus) {
      argv.insert(argv.end(), {"--prometheus-listen", "127.0.0.1:0"});
      if (!web_config.empty()) {
        argv.insert(argv.end(), {"--web.config.file", web_config});
      }
    }
    std::vector<char*> args;
    // The pointers lead into argv's strings, so argv must not change from here until the spawn.
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // O_TRUNC drops the messages of an earlier sink in the same directory, whose old port would
    // otherwise match below.
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) !=
        0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    const std::string want = prometheus ? "/metrics" : "(port ";
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      const std::string err = ReadAll(err_path_);
      std::smatch m;
      // A message containing "(port 41234)" sets port_ to 41234; until one matches, port_ stays 0
      // and ok() is false.
      if (err.find(want) != std::string::npos &&
          std::regex_search(err, m, std::regex(R"(\(port (\d+)\))"))) {
        port_ = std::stoi(m[1].str());
        if (std::regex_search(err, m,
                              std::regex(R"(https?://127\.0\.0\.1:(\d+)/)"))) {
          metrics_port_ = std::stoi(m[1].str());
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~SinkProcess() { Stop(); }

  // A copy would own the same pid, and both destructors would signal it.
  SinkProcess(const SinkProcess&) = delete;
  SinkProcess& operator=(const SinkProcess&) = delete;

  bool ok() const { return pid_ > 0 && port_ > 0; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  int metrics_port() const { return metrics_port_; }
  std::string messages() const { return ReadAll(err_path_); }

  // SIGTERM, then SIGKILL after 5 s.
  void Stop() {
    // pid_ is -1 once the child is reaped, so a second Stop cannot signal a reused pid.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      // WNOHANG makes waitpid return 0 while the child still runs; 100 rounds of 50 ms make the 5
      // s.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  std::string err_path_;
  pid_t pid_ = -1;
  int port_ = 0;
  int metrics_port_ = 0;
};

}  // namespace monitor::bench

#endif  // MONITOR_BENCH_SUPPORT_SINK_PROCESS_H_
