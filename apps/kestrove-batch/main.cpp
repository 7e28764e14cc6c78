// SPDX-License-Identifier: Apache-2.0
// kestrove-batch: the command line's operations for requests read as JSON lines on standard
// input, one response line each on standard output, in request order. One thread reads and
// checks the lines (Session::prepare) in order, worker threads run the operations, and one
// thread writes the responses in order as they complete. At most a window of requests is in
// flight, so memory stays bounded whatever the input.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <openssl/crypto.h>

#include "session.hpp"
#include "keys.hpp"
#include "write_all.hpp"
#include "text.hpp"
#include "version.hpp"

namespace {

using kestrove::batch::Job;
using kestrove::batch::SecretText;
using kestrove::batch::Session;

constexpr unsigned kMaxWorkers = 256;
constexpr std::size_t kMaxHandlesLimit = 4096;

struct Settings {
  unsigned workers = 1;
  std::size_t maxHandles = kestrove::batch::kDefaultMaxHandles;
  unsigned maxCost = kestrove::batch::kDefaultMaxCost;
  kestrove::UnlockedMaster::Limits limits;  // of every unlock; a request may only lower them
  bool version = false;
};

unsigned defaultWorkers() { return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers); }

std::string usage(std::string_view program) {
  std::string text = "Usage of ";
  text += program;
  text += ":\n  -handles int\n    \tunlocked master keys held at once, at most (default ";
  text += std::to_string(kestrove::batch::kDefaultMaxHandles);
  text += ")\n  -idle-seconds int\n    \tmost seconds an unlocked key lives unused; an unlock's "
          "idleSeconds may only lower it (default 0: no limit)\n  -j int\n    \tworker threads "
          "(default: the number of CPUs, ";
  text += std::to_string(defaultWorkers());
  text += " here)\n  -max-age-seconds int\n    \tmost seconds an unlocked key lives; an unlock's "
          "maxAgeSeconds may only lower it (default 0: no limit)\n  -max-cost int\n    \thighest "
          "bcrypt cost checkPass computes; a request's maxCost may only lower it (default ";
  text += std::to_string(kestrove::batch::kDefaultMaxCost);
  text += ")\n  -max-uses int\n    \tmost decryptions, authorisations and rewraps an unlocked "
          "key serves; an unlock's maxUses may only lower it (default 0: no limit)\n  -version\n"
          "    \tprint the version and exit\n"
          "Reads one JSON request per line on standard input and writes one JSON response per\n"
          "line on standard output, in request order. See kestrove-batch(1).\n";
  return text;
}

// The options: "-name value" or "-name=value", with one dash or two, as the command line
// takes them. Returns the settings, or the diagnostic ("" for -h) to print before the usage.
std::variant<Settings, std::string> parseArguments(int argc, char** argv) {
  Settings settings;
  settings.workers = defaultWorkers();
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') return std::string("kestrove-batch takes no arguments");
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (name == "h" || name == "help") return std::string();
    if (name == "version") {
      if (value) return std::string("flag -version takes no value");
      settings.version = true;
      continue;
    }
    std::size_t lowest = 1;
    std::size_t limit = 0;
    if (name == "j") {
      limit = kMaxWorkers;
    } else if (name == "handles") {
      limit = kMaxHandlesLimit;
    } else if (name == "max-cost") {
      lowest = kestrove::batch::kLowestMaxCost;
      limit = kestrove::batch::kHighestMaxCost;
    } else if (name == "max-uses") {
      lowest = 0;
      limit = SIZE_MAX;
    } else if (name == "idle-seconds" || name == "max-age-seconds") {
      lowest = 0;
      limit = kestrove::batch::kMaxLimitSeconds;
    } else {
      return "flag provided but not defined: -" + kestrove::escapeInput(name);
    }
    if (!value) {
      if (i + 1 == argc) return "flag needs an argument: -" + std::string(name);
      value = argv[++i];
    }
    std::size_t number = 0;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), number);
    if (ec != std::errc() || end != value->data() + value->size() || number < lowest ||
        number > limit) {
      return "invalid value \"" + kestrove::escapeInput(*value) + "\" for flag -" +
             std::string(name) + ": a whole number from " + std::to_string(lowest) + " to " +
             std::to_string(limit);
    }
    if (name == "j") {
      settings.workers = static_cast<unsigned>(number);
    } else if (name == "handles") {
      settings.maxHandles = number;
    } else if (name == "max-uses") {
      settings.limits.maxUses = number;
    } else if (name == "idle-seconds") {
      settings.limits.idle = std::chrono::seconds(number);
    } else if (name == "max-age-seconds") {
      settings.limits.maxAge = std::chrono::seconds(number);
    } else {
      settings.maxCost = static_cast<unsigned>(number);
    }
  }
  return settings;
}

