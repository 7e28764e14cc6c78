// SPDX-License-Identifier: Apache-2.0
// kestrove-batch as a child process the test talks to: lines written to its standard input,
// lines read back from its standard output, as a program driving it would.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrove::testing {

struct BatchExit {
  std::string out;  // what standard output still had after the last readLine
  std::string err;
  int status = -1;  // exit status, or 128 + signal
  long maxRssKiB = 0;
};

// Where the child's standard output goes: a pipe the test reads, nowhere (closed, as with
// `>&-`), or a pipe whose reader is already gone (as with `| head -c0`).
enum class Output { Piped, Closed, BrokenPipe };

// How the child is started beyond its arguments: its environment (empty unless given, so that
// no outside setting leaks in), and a program that runs it (a tracer and the tracer's options,
// the first being the tracer's path), if any.
struct Launch {
  std::vector<std::string> env;
  std::vector<std::string> wrapper;
};

class BatchProcess {
 public:
  explicit BatchProcess(const std::vector<std::string>& args = {}, Output output = Output::Piped,
                        bool closedInput = false, const Launch& launch = {}) {
    // A test that writes to a child that has exited gets EPIPE, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> argStore = launch.wrapper;
    argStore.push_back(KESTROVE_BATCH_BINARY);
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = launch.env;
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (closedInput) {
      posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
    } else {
      posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    }
    if (output == Output::Closed) {
      posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    }
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(in[1]);
      ::close(out[0]);
      ::close(err[0]);
      return;
    }
    input_ = in[1];
    output_ = out[0];
    error_ = err[0];
    if (output != Output::Piped) {
      ::close(output_);
      output_ = -1;
    }
    if (closedInput) closeInput();
  }
  BatchProcess(const BatchProcess&) = delete;
  BatchProcess& operator=(const BatchProcess&) = delete;
  ~BatchProcess() {
    if (pid_ > 0) finish();
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes all of text; false when the child no longer reads.
  bool send(std::string_view text) {
    while (!text.empty() && input_ >= 0) {
      const ssize_t n = ::write(input_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return text.empty();
  }

  // The next line of standard output without its newline; "" at its end (check eof()).
  std::string readLine() {
    for (;;) {
      const std::size_t newline = buffered_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffered_.substr(0, newline);
        buffered_.erase(0, newline + 1);
        return line;
      }
      if (!fill()) return {};
    }
  }
  bool eof() const { return output_ < 0 && buffered_.find('\n') == std::string::npos; }

  // Reads standard output to its end, which comes when the child exits.
  void drain() {
    while (fill()) {
    }
  }

  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // Closes the input, reads the rest of both outputs and waits for the child.
  BatchExit finish() {
    closeInput();
    BatchExit result;
    while (fill()) {
    }
    result.out = std::move(buffered_);
    buffered_.clear();
    char buf[4096];
    for (ssize_t n; error_ >= 0 && (n = ::read(error_, buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      result.err.append(buf, static_cast<std::size_t>(n));
    }
    if (error_ >= 0) ::close(error_);
    error_ = -1;
    int wstatus = 0;
    rusage usage{};
    while (::wait4(pid_, &wstatus, 0, &usage) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.maxRssKiB = usage.ru_maxrss;
    return result;
  }

 private:
  // Appends what standard output has; false at its end.
  bool fill() {
    if (output_ < 0) return false;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(output_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(output_);
        output_ = -1;
        return false;
      }
      buffered_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  }

  pid_t pid_ = -1;
  int input_ = -1, output_ = -1, error_ = -1;
  std::string buffered_;
};

// Runs kestrove-batch on the whole of input (written from another thread, so that a large
// input and a large output cannot block each other) and returns everything it wrote.
inline BatchExit runBatch(const std::string& input, const std::vector<std::string>& args = {},
                          const Launch& launch = {}) {
  BatchProcess child(args, Output::Piped, false, launch);
  std::thread writer([&child, &input] {
    child.send(input);
    child.closeInput();
  });
  child.drain();
  writer.join();
  return child.finish();
}

}  // namespace kestrove::testing
