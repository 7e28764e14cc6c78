// SPDX-License-Identifier: Apache-2.0
// kestrove-batch against the in-process interfaces and against the command line, in one run,
// every comparison interleaved round by round so that a shared machine's drift hits both sides:
//
//   1. a decryption through a handle over the pipe (kestrove-batch -j 1, requests pipelined),
//      per item, against kestrove_unlocked_decrypt (the C interface) and
//      UnlockedMaster::Decrypt per item, in this process. Target: at most 1.15x.
//   2. 1000 decryptions through the pipe (one process: its start, one unlock, 1000 handle
//      decryptions) against 1000 `kestrove -mode decrypt` processes; and, per item, a
//      decryption with the credentials in each request against a process per decryption.
//   3. the throughput of handle decryptions with -j 2 against -j 1. Target: at least 1.7x on
//      two cores. As a control, what a second thread gains the C interface in the same rounds:
//      when no second core is free, neither gains anything.
//   4. a rewrap over the pipe (kestrove-batch -j 1, rewrap requests on one handle pipelined),
//      per item, against what a client without rewrap sends down the same pipe for the same
//      items: a decrypt request on the handle, then an encrypt request under the new mPub with
//      the plaintext it answered (the decrypts pipelined, then the encrypts as soon as the last
//      plaintext is in). 50 distinct items, the new mPub from one rotation at the start.
//      Target: at most 1.1x. As a control, the same pair in this process in the same rounds:
//      kestrove_unlocked_rewrap against kestrove_unlocked_decrypt + kestrove_encrypt.
//   5. the rotation of a store (10,000 items unless --items says otherwise, encrypted once
//      at the start under the fixture's mPub by Encrypt): one `rotate` request, then a rewrap
//      of every item to the new mPub on the old handle, through kestrove-batch -j 2 against
//      -j 1 (a process each, unlocked before any clock starts), the two alternated round by
//      round; items per second for each and the ratio. Target: -j 2 at least 1.7x on two
//      cores. The rewraps go down the pipe from one thread while another reads the answers,
//      so kestrove-batch's window of requests in flight stays full and its workers never wait
//      on this program. Each round checks that the new key opens the first and last items to
//      their records, then releases it. Printed with it: how many cores each process kept busy
//      (its CPU time over the wall time), and, as a control, what a second thread gains
//      UnlockedMaster::Rewrap in the same rounds (200 items). A round at -j 1 takes about
//      25 s, at -j 2 half that: the default 5 rounds take about three and a half minutes on a
//      quiet machine.
//
// Times are wall-clock (the pipe's side runs in another process, on other threads). The load
// average before and after is printed with the figures: other work on the machine shows in
// them, in the -j 2 figures most.
//
// Usage: kestrove_batch_bench [ROUNDS] [--only=LIST] [--items=N] [--rotation-rounds=N]
//   ROUNDS               rounds of comparisons 1, 3 and 4 (default 20, at least 2)
//   --only=LIST          only these comparisons, by number, separated by commas (--only=4,
//                        --only=5, --only=1,3); all five without it
//   --items=N            items in the store that comparison 5 rotates (default 10000)
//   --rotation-rounds=N  rounds of comparison 5 (default 5)
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include <openssl/crypto.h>

#include "base64url.hpp"
#include "batch_process.hpp"
#include "bench_common.hpp"
#include "fixture_reader.hpp"
#include "kestrove.h"
#include "keys.hpp"
#include "mainfuncs.hpp"
#include "run_binary.hpp"
#include "unlock.hpp"

namespace {

using kestrove::Bytes;
using kestrove::SecretBytes;
using kestrove::bench::formatTime;
using kestrove::bench::mean;
using kestrove::bench::median;
using kestrove::bench::Ratio;
using kestrove::bench::ratioOfMeans;
using kestrove::testing::BatchProcess;

constexpr const char* kUsage =
    "Usage: kestrove_batch_bench [ROUNDS] [--only=LIST] [--items=N] [--rotation-rounds=N]\n"
    "  ROUNDS               rounds of comparisons 1, 3 and 4 (default 20, at least 2)\n"
    "  --only=LIST          only these comparisons, by number, separated by commas\n"
    "                       (1 to 5; all five without it)\n"
    "  --items=N            items in the store that comparison 5 rotates (default 10000)\n"
    "  --rotation-rounds=N  rounds of comparison 5 (default 5)\n";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kestrove_batch_bench: %s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] void usageError(const std::string& what) {
  std::fprintf(stderr, "kestrove_batch_bench: %s\n%s", what.c_str(), kUsage);
  std::exit(2);
}

