// The uniform-grey test of camera thumbnails on a 640x480 picture: the
// pixel test alone on decoded RGB, and the whole check of a JPEG file
// (decode included), as the thumbnail service runs it once per picture.
//
//   build/release/bench/services/bench_services --benchmark_filter=Gray
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "services/stills/jpeg_check.h"

namespace {

using namespace brisol;

// A 640x480 test pattern letterboxed like a 16:9 camera picture.
std::vector<uint8_t> Picture() {
  std::vector<uint8_t> rgb(640 * 480 * 3, 0);
  for (int y = 60; y < 420; ++y) {
    for (int x = 0; x < 640; ++x) {
      uint8_t* p = &rgb[(static_cast<size_t>(y) * 640 + x) * 3];
      p[0] = static_cast<uint8_t>(x * 255 / 639);
      p[1] = static_cast<uint8_t>(y * 255 / 479);
      p[2] = 128;
    }
  }
  return rgb;
}

void BM_GrayTestRGB640x480(benchmark::State& state) {
  const auto rgb = Picture();
  for (auto _ : state) benchmark::DoNotOptimize(services::IsGrayRGB(rgb.data(), 640, 480));
}
BENCHMARK(BM_GrayTestRGB640x480)->Unit(benchmark::kMicrosecond);

void BM_GrayTestJPEGFile640x480(benchmark::State& state) {
  const std::string dir = std::filesystem::temp_directory_path() / "brisol-gray-bench";
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/thumb.jpg";
  const std::string make =
      "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=640x360 -frames:v 1 -vf "
      "'pad=640:480:(ow-iw)/2:(oh-ih)/2' -q:v 2 '" +
      file + "'";
  if (std::system(make.c_str()) != 0) {
    state.SkipWithError("ffmpeg could not make the picture");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(services::IsGrayFrame(file));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_GrayTestJPEGFile640x480)->Unit(benchmark::kMicrosecond);

}  // namespace