void say(std::string_view text) {
  kestrove::app::writeAll(STDERR_FILENO, kestrove::asBytes(text));
}

// Requests in flight: numbered as read, run by the workers in any order, written in order.
class Pipeline {
 public:
  Pipeline(unsigned workers, int wakeReader, bool outputClosed)
      : slots_(std::size_t{workers} * 4 + 4), wakeReader_(wakeReader),
        outputClosed_(outputClosed) {
    writer_ = std::thread([this] { writeInOrder(); });
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Takes the next request's response, or its job to run; waits while the window is full.
  // False once the output has failed, after which nothing more is written.
  bool submit(std::variant<SecretText, Job> prepared) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [this] { return next_ - written_ < slots_.size() || failed_; });
    if (failed_) return false;
    const std::uint64_t number = next_++;
    if (auto* response = std::get_if<SecretText>(&prepared)) {
      complete(number, std::move(*response));
      return true;
    }
    queue_.emplace_back(number, std::move(std::get<Job>(prepared)));
    work_.notify_one();
    return true;
  }

  // The end of the input: waits until every response is written (or the output failed),
  // then stops the threads. Returns the output's errno, or 0 when everything was written.
  int finish() {
    {
      const std::lock_guard lock(mutex_);
      ending_ = true;
    }
    done_.notify_all();
    writer_.join();
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : workers_) t.join();
    return writeError_;
  }

 private:
  struct Slot {
    bool done = false;
    SecretText response;
  };

  // Called with the lock held.
  void complete(std::uint64_t number, SecretText response) {
    Slot& slot = slots_[number % slots_.size()];
    slot.response = std::move(response);
    slot.done = true;
    done_.notify_all();
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;
      auto [number, job] = std::move(queue_.front());
      queue_.pop_front();
      const bool skip = failed_;
      lock.unlock();
      // Once nothing can be written any more, the rest is not worth running.
      SecretText response = skip ? SecretText() : job.run();
      { const Job gone = std::move(job); }  // its values wiped before the lock is taken
      kestrove::batch::scrubStack();  // and what the operation left on this thread's stack
      lock.lock();
      complete(number, std::move(response));
    }
  }

  void writeInOrder() {
    std::unique_lock lock(mutex_);
    for (;;) {
      done_.wait(lock, [this] {
        return (written_ < next_ && slots_[written_ % slots_.size()].done) ||
               (ending_ && written_ == next_);
      });
      if (written_ == next_) return;
      Slot& slot = slots_[written_ % slots_.size()];
      SecretText line = std::move(slot.response);
      slot.done = false;
      lock.unlock();
      line += '\n';
      const int error = outputClosed_ ? EBADF : writeLine(line);
      lock.lock();
      if (error != 0) {
        writeError_ = error;
        failed_ = true;
        space_.notify_all();
        // The reader may be waiting for input that will never be answered.
        const char wake = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(wakeReader_, &wake, 1);
        return;
      }
      ++written_;
      space_.notify_all();
    }
  }

  // One response and its newline, flushed at once: a caller may wait for it before sending
  // the next request. Returns errno when standard output fails.
  static int writeLine(const SecretText& line) {
    std::size_t at = 0;
    while (at < line.size()) {
      const ssize_t n = ::write(STDOUT_FILENO, line.data() + at, line.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 ? errno : EIO;
      at += static_cast<std::size_t>(n);
    }
    return 0;
  }

  std::mutex mutex_;
  std::condition_variable space_, work_, done_;
  std::vector<Slot> slots_;  // the window: request n is in slot n % size
  std::deque<std::pair<std::uint64_t, Job>> queue_;
  std::uint64_t next_ = 0;     // number of the next request read
  std::uint64_t written_ = 0;  // number of the next response to write
  bool ending_ = false, stopping_ = false, failed_ = false;
  int writeError_ = 0;
  int wakeReader_;
  bool outputClosed_;
  std::thread writer_;
  std::vector<std::thread> workers_;
};

