// Runs a program as a child process with its output captured, for tests
// that check what the agent's executable prints and how it exits.
#ifndef MONITOR_TESTS_SUPPORT_SUBPROCESS_H_
#define MONITOR_TESTS_SUPPORT_SUBPROCESS_H_

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace monitor::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

class Subprocess {
 public:
  // Starts argv[0] (a path) with argv, with no signal blocked and SIGINT,
  // SIGTERM and SIGPIPE at their default. `env` entries are set (an empty
  // optional unsets the variable) on top of this process's environment.
  Subprocess(const std::vector<std::string>& argv,
             const std::map<std::string, std::optional<std::string>>& env = {},
             const std::string& working_dir = "");
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // Reads output until standard output holds `text` or the timeout passes.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout);
  // The same for standard error.
  bool WaitForErrorOutput(const std::string& text,
                          std::chrono::milliseconds timeout);
  // Stops reading standard output and closes it, so that the child's writes
  // there meet a pipe without a reader.
  void CloseOutput();
  // Sends a signal to the child.
  void Signal(int sig);
  // Waits for the child to end (killing it after `timeout`) and returns all
  // output.
  ProcessResult Finish(std::chrono::milliseconds timeout);
  const std::string& out() const { return out_; }
  int pid() const { return pid_; }
  const std::string& err() const { return err_; }

 private:
  void Pump(int timeout_ms);
  bool WaitFor(const std::string& stream, const std::string& text,
               std::chrono::milliseconds timeout);
  int pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  bool done_ = false;
  ProcessResult result_;
};

// Runs to completion with a 30-second limit.
ProcessResult RunProcess(
    const std::vector<std::string>& argv,
    const std::map<std::string, std::optional<std::string>>& env = {},
    const std::string& working_dir = "");

}  // namespace monitor::testing

#endif  // MONITOR_TESTS_SUPPORT_SUBPROCESS_H_
