// Counts this thread's heap allocations while a test asks for it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "base/error.h"

// The replacement operators below pair malloc with free; an optimising
// compiler that sees only new and free warns of a mismatch that is not one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
thread_local bool t_counting = false;
thread_local int t_allocations = 0;
}  // namespace

namespace {
void* Allocate(std::size_t size) {
  if (t_counting) t_allocations++;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

// Every plain form is replaced, so that what one allocates another frees.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace brisol {
namespace {

int AllocationsOf(auto&& fn) {
  t_allocations = 0;
  t_counting = true;
  fn();
  t_counting = false;
  return t_allocations;
}

// A depacketiser returns this for every packet that does not end a unit.
inline constexpr ErrorKind kMorePackets{"need more packets"};

TEST(Error, MadeFromAKindAloneAllocatesNothing) {
  (void)Error(kMorePackets).Message();  // the kind's shared text, made once
  int matched = 0;
  int n = AllocationsOf([&] {
    for (int i = 0; i < 100; i++) {
      Result<int> r = Unexpected(kMorePackets);
      Result<int> copy = r;
      if (Is(copy.error(), kMorePackets) && copy.error().Message() == "need more packets") matched++;
    }
  });
  EXPECT_EQ(n, 0);
  EXPECT_EQ(matched, 100);
  // A message of its own still allocates, as it must.
  EXPECT_GT(AllocationsOf([] { (void)Errorf("need {} more packets", 17); }), 0);
}

}  // namespace
}  // namespace brisol