// Reads standard input line by line into the pipeline until its end, a read error or the
// output's failure. Returns errno for a read error, else 0.
int readLines(Session& session, Pipeline& pipeline, int wake, bool inputClosed) {
  if (inputClosed) return EBADF;
  using kestrove::batch::kMaxLineBytes;
  // Lines are read with their newline into this buffer and handed on where they lie, so that a
  // request's bytes are never copied before they are parsed; each is wiped once read. A line
  // still incomplete is moved to the front for the next read to complete it. A buffer full of
  // one line without its newline holds a line over the limit: its rest is skipped unread.
  std::array<char, kMaxLineBytes + 1> buffer;
  std::size_t held = 0;   // bytes of an incomplete line at the front
  bool skipping = false;  // in the rest of an over-long line

  std::array<pollfd, 2> fds{{{STDIN_FILENO, POLLIN, 0}, {wake, POLLIN, 0}}};
  bool going = true;
  while (going) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (fds[1].revents != 0) break;  // the output failed: stop reading
    if ((fds[0].revents & POLLNVAL) != 0) return EBADF;
    const ssize_t n = ::read(STDIN_FILENO, buffer.data() + held, buffer.size() - held);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errno;
    }
    if (n == 0) {
      // Input ended in the middle of a line: that line is answered, not run.
      if (skipping || held > 0) {
        pipeline.submit(skipping ? Session::overlongLine() : Session::truncatedLine());
      }
      break;
    }
    const std::size_t end = held + static_cast<std::size_t>(n);
    std::size_t start = 0;  // of the current line
    for (std::size_t at = held; going && at < end; ++at) {
      if (buffer[at] != '\n') continue;
      if (skipping) {
        going = pipeline.submit(Session::overlongLine());
        skipping = false;
      } else {
        going = pipeline.submit(session.prepare(std::string_view(buffer.data() + start, at - start)));
        // The parser's copies of the line's values, left on this stack.
        kestrove::batch::scrubStack();
      }
      OPENSSL_cleanse(buffer.data() + start, at + 1 - start);
      start = at + 1;
    }
    held = end - start;
    if (skipping || held == buffer.size()) {
      skipping = true;
      held = 0;
    } else if (start > 0) {
      std::memmove(buffer.data(), buffer.data() + start, held);
    }
    OPENSSL_cleanse(buffer.data() + held, end - held);
  }
  OPENSSL_cleanse(buffer.data(), buffer.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // This process holds passwords and unlocked master keys for as long as its input lasts: no
  // core file, and no other process of the same user may attach to it or read its memory.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  // The program owns its process, as the command line does: before anything else touches
  // libcrypto, it reads no openssl.cnf, whatever OPENSSL_CONF says. The library works in a
  // context of its own either way; this keeps the file, and the modules and includes it could
  // name, from being opened at all by a process that holds keys.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  kestrove::InitCrypto();
  // A reader that goes away must not kill us mid-write: the failed write is reported instead.
  std::signal(SIGPIPE, SIG_IGN);

  const auto parsed = parseArguments(argc, argv);
  if (const auto* diagnostic = std::get_if<std::string>(&parsed)) {
    std::string text = *diagnostic;
    if (!text.empty()) text += '\n';
    text += usage(argc > 0 ? argv[0] : "kestrove-batch");
    say(text);
    return 2;
  }
  const Settings& settings = std::get<Settings>(parsed);
  if (settings.version) {
    const std::string line = "kestrove-batch " + std::string(kestrove::kVersion) + "\n";
    kestrove::app::writeAll(STDOUT_FILENO, kestrove::asBytes(line));
    return 0;
  }

  // A standard stream that was closed when the program started is held open on /dev/null, so
  // that no descriptor opened later (the pipe below) takes its number, and reported as failed
  // when it is used.
  std::array<bool, 3> closed{};
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      closed[static_cast<std::size_t>(fd)] = true;
      ::open("/dev/null", O_RDWR);  // the lowest free number: fd itself
    }
  }

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    say(std::string("kestrove-batch: ") + std::strerror(errno) + "\n");
    return 1;
  }
  Session session(settings.maxHandles, settings.maxCost, settings.limits);
  int readError = 0;
  int writeError = 0;
  {
    Pipeline pipeline(settings.workers, wake[1], closed[STDOUT_FILENO]);
    readError = readLines(session, pipeline, wake[0], closed[STDIN_FILENO]);
    writeError = pipeline.finish();
  }
  // The end of input, or of output: every handle's key is wiped.
  session.handles().clear();
  ::close(wake[0]);
  ::close(wake[1]);

  if (writeError != 0) {
    say(std::string("kestrove-batch: cannot write standard output: ") +
        std::strerror(writeError) + "\n");
    return 1;
  }
  if (readError != 0) {
    say(std::string("kestrove-batch: cannot read standard input: ") + std::strerror(readError) +
        "\n");
    return 1;
  }
  return 0;
}
