// The cost of log calls: a debug call below the current level must cost no
// formatting, whatever its arguments; an enabled line costs one format and
// one write.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "logger/logger.h"

namespace {

using namespace brisol;

void InitAt(logger::Level level, bool file) {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/brisol-bench-XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  (void)logger::Initialize({.console = false, .file = file, .directory = dir, .level = level});
}

void BM_DebugBelowLevel_NoArgs(benchmark::State& state) {
  InitAt(logger::Level::kInfo, false);
  for (auto _ : state) logger::Debug("bench", "nothing to format");
}
BENCHMARK(BM_DebugBelowLevel_NoArgs);

void BM_DebugBelowLevel_HeavyArgs(benchmark::State& state) {
  InitAt(logger::Level::kInfo, false);
  std::string big(4096, 'x');
  std::vector<int> unused(100);
  for (auto _ : state) {
    logger::Debug("bench", "stream {} packet {} size {} payload {}", big, 12345, 3.25, big);
  }
}
BENCHMARK(BM_DebugBelowLevel_HeavyArgs);

void BM_InfoEnabledDiscarded(benchmark::State& state) {
  InitAt(logger::Level::kInfo, false);
  for (auto _ : state) logger::Info("bench", "stream {} packet {}", "a/b", 12345);
}
BENCHMARK(BM_InfoEnabledDiscarded);

void BM_InfoToFile(benchmark::State& state) {
  InitAt(logger::Level::kInfo, true);
  for (auto _ : state) logger::Info("bench", "stream {} packet {}", "a/b", 12345);
}
BENCHMARK(BM_InfoToFile);

}  // namespace

BENCHMARK_MAIN();
