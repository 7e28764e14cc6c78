// SPDX-License-Identifier: Apache-2.0
// What every benchmark program here shares: calls timed one by one or in pairs on this
// thread's CPU clock, and the statistics of their repetitions.
#pragma once

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace kestrove::bench {

// A call returns whether its result was right; a MakeCall prepares one outside the clock.
using Call = std::function<bool()>;
using MakeCall = std::function<Call()>;

inline void Timed(benchmark::State& state, const MakeCall& make) {
  const Call call = make();
  for (auto _ : state) {
    if (!call()) {
      state.SkipWithError("call failed");
      break;
    }
  }
}

inline double threadSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The cost of one threadSeconds() call, which every interval timed below contains once.
inline double clockCost() {
  static const double cost = [] {
    constexpr int kReads = 20000;
    const double start = threadSeconds();
    for (int i = 0; i < kReads; ++i) benchmark::DoNotOptimize(threadSeconds());
    return (threadSeconds() - start) / kReads;
  }();
  return cost;
}

// An operation and its floor (the sum of `floors`) in alternation, one call of each per
// iteration, their order swapped every iteration, each timed on this thread's CPU clock. The
// two sides' seconds per iteration are reported per repetition as the counters "op_s" and
// "floor_s": a shared machine's drift then hits both sides of the ratio within milliseconds of
// each other, not seconds apart.
inline void Paired(benchmark::State& state, const MakeCall& makeOp,
                   const std::vector<MakeCall>& makeFloors) {
  const Call op = makeOp();
  std::vector<Call> floors;
  for (const auto& make : makeFloors) floors.push_back(make());
  const double overhead = clockCost();
  double opSeconds = 0, floorSeconds = 0;
  bool opFirst = true;
  const auto timeOp = [&] {
    const double t0 = threadSeconds();
    const bool ok = op();
    opSeconds += threadSeconds() - t0 - overhead;
    return ok;
  };
  const auto timeFloors = [&] {
    bool ok = true;
    for (const Call& f : floors) {
      const double t0 = threadSeconds();
      ok = f() && ok;
      floorSeconds += threadSeconds() - t0 - overhead;
    }
    return ok;
  };
  for (auto _ : state) {
    const bool ok = opFirst ? timeOp() && timeFloors() : timeFloors() && timeOp();
    opFirst = !opFirst;
    if (!ok) {
      state.SkipWithError("call failed");
      break;
    }
  }
  const auto iterations = static_cast<double>(state.iterations());
  if (iterations > 0) {
    state.counters["op_s"] = opSeconds / iterations;
    state.counters["floor_s"] = floorSeconds / iterations;
  }
}

inline double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The ratio of the means of paired samples, and its standard error to first order (the spread
// of op - R * floor); separate benchmarks pair their samples by repetition number.
struct Ratio {
  double value, sem;
};
inline Ratio ratioOfMeans(const std::vector<double>& op, const std::vector<double>& floor) {
  const std::size_t n = std::min(op.size(), floor.size());
  const double r = mean(op) / mean(floor);
  if (n < 2) return {r, 0};
  double ss = 0;
  for (std::size_t i = 0; i < n; ++i) ss += std::pow(op[i] - r * floor[i], 2);
  return {r, std::sqrt(ss / static_cast<double>(n - 1) / static_cast<double>(n)) / mean(floor)};
}

// Every repetition's time as a reporter sees the runs: per benchmark, a single side's CPU
// seconds per iteration, or a paired benchmark's two counters (`first` and `second`, the names
// its pairing function gives them), and the first error each benchmark reported.
class Repetitions {
 public:
  Repetitions(std::string firstName, std::string secondName)
      : firstName_(std::move(firstName)), secondName_(std::move(secondName)) {}

  void add(const std::vector<benchmark::BenchmarkReporter::Run>& runs) {
    for (const auto& run : runs) {
      if (run.run_type != benchmark::BenchmarkReporter::Run::RT_Iteration) continue;
      const std::string name = run.run_name.function_name;
      if (run.error_occurred) {
        errors.emplace(name, run.error_message);
        continue;
      }
      if (run.iterations == 0) continue;
      const auto a = run.counters.find(firstName_);
      const auto b = run.counters.find(secondName_);
      if (a != run.counters.end() && b != run.counters.end()) {
        first[name].push_back(a->second.value);
        second[name].push_back(b->second.value);
      } else {
        seconds[name].push_back(run.cpu_accumulated_time / static_cast<double>(run.iterations));
      }
    }
  }

  std::map<std::string, std::vector<double>> seconds, first, second;
  std::map<std::string, std::string> errors;

 private:
  std::string firstName_, secondName_;
};

inline std::string formatTime(double s) {
  char buf[32];
  if (s >= 1) {
    std::snprintf(buf, sizeof buf, "%.3f s", s);
  } else if (s >= 1e-3) {
    std::snprintf(buf, sizeof buf, "%.2f ms", s * 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f us", s * 1e6);
  }
  return buf;
}

}  // namespace kestrove::bench