struct Options {
  int rounds = 20;
  std::array<bool, 6> run{false, true, true, true, true, true};  // by comparison number
  std::size_t storeItems = 10000;
  int rotationRounds = 5;
};

std::optional<std::size_t> wholeNumber(std::string_view text) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The value of `--name=value`, when arg is that option.
    const auto value = [arg](std::string_view name) -> std::optional<std::string_view> {
      if (arg.size() <= name.size() || !arg.starts_with(name) || arg[name.size()] != '=') {
        return std::nullopt;
      }
      return arg.substr(name.size() + 1);
    };
    const auto number = [arg](std::string_view text, std::size_t lowest, std::size_t highest) {
      const auto n = wholeNumber(text);
      if (!n || *n < lowest || *n > highest) {
        usageError("invalid value in " + std::string(arg) + ": a whole number from " +
                   std::to_string(lowest) + " to " + std::to_string(highest));
      }
      return *n;
    };
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (const auto list = value("--only")) {
      options.run.fill(false);
      std::string_view rest = *list;
      for (;;) {
        const auto comma = rest.find(',');
        options.run[number(rest.substr(0, comma), 1, 5)] = true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else if (const auto items = value("--items")) {
      options.storeItems = number(*items, 1, 1000000);
    } else if (const auto rotations = value("--rotation-rounds")) {
      options.rotationRounds = static_cast<int>(number(*rotations, 1, 1000));
    } else if (wholeNumber(arg)) {
      options.rounds = static_cast<int>(number(arg, 0, 100000));
      options.rounds = std::max(2, options.rounds);
    } else {
      usageError("unknown argument " + std::string(arg));
    }
  }
  return options;
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The CPU time a process has used so far, its threads' user and system time together.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The fields after the command's name, which is in parentheses and may hold spaces: state is
  // the first of them, utime and stime the 12th and 13th.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;
  double user = 0, system = 0;
  fields >> user >> system;
  if (!fields) die("cannot read /proc/" + std::to_string(pid) + "/stat");
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Bytes unbase64(const std::string& text) {
  auto bytes = kestrove::base64DecodeOne(text);
  if (!bytes) die("fixture: " + bytes.error().message);
  return *bytes;
}

// A string member of a response line, where it lies in the line. kestrove-batch writes its
// JSON compactly, and neither base64url nor a handle holds a character JSON would escape.
std::string_view member(const std::string& response, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\":\"";
  const auto at = response.find(key);
  const auto end = at == std::string::npos ? at : response.find('"', at + key.size());
  if (end == std::string::npos) die(std::string(name) + " missing from the response " + response);
  return std::string_view(response).substr(at + key.size(), end - at - key.size());
}

// Equal bytes, compared in constant time: what is compared here stands for records.
bool same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::string& text) {
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// The fixture user holding the master key, one ciphertext and its plaintext.
struct Inputs {
  std::string password, uSalt, uPri, uPub, umPri, mPub, ciphertext;
  Bytes plaintext;
  std::string credentialsJson() const {
    return R"("uPass":")" + password + R"(","uSalt":")" + uSalt + R"(","uPri":")" + uPri +
           R"(","uPub":")" + uPub + R"(","umPri":")" + umPri + R"(","mPub":")" + mPub + "\"";
  }
};

const Inputs& inputs() {
  static const Inputs in = [] {
    try {
      const auto& c = kestrove_test::DecryptCredentials();
      const auto text = kestrove_test::ReadFixture("decrypt_kat.txt").at(1);
      return Inputs{kestrove_test::DecryptCredentialsPassword(), c.at("uSalt"), c.at("uPri"),
                    c.at("uPub"), c.at("umPri"), c.at("mPub"), text.at("ciphertext"),
                    kestrove_test::FromHex(text.at("plaintext"))};
    } catch (const std::exception& e) {
      die(e.what());
    }
  }();
  return in;
}

// The items of a store: distinct records of ordinary length, each encrypted under the master
// public key as the store's writers would have. By the C++ library's Encrypt, which the C
// interface's kestrove_encrypt calls: a store of thousands is more buffers than the C
// interface hands out in a row (its guard stops finding unused addresses after a few
// thousand same-sized buffers, and then answers "out of memory").
struct Store {
  std::vector<SecretBytes> records;
  std::vector<Bytes> ciphertexts;
  std::vector<std::string> ciphertextsB64;
  std::size_t size() const { return records.size(); }
};

