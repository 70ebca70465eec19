/*
 * Forks a child whose standard output and error go into two pipes, and gathers both in memory.
 * Reading happens only in Pump, on the caller's thread: WaitFor and Finish call it in a loop, so
 * between those calls a child that fills a pipe blocks. A descriptor of -1 marks a stream as
 * ended. done_ marks the child as reaped, after which its pid must not be signalled or waited for
 * again.
 */
#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace monitor::testing {

Subprocess::Subprocess(
    const std::vector<std::string>& argv,
    const std::map<std::string, std::optional<std::string>>& env,
    const std::string& working_dir) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec drops these descriptors when a program is executed. The dup2 copies in the child
  // do not inherit the flag, so it keeps only descriptors 1 and 2.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    std::abort();
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    // A clean signal mask and dispositions, whatever the test runner had.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    for (const auto& [name, value] : env) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    // The directory changes before execv, so a relative argv[0] is looked up from working_dir.
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    if (!working_dir.empty() && chdir(working_dir.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // A pipe reports end of file only when no write end is left open, so with these still open the
  // draining in Finish would never end.
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
}

Subprocess::~Subprocess() {
  if (!done_) Finish(std::chrono::milliseconds(0));
}

void Subprocess::Pump(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int nfds = 0;
  pollfd active[2];
  for (const pollfd& p : fds) {
    if (p.fd >= 0) active[nfds++] = p;
  }
  if (nfds == 0) return;
  if (poll(active, nfds, timeout_ms) <= 0) return;
  for (int i = 0; i < nfds; ++i) {
    // A hang-up can arrive with data still in the pipe, so the stream is closed only when read
    // returns no more bytes.
    if (!(active[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[4096];
    ssize_t n = read(active[i].fd, buf, sizeof buf);
    int& fd = active[i].fd == out_fd_ ? out_fd_ : err_fd_;
    std::string& sink = active[i].fd == out_fd_ ? out_ : err_;
    if (n > 0) {
      sink.append(buf, static_cast<size_t>(n));
    } else {
      close(fd);
      fd = -1;
    }
  }
}

bool Subprocess::WaitForOutput(const std::string& text,
                               std::chrono::milliseconds timeout) {
  return WaitFor(out_, text, timeout);
}

bool Subprocess::WaitForErrorOutput(const std::string& text,
                                    std::chrono::milliseconds timeout) {
  return WaitFor(err_, text, timeout);
}

// `stream` refers to out_ or err_ itself, so each search sees what Pump just added. Text already
// gathered matches at once, even with a zero timeout.
bool Subprocess::WaitFor(const std::string& stream, const std::string& text,
                         std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (stream.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    Pump(50);
  }
  return true;
}

void Subprocess::CloseOutput() {
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
}

void Subprocess::Signal(int sig) {
  if (!done_) kill(pid_, sig);
}

ProcessResult Subprocess::Finish(std::chrono::milliseconds timeout) {
  if (done_) return result_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  bool killed = false;
  for (;;) {
    // Draining comes before the check for exit because a child blocked on a full pipe could never
    // end.
    Pump(20);
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      killed = true;
    }
  }
  while (out_fd_ >= 0 || err_fd_ >= 0) Pump(100);
  done_ = true;
  result_.out = out_;
  result_.err = err_;
  // Only one of the two applies: a child killed at the deadline keeps exit_code -1 and gets signal
  // 9.
  if (WIFEXITED(status)) result_.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
  return result_;
}

ProcessResult RunProcess(
    const std::vector<std::string>& argv,
    const std::map<std::string, std::optional<std::string>>& env,
    const std::string& working_dir) {
  Subprocess p(argv, env, working_dir);
  return p.Finish(std::chrono::seconds(30));
}

}  // namespace monitor::testing
