// Starting a child (/bin/true) and waiting for it, while this process holds
// 0, 256 MiB or 1 GiB of written memory and another thread keeps writing
// to it: ChildProcess::Start against a plain fork and exec of the same
// program (what the daemon did before). Wall time per child, and the page
// faults the writer took per child: a fork write-protects every page of the
// parent, and each write after it faults (with a flush of the other cores'
// address caches), a cost the daemon's other threads pay.
//
//   build/release/bench/base/bench_base
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/child_process.h"

namespace {

using namespace brisol;

// `mib` of memory, written in full, and a thread writing one byte per page
// of it over and over until the end.
class BusyHeap {
 public:
  explicit BusyHeap(size_t mib) : size_(mib << 20) {
    if (size_ == 0) return;
    mem_ = static_cast<char*>(::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ::madvise(mem_, size_, MADV_NOHUGEPAGE);
    std::memset(mem_, 1, size_);
    writer_ = std::thread([this] {
      rusage start{};
      ::getrusage(RUSAGE_THREAD, &start);
      for (char v = 0; !stop_; ++v) {
        for (size_t at = 0; at < size_ && !stop_; at += 4096) mem_[at] = v;
      }
      rusage end{};
      ::getrusage(RUSAGE_THREAD, &end);
      faults_ = end.ru_minflt - start.ru_minflt;
    });
  }
  // The writer's page faults.
  long Stop() {
    stop_ = true;
    if (writer_.joinable()) writer_.join();
    if (mem_ != nullptr) ::munmap(mem_, size_);
    mem_ = nullptr;
    return faults_;
  }
  ~BusyHeap() { Stop(); }

 private:
  size_t size_;
  char* mem_ = nullptr;
  std::atomic<bool> stop_{false};
  long faults_ = 0;
  std::thread writer_;
};

void BM_StartChild(benchmark::State& state) {
  BusyHeap heap(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto child = ChildProcess::Start(Ctx::Background(), {.path = "/bin/true"});
    if (!child || !(*child)->Wait().Success()) state.SkipWithError("the child failed");
  }
  state.counters["writer_faults_per_child"] =
      static_cast<double>(heap.Stop()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StartChild)->Arg(0)->Arg(256)->Arg(1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ForkExec(benchmark::State& state) {
  BusyHeap heap(static_cast<size_t>(state.range(0)));
  char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (auto _ : state) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execv("/bin/true", argv);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the child failed");
  }
  state.counters["writer_faults_per_child"] =
      static_cast<double>(heap.Stop()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ForkExec)->Arg(0)->Arg(256)->Arg(1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
