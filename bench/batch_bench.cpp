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
//
// Times are wall-clock (the pipe's side runs in another process, on other threads). The load
// average before and after is printed with the figures: other work on the machine shows in
// them, in the -j 2 figure most.
//
// Usage: kestrove_batch_bench [rounds, default 20]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base64url.hpp"
#include "batch_process.hpp"
#include "bench_common.hpp"
#include "fixture_reader.hpp"
#include "kestrove.h"
#include "keys.hpp"
#include "run_binary.hpp"
#include "unlock.hpp"

namespace {

using kestrove::Bytes;
using kestrove::bench::formatTime;
using kestrove::bench::mean;
using kestrove::bench::median;
using kestrove::bench::Ratio;
using kestrove::bench::ratioOfMeans;
using kestrove::testing::BatchProcess;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kestrove_batch_bench: %s\n", what.c_str());
  std::exit(1);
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

Bytes unbase64(const std::string& text) {
  auto bytes = kestrove::base64DecodeOne(text);
  if (!bytes) die("fixture: " + bytes.error().message);
  return *bytes;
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

// A kestrove-batch process with the fixture user unlocked.
struct Session {
  explicit Session(unsigned workers) : process({"-j", std::to_string(workers)}) {
    if (!process.started()) die("cannot start kestrove-batch");
    process.send("{\"mode\":\"unlock\"," + inputs().credentialsJson() + "}\n");
    const std::string response = process.readLine();
    const auto at = response.find("\"handle\":\"");
    if (at == std::string::npos) die("unlock: " + response);
    handle = response.substr(at + 10, 32);
  }
  // Sends the lines (from another thread, so that neither pipe can fill up and stall) and
  // reads as many responses; the wall time of the round. Every response must hold `want`.
  double round(const std::string& lines, std::size_t count, const std::string& want) {
    const double t0 = now();
    std::thread writer([this, &lines] { process.send(lines); });
    for (std::size_t i = 0; i < count; ++i) {
      const std::string response = process.readLine();
      if (response.find(want) == std::string::npos) die("response: " + response);
    }
    const double t = now() - t0;
    writer.join();
    return t;
  }
  BatchProcess process;
  std::string handle;
};

std::string repeat(const std::string& line, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += line + "\n";
  return out;
}

void row(const char* what, const std::vector<double>& a, const std::vector<double>& b,
         const char* target, bool holds) {
  const Ratio r = ratioOfMeans(a, b);
  std::printf("| %s | %s | %s | %.3f ± %.3f | %s%s |\n", what, formatTime(mean(a)).c_str(),
              formatTime(mean(b)).c_str(), r.value, r.sem, target,
              *target == '\0' ? "" : (holds ? " holds" : " MISSED"));
}

}  // namespace

int main(int argc, char** argv) {
  kestrove::InitCrypto();
  const int rounds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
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
  const auto cDecrypts = [&](std::size_t count) {
    const double t0 = now();
    for (std::size_t i = 0; i < count; ++i) {
      kestrove_buffer out{};
      if (kestrove_unlocked_decrypt(cHandle, ciphertext.data(), ciphertext.size(), &out,
                                    &error) != KESTROVE_OK ||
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

  // 1 and 3: per item, and -j 2 against -j 1.
  constexpr std::size_t kItems = 50;
  Session one(1), two(2);
  const std::string handleLines =
      repeat(R"({"mode":"decrypt","handle":")" + one.handle + R"(","data":")" + in.ciphertext +
                 "\"}",
             kItems);
  const std::string handleLinesTwo =
      repeat(R"({"mode":"decrypt","handle":")" + two.handle + R"(","data":")" + in.ciphertext +
                 "\"}",
             kItems * 2);
  // The machine's own capacity for two at once, as a control: the C interface's decryptions on
  // one thread against the same number split over two.
  const auto cThreads = [&](unsigned threads, std::size_t each) {
    const double t0 = now();
    std::vector<std::thread> running;
    for (unsigned t = 0; t < threads; ++t) running.emplace_back([&] { (void)cDecrypts(each); });
    for (std::thread& t : running) t.join();
    return now() - t0;
  };
  std::vector<double> pipe, capi, cppSide, j1, j2, c1, c2;
  for (int r = 0; r < rounds; ++r) {
    // The order of the sides turns every round.
    const std::vector<std::function<void()>> sides{
        [&] { pipe.push_back(one.round(handleLines, kItems, want) / kItems); },
        [&] { capi.push_back(cDecrypts(kItems) / kItems); },
        [&] { cppSide.push_back(cppDecrypts(kItems) / kItems); },
        [&] { j1.push_back(one.round(handleLines + handleLines, kItems * 2, want)); },
        [&] { j2.push_back(two.round(handleLinesTwo, kItems * 2, want)); },
        [&] { c1.push_back(cThreads(1, kItems * 2)); },
        [&] { c2.push_back(cThreads(2, kItems)); },
    };
    for (std::size_t i = 0; i < sides.size(); ++i) sides[(i + r) % sides.size()]();
  }

  // 2: 1000 decryptions through the pipe against 1000 processes, in chunks taken in turn.
  constexpr std::size_t kChunks = 10, kChunk = 100, kCredentialChunk = 20;
  std::vector<std::string> cliArgs{"-mode", "decrypt", "-uPass", in.password, "-uSalt", in.uSalt,
                                   "-uPri", in.uPri, "-uPub", in.uPub, "-umPri", in.umPri,
                                   "-mPub", in.mPub, "-data", in.ciphertext};
  const std::string plainLine(in.plaintext.begin(), in.plaintext.end());
  const auto processes = [&](std::size_t count) {
    const double t0 = now();
    for (std::size_t i = 0; i < count; ++i) {
      if (kestrove::testing::runKestrove(cliArgs).out != plainLine + "\n") die("kestrove failed");
    }
    return now() - t0;
  };
  const double s0 = now();
  Session thousand(1);
  const double startAndUnlock = now() - s0;
  const std::string chunkLines =
      repeat(R"({"mode":"decrypt","handle":")" + thousand.handle + R"(","data":")" +
                 in.ciphertext + "\"}",
             kChunk);
  const std::string credentialLines =
      repeat("{\"mode\":\"decrypt\"," + in.credentialsJson() + ",\"data\":\"" + in.ciphertext +
                 "\"}",
             kCredentialChunk);
  double pipeTotal = startAndUnlock, cliTotal = 0;
  std::vector<double> credentialPipe, credentialCli;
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
  kestrove_unlocked_free(cHandle);
  const std::string load1 = loadAverage();

  std::printf("kestrove-batch: %d rounds of %zu pipelined handle decryptions a side; load "
              "average %s before, %s after; %u CPUs\n\n",
              rounds, kItems, load0.c_str(), load1.c_str(), std::thread::hardware_concurrency());
  std::printf("| comparison | kestrove-batch | other side | ratio of means | target |\n"
              "|---|---|---|---|---|\n");
  row("handle decryption per item, pipe (-j 1) / C kestrove_unlocked_decrypt", pipe, capi,
      "<= 1.15", ratioOfMeans(pipe, capi).value <= 1.15);
  row("handle decryption per item, pipe (-j 1) / C++ UnlockedMaster::Decrypt", pipe, cppSide,
      "<= 1.15", ratioOfMeans(pipe, cppSide).value <= 1.15);
  row("100 handle decryptions, -j 1 time / -j 2 time (throughput of -j 2 / -j 1)", j1, j2,
      ">= 1.7", ratioOfMeans(j1, j2).value >= 1.7);
  row("control: 100 decryptions by the C interface, one thread's time / two threads' time", c1,
      c2, "", true);
  row("decryption with credentials per item, pipe / one `kestrove -mode decrypt` process",
      credentialPipe, credentialCli, "", true);
  std::printf("\n1000 decryptions: kestrove-batch %s (start and unlock %s, then 1000 through "
              "the handle), 1000 `kestrove -mode decrypt` processes %s: ratio %.4f\n",
              formatTime(pipeTotal).c_str(), formatTime(startAndUnlock).c_str(),
              formatTime(cliTotal).c_str(), pipeTotal / cliTotal);
  std::printf("Medians per item: pipe %s, C %s, C++ %s; -j 1 %s, -j 2 %s per 100\n",
              formatTime(median(pipe)).c_str(), formatTime(median(capi)).c_str(),
              formatTime(median(cppSide)).c_str(), formatTime(median(j1)).c_str(),
              formatTime(median(j2)).c_str());
  return 0;
}