Store makeStore(const Bytes& masterPublic, std::size_t count) {
  Store store;
  for (std::size_t i = 0; i < count; ++i) {
    char text[64];
    const int length =
        std::snprintf(text, sizeof text, "record %07zu of the store, of ordinary length", i);
    SecretBytes& record = store.records.emplace_back(text, text + length);
    OPENSSL_cleanse(text, sizeof text);
    auto ciphertext = kestrove::Encrypt(masterPublic, record);
    if (!ciphertext) die("Encrypt: " + ciphertext.error().message);
    store.ciphertextsB64.push_back(kestrove::base64Encode(*ciphertext));
    store.ciphertexts.push_back(std::move(*ciphertext));
  }
  return store;
}

// A kestrove-batch process with the fixture user unlocked.
struct Session {
  explicit Session(unsigned workers) : process({"-j", std::to_string(workers)}) {
    if (!process.started()) die("cannot start kestrove-batch");
    handle = std::string(member(ask("{\"mode\":\"unlock\"," + inputs().credentialsJson() + "}"),
                                "handle"));
  }
  // One request and its response, nothing else in flight.
  std::string ask(const std::string& line) {
    if (!process.send(line + "\n")) die("kestrove-batch stopped reading");
    return process.readLine();
  }
  // Sends the lines (from another thread, so that neither pipe can fill up and stall) and
  // reads as many responses, handing each to `take` with its number; the wall time of the
  // round.
  double round(const std::string& lines, std::size_t count,
               const std::function<void(std::size_t, std::string&)>& take) {
    const double t0 = now();
    std::thread writer([this, &lines] { process.send(lines); });
    for (std::size_t i = 0; i < count; ++i) {
      std::string response = process.readLine();
      take(i, response);
    }
    const double t = now() - t0;
    writer.join();
    return t;
  }
  // The same, every response holding `want`.
  double round(const std::string& lines, std::size_t count, const std::string& want) {
    return round(lines, count, [&want](std::size_t, std::string& response) {
      if (response.find(want) == std::string::npos) die("response: " + response);
    });
  }
  BatchProcess process;
  std::string handle;
};

std::string repeat(const std::string& line, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += line + "\n";
  return out;
}

// Rewrap requests on `handle` for every item of the store, to newMPub.
std::string rewrapLines(const std::string& handle, std::string_view newMPub, const Store& store) {
  const std::string head = R"({"mode":"rewrap","handle":")" + handle + R"(","mPub":")" +
                           std::string(newMPub) + R"(","data":")";
  std::string lines;
  lines.reserve(store.size() * (head.size() + store.ciphertextsB64.at(0).size() + 3));
  for (const std::string& item : store.ciphertextsB64) {
    lines += head;
    lines += item;
    lines += "\"}\n";
  }
  return lines;
}

// A rewrap's answer: the new ciphertext, which is all it holds.
constexpr std::string_view kDataHead = "{\"data\":\"";

void row(const std::string& what, const std::vector<double>& a, const std::vector<double>& b,
         const char* target, bool holds) {
  const Ratio r = ratioOfMeans(a, b);
  std::printf("| %s | %s | %s | %.3f ± %.3f | %s%s |\n", what.c_str(), formatTime(mean(a)).c_str(),
              formatTime(mean(b)).c_str(), r.value, r.sem, target,
              *target == '\0' ? "" : (holds ? " holds" : " MISSED"));
}

// Runs fn(thread, count) on `threads` threads at once; the wall time until all have ended.
double onThreads(unsigned threads, std::size_t each,
                 const std::function<void(unsigned, std::size_t)>& fn) {
  const double t0 = now();
  std::vector<std::thread> running;
  for (unsigned t = 0; t < threads; ++t) running.emplace_back([&fn, t, each] { fn(t, each); });
  for (std::thread& t : running) t.join();
  return now() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  kestrove::InitCrypto();
  const Options options = parseOptions(argc, argv);
  const auto& run = options.run;
  const int rounds = options.rounds;
  const Inputs& in = inputs();
  const std::string load0 = loadAverage();
  const std::string plainB64 = kestrove::base64Encode(in.plaintext);
  const std::string want = "\"dataB64\":\"" + plainB64 + "\"";

  // The in-process sides.
  const Bytes password(in.password.begin(), in.password.end());
  const Bytes salt = unbase64(in.uSalt), sealed = unbase64(in.uPri), pub = unbase64(in.uPub),
              wrapped = unbase64(in.umPri), masterPublic = unbase64(in.mPub),
              ciphertext = unbase64(in.ciphertext);
  kestrove_unlocked* cHandle = nullptr;
  kestrove_error error{};
  if (kestrove_unlock(password.data(), password.size(), salt.data(), salt.size(), sealed.data(),
                      sealed.size(), pub.data(), pub.size(), wrapped.data(), wrapped.size(),
                      masterPublic.data(), masterPublic.size(), &cHandle, &error) != KESTROVE_OK) {
    die(std::string("kestrove_unlock: ") + error.message);
  }
  auto cpp = kestrove::UnlockedMaster::Unlock(password, salt, sealed, pub, wrapped, masterPublic);
  if (!cpp) die("Unlock: " + cpp.error().message);
  // Called from several threads at once (3's control): each call has its own error record.
  const auto cDecrypts = [&](std::size_t count) {
    kestrove_error threadError{};
    const double t0 = now();
    for (std::size_t i = 0; i < count; ++i) {
      kestrove_buffer out{};
      if (kestrove_unlocked_decrypt(cHandle, ciphertext.data(), ciphertext.size(), &out,
                                    &threadError) != KESTROVE_OK ||
          out.size != in.plaintext.size()) {
        die("kestrove_unlocked_decrypt failed");
      }
      kestrove_free(&out);
    }
    return now() - t0;
  };
  const auto cppDecrypts = [&](std::size_t count) {
    const double t0 = now();
    for (std::size_t i = 0; i < count; ++i) {
      if (!cpp->Decrypt(ciphertext)) die("UnlockedMaster::Decrypt failed");
    }
    return now() - t0;
  };

  // A rotation's new master key in this process, for 4 and for 5's control: its mPub is where
  // items are rewrapped to, and its handle checks what 4 made of them.
  Bytes newMasterPublic;
  kestrove_unlocked* newHandle = nullptr;
  if (run[4] || run[5]) {
    kestrove_buffer newWrapped{}, newPublic{};
    if (kestrove_unlocked_rotate(cHandle, pub.data(), pub.size(), &newWrapped, &newPublic,
                                 &newHandle, &error) != KESTROVE_OK) {
      die(std::string("kestrove_unlocked_rotate: ") + error.message);
    }
    newMasterPublic.assign(newPublic.data, newPublic.data + newPublic.size);
    kestrove_free(&newWrapped);
    kestrove_free(&newPublic);
  }
  // Whether the new key opens a ciphertext to the record.
  const auto opensTo = [&](const Bytes& rewrapped, const SecretBytes& record) {
    kestrove_buffer out{};
    const bool ok = kestrove_unlocked_decrypt(newHandle, rewrapped.data(), rewrapped.size(), &out,
                                              &error) == KESTROVE_OK &&
                    same(std::string_view(reinterpret_cast<const char*>(out.data), out.size),
                         std::string_view(reinterpret_cast<const char*>(record.data()),
                                          record.size()));
    kestrove_free(&out);
    return ok;
  };

  constexpr std::size_t kItems = 50;
  std::vector<double> pipe, capi, cppSide, j1, j2, c1, c2;

  // 1 and 3: per item, and -j 2 against -j 1.
  if (run[1] || run[3]) {
    std::optional<Session> one, two;
    std::string handleLines, handleLinesTwo;
    one.emplace(1);
    handleLines = repeat(R"({"mode":"decrypt","handle":")" + one->handle + R"(","data":")" +
                             in.ciphertext + "\"}",
                         kItems);
    if (run[3]) {
      two.emplace(2);
      handleLinesTwo = repeat(R"({"mode":"decrypt","handle":")" + two->handle +
                                  R"(","data":")" + in.ciphertext + "\"}",
                              kItems * 2);
    }
    // The machine's own capacity for two at once, as a control: the C interface's decryptions
    // on one thread against the same number split over two.
    const auto cThreads = [&](unsigned threads, std::size_t each) {
      return onThreads(threads, each, [&](unsigned, std::size_t n) { (void)cDecrypts(n); });
    };
    std::vector<std::function<void()>> sides;
    if (run[1]) {
      sides.emplace_back([&] { pipe.push_back(one->round(handleLines, kItems, want) / kItems); });
      sides.emplace_back([&] { capi.push_back(cDecrypts(kItems) / kItems); });
      sides.emplace_back([&] { cppSide.push_back(cppDecrypts(kItems) / kItems); });
    }
    if (run[3]) {
      sides.emplace_back(
          [&] { j1.push_back(one->round(handleLines + handleLines, kItems * 2, want)); });
      sides.emplace_back([&] { j2.push_back(two->round(handleLinesTwo, kItems * 2, want)); });
      sides.emplace_back([&] { c1.push_back(cThreads(1, kItems * 2)); });
      sides.emplace_back([&] { c2.push_back(cThreads(2, kItems)); });
    }
    for (int r = 0; r < rounds; ++r) {
      // The order of the sides turns every round.
      for (std::size_t i = 0; i < sides.size(); ++i) sides[(i + r) % sides.size()]();
    }
  }

  // 2: 1000 decryptions through the pipe against 1000 processes, in chunks taken in turn.
  double pipeTotal = 0, cliTotal = 0, startAndUnlock = 0;
  std::vector<double> credentialPipe, credentialCli;
  if (run[2]) {
    constexpr std::size_t kChunks = 10, kChunk = 100, kCredentialChunk = 20;
    std::vector<std::string> cliArgs{"-mode", "decrypt", "-uPass", in.password, "-uSalt",
                                     in.uSalt, "-uPri", in.uPri, "-uPub", in.uPub, "-umPri",
                                     in.umPri, "-mPub", in.mPub, "-data", in.ciphertext};
    const std::string plainLine(in.plaintext.begin(), in.plaintext.end());
    const auto processes = [&](std::size_t count) {
      const double t0 = now();
      for (std::size_t i = 0; i < count; ++i) {
        if (kestrove::testing::runKestrove(cliArgs).out != plainLine + "\n") {
          die("kestrove failed");
        }
      }
      return now() - t0;
    };
    const double s0 = now();
    Session thousand(1);
    startAndUnlock = now() - s0;
    const std::string chunkLines =
        repeat(R"({"mode":"decrypt","handle":")" + thousand.handle + R"(","data":")" +
                   in.ciphertext + "\"}",
               kChunk);
    const std::string credentialLines =
        repeat("{\"mode\":\"decrypt\"," + in.credentialsJson() + ",\"data\":\"" +
                   in.ciphertext + "\"}",
               kCredentialChunk);
    pipeTotal = startAndUnlock;
    for (std::size_t c = 0; c < kChunks; ++c) {
      if (c % 2 == 0) {
        pipeTotal += thousand.round(chunkLines, kChunk, want);
        cliTotal += processes(kChunk);
      } else {
        cliTotal += processes(kChunk);
        pipeTotal += thousand.round(chunkLines, kChunk, want);
      }
      credentialPipe.push_back(thousand.round(credentialLines, kCredentialChunk, want) /
                               kCredentialChunk);
      credentialCli.push_back(processes(kCredentialChunk) / kCredentialChunk);
    }
    const double e0 = now();
    if (thousand.process.finish().status != 0) die("kestrove-batch failed");
    pipeTotal += now() - e0;
  }

  // 4: a rewrap against a decrypt and an encrypt, per item, over the pipe and in this process.
  std::vector<double> pipeRewrap, pipeTwoSteps, cRewrap, cTwoSteps;
  if (run[4]) {
    const Store items = makeStore(masterPublic, kItems);
    const std::string newMPub = kestrove::base64Encode(newMasterPublic);
    Session rewrapper(1);
    const std::string rewraps = rewrapLines(rewrapper.handle, newMPub, items);
    std::string decrypts;
    for (const std::string& item : items.ciphertextsB64) {
      decrypts += R"({"mode":"decrypt","handle":")" + rewrapper.handle + R"(","data":")" + item +
                  "\"}\n";
    }
    const std::string encryptHead = R"({"mode":"encrypt","mPub":")" + newMPub +
                                    R"(","dataB64":")";
    // What each side made of the first item, checked at the end.
    std::string pipeRewrapFirst, pipeTwoStepsFirst;
    Bytes cRewrapFirst, cTwoStepsFirst;
    const auto takeCiphertext = [](std::string* first) {
      return [first](std::size_t i, std::string& response) {
        if (!response.starts_with(kDataHead)) die("response: " + response);
        if (i == 0) *first = member(response, "data");
      };
    };
    const auto pipeTwoStepRound = [&] {
      std::string encrypts;
      encrypts.reserve(kItems * (encryptHead.size() + 512));
      const double t0 = now();
      (void)rewrapper.round(decrypts, kItems, [&](std::size_t, std::string& response) {
        encrypts += encryptHead;
        encrypts += member(response, "dataB64");
        encrypts += "\"}\n";
        wipe(response);
      });
      (void)rewrapper.round(encrypts, kItems, takeCiphertext(&pipeTwoStepsFirst));
      const double t = now() - t0;
      wipe(encrypts);
      return t;
    };
    const auto cRewrapRound = [&] {
      const double t0 = now();
      for (std::size_t i = 0; i < kItems; ++i) {
        const Bytes& item = items.ciphertexts[i];
        kestrove_buffer out{};
        if (kestrove_unlocked_rewrap(cHandle, newMasterPublic.data(), newMasterPublic.size(),
                                     item.data(), item.size(), &out, &error) != KESTROVE_OK) {
          die(std::string("kestrove_unlocked_rewrap: ") + error.message);
        }
        if (i == 0) cRewrapFirst.assign(out.data, out.data + out.size);
        kestrove_free(&out);
      }
      return now() - t0;
    };
    const auto cTwoStepRound = [&] {
      const double t0 = now();
      for (std::size_t i = 0; i < kItems; ++i) {
        const Bytes& item = items.ciphertexts[i];
        kestrove_buffer plain{}, out{};
        if (kestrove_unlocked_decrypt(cHandle, item.data(), item.size(), &plain, &error) !=
            KESTROVE_OK) {
          die(std::string("kestrove_unlocked_decrypt: ") + error.message);
        }
        if (kestrove_encrypt(newMasterPublic.data(), newMasterPublic.size(), plain.data,
                             plain.size, &out, &error) != KESTROVE_OK) {
          die(std::string("kestrove_encrypt: ") + error.message);
        }
        if (i == 0) cTwoStepsFirst.assign(out.data, out.data + out.size);
        kestrove_free(&plain);
        kestrove_free(&out);
      }
      return now() - t0;
    };
    const std::vector<std::function<void()>> sides{
        [&] {
          pipeRewrap.push_back(rewrapper.round(rewraps, kItems, takeCiphertext(&pipeRewrapFirst)) /
                               kItems);
        },
        [&] { pipeTwoSteps.push_back(pipeTwoStepRound() / kItems); },
        [&] { cRewrap.push_back(cRewrapRound() / kItems); },
        [&] { cTwoSteps.push_back(cTwoStepRound() / kItems); },
    };
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t i = 0; i < sides.size(); ++i) sides[(i + r) % sides.size()]();
    }
    if (!opensTo(unbase64(pipeRewrapFirst), items.records[0]) ||
        !opensTo(unbase64(pipeTwoStepsFirst), items.records[0]) ||
        !opensTo(cRewrapFirst, items.records[0]) || !opensTo(cTwoStepsFirst, items.records[0])) {
      die("an item rewrapped or re-encrypted does not open to its record under the new key");
    }
  }
  const std::string load1 = loadAverage();

  if (run[1] || run[2] || run[3] || run[4]) {
    const std::string roundsText = run[1] || run[3] || run[4]
                                       ? std::to_string(rounds) + " rounds of " +
                                             std::to_string(kItems) +
                                             " pipelined requests a side; "
                                       : std::string();
    std::printf("kestrove-batch: %sload average %s before, %s after; %u CPUs\n\n",
                roundsText.c_str(), load0.c_str(), load1.c_str(),
                std::thread::hardware_concurrency());
    std::printf("| comparison | kestrove-batch | other side | ratio of means | target |\n"
                "|---|---|---|---|---|\n");
  }
  if (run[1]) {
    row("handle decryption per item, pipe (-j 1) / C kestrove_unlocked_decrypt", pipe, capi,
        "<= 1.15", ratioOfMeans(pipe, capi).value <= 1.15);
    row("handle decryption per item, pipe (-j 1) / C++ UnlockedMaster::Decrypt", pipe, cppSide,
        "<= 1.15", ratioOfMeans(pipe, cppSide).value <= 1.15);
  }
  if (run[3]) {
    row("100 handle decryptions, -j 1 time / -j 2 time (throughput of -j 2 / -j 1)", j1, j2,
        ">= 1.7", ratioOfMeans(j1, j2).value >= 1.7);
    row("control: 100 decryptions by the C interface, one thread's time / two threads' time",
        c1, c2, "", true);
  }
  if (run[2]) {
    row("decryption with credentials per item, pipe / one `kestrove -mode decrypt` process",
        credentialPipe, credentialCli, "", true);
  }
  if (run[4]) {
    row("rewrap per item, pipe (-j 1) / decrypt request then encrypt request, pipe (-j 1)",
        pipeRewrap, pipeTwoSteps, "<= 1.1", ratioOfMeans(pipeRewrap, pipeTwoSteps).value <= 1.1);
    row("control: C kestrove_unlocked_rewrap / kestrove_unlocked_decrypt + kestrove_encrypt, "
        "per item",
        cRewrap, cTwoSteps, "", true);
  }
  if (run[2]) {
    std::printf("\n1000 decryptions: kestrove-batch %s (start and unlock %s, then 1000 through "
                "the handle), 1000 `kestrove -mode decrypt` processes %s: ratio %.4f\n",
                formatTime(pipeTotal).c_str(), formatTime(startAndUnlock).c_str(),
                formatTime(cliTotal).c_str(), pipeTotal / cliTotal);
  }
  if (run[1] || run[3] || run[4]) {
    std::string medians = "Medians";
    if (run[1]) {
      medians += " per item: pipe " + formatTime(median(pipe)) + ", C " +
                 formatTime(median(capi)) + ", C++ " + formatTime(median(cppSide)) + ";";
    }
    if (run[3]) {
      medians += " -j 1 " + formatTime(median(j1)) + ", -j 2 " + formatTime(median(j2)) +
                 " per 100;";
    }
    if (run[4]) {
      medians += " per item: rewrap pipe " + formatTime(median(pipeRewrap)) +
                 ", decrypt then encrypt pipe " + formatTime(median(pipeTwoSteps)) +
                 ", C rewrap " + formatTime(median(cRewrap)) + ", C decrypt + encrypt " +
                 formatTime(median(cTwoSteps)) + ";";
    }
    medians.back() = '\n';
    std::fputs(medians.c_str(), stdout);
  }
  std::fflush(stdout);

  // 5: rotating a store, -j 2 against -j 1.
  if (run[5]) {
    const std::string loadBefore = loadAverage();
    const Store store = makeStore(masterPublic, options.storeItems);
    const std::size_t n = store.size();
    Session single(1), pair(2);
    std::vector<double> oneWorker, twoWorkers, rotateOne, rotateTwo, cppOne, cppTwo;
    // One rotation: the rotate request, then every item's rewrap to its mPub, pipelined; the
    // wall time of both. Then, off the clock, the new key must open the first and last items
    // to their records, and is released.
    // And how many cores each process kept busy while it rewrapped: the CPU time of all its
    // threads over the wall time. Near 2 at -j 2, it shows the pipe and the reader kept both
    // workers fed, whatever the machine let the ratio come to.
    double cpuOne = 0, cpuTwo = 0, wallOne = 0, wallTwo = 0;
    const auto rotation = [&](Session& s, std::vector<double>& rotateTimes, double& cpu,
                              double& wall) {
      const std::string rotateLine =
          R"({"mode":"rotate","handle":")" + s.handle + R"(","uPub":")" + in.uPub + "\"}";
      const double t0 = now();
      const std::string rotated = s.ask(rotateLine);
      const double rotateTime = now() - t0;
      rotateTimes.push_back(rotateTime);
      const std::string lines = rewrapLines(s.handle, member(rotated, "mPub"), store);
      std::string first, last;
      const double cpu0 = cpuSeconds(s.process.pid());
      const double rewrapTime = s.round(lines, n, [&](std::size_t i, std::string& response) {
        if (!response.starts_with(kDataHead)) die("rewrap: " + response);
        if (i == 0) first = member(response, "data");
        if (i == n - 1) last = member(response, "data");
      });
      cpu += cpuSeconds(s.process.pid()) - cpu0;
      wall += rewrapTime;
      const std::string rotatedHandle(member(rotated, "handle"));
      const std::array<std::pair<std::size_t, const std::string*>, 2> ends{
          {{0, &first}, {n - 1, &last}}};
      for (const auto& [item, rewrapped] : ends) {
        std::string answer = s.ask(R"({"mode":"decrypt","handle":")" + rotatedHandle +
                                   R"(","data":")" + *rewrapped + "\"}");
        std::string record = kestrove::base64Encode(store.records[item]);
        if (!same(member(answer, "dataB64"), record)) {
          die("rewrapped item " + std::to_string(item) + " does not open to its record");
        }
        wipe(answer);
        wipe(record);
      }
      if (s.ask(R"({"mode":"release","handle":")" + rotatedHandle + "\"}") !=
          R"({"released":true})") {
        die("cannot release the rotated key");
      }
      return rotateTime + rewrapTime;
    };
    // The control: what a second thread gains UnlockedMaster::Rewrap on this machine now (the
    // C++ handle rather than the C one, whose buffers would add to the C interface's count).
    const std::size_t controlEach = std::max<std::size_t>(1, std::min<std::size_t>(100, n / 2));
    const auto cppRotation = [&](unsigned threads) {
      return onThreads(threads, controlEach * 2 / threads, [&](unsigned t, std::size_t count) {
        for (std::size_t i = t * count; i < (t + 1) * count; ++i) {
          if (!cpp->Rewrap(newMasterPublic, store.ciphertexts[i % n])) {
            die("UnlockedMaster::Rewrap failed");
          }
        }
      });
    };
    for (int r = 0; r < options.rotationRounds; ++r) {
      // Which goes first alternates: a machine growing busier or quieter favours neither.
      if (r % 2 == 0) {
        cppOne.push_back(cppRotation(1));
        cppTwo.push_back(cppRotation(2));
        oneWorker.push_back(rotation(single, rotateOne, cpuOne, wallOne));
        twoWorkers.push_back(rotation(pair, rotateTwo, cpuTwo, wallTwo));
      } else {
        cppTwo.push_back(cppRotation(2));
        cppOne.push_back(cppRotation(1));
        twoWorkers.push_back(rotation(pair, rotateTwo, cpuTwo, wallTwo));
        oneWorker.push_back(rotation(single, rotateOne, cpuOne, wallOne));
      }
      std::fprintf(stderr, "rotation round %d of %d: -j 1 %s, -j 2 %s\n", r + 1,
                   options.rotationRounds, formatTime(oneWorker.back()).c_str(),
                   formatTime(twoWorkers.back()).c_str());
    }
    const std::string loadAfter = loadAverage();
    const auto perSecond = [n](const std::vector<double>& times) {
      return static_cast<double>(n) / mean(times);
    };
    std::printf("\nRotating a store of %zu items (one rotate request, then %zu rewraps to its "
                "mPub, pipelined), %d round%s, -j 1 and -j 2 alternated; load average %s "
                "before, %s after; %u CPUs\n\n",
                n, n, options.rotationRounds, options.rotationRounds == 1 ? "" : "s",
                loadBefore.c_str(), loadAfter.c_str(),
                std::thread::hardware_concurrency());
    std::printf("| comparison | one | two | ratio of means | target |\n|---|---|---|---|---|\n");
    row("rotation of the store, -j 1 time / -j 2 time (items per second of -j 2 / -j 1)",
        oneWorker, twoWorkers, ">= 1.7", ratioOfMeans(oneWorker, twoWorkers).value >= 1.7);
    row("control: " + std::to_string(controlEach * 2) +
            " UnlockedMaster::Rewrap calls, one thread's time / two threads' time",
        cppOne, cppTwo, "", true);
    std::printf("\nItems per second: -j 1 %.0f, -j 2 %.0f; the rotate request alone: median %s "
                "at -j 1, %s at -j 2; median round %s at -j 1, %s at -j 2\n",
                perSecond(oneWorker), perSecond(twoWorkers), formatTime(median(rotateOne)).c_str(),
                formatTime(median(rotateTwo)).c_str(), formatTime(median(oneWorker)).c_str(),
                formatTime(median(twoWorkers)).c_str());
    std::printf("Cores kept busy by kestrove-batch while it rewrapped (its CPU time over the "
                "wall time): -j 1 %.2f, -j 2 %.2f\n",
                cpuOne / wallOne, cpuTwo / wallTwo);
  }
  kestrove_unlocked_free(newHandle);
  kestrove_unlocked_free(cHandle);
  return 0;
}
