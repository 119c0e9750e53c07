// Recycles the unit records of one format. Units are made by the format's
// writing task and released by whichever reader lets go last, on another
// thread; allocating them afresh would make every packet pay for a
// cross-thread free and a cold allocation. A released record, with the
// room its shared-pointer control block took, goes back to a lock-free list
// that only the writing task takes from, keeping its packet list's
// capacity.
// Not for use outside this package.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "lib/rtp/packet.h"
#include "streaming/unit/unit.h"

namespace brisol::formatprocessor::internal {

// Nodes that any thread gives back and one thread takes. `Node` has a
// `Node* next`.
// Thread: Give from any thread; Take, Peek and Drain on the one taking thread.
template <typename Node>
class FreeList {
 public:
  FreeList() = default;
  FreeList(const FreeList&) = delete;
  FreeList& operator=(const FreeList&) = delete;

  // A given-back node, or null. The taking thread only.
  Node* Take() {
    if (local_ == nullptr) local_ = returned_.exchange(nullptr, std::memory_order_acquire);
    Node* n = local_;
    if (n != nullptr) local_ = n->next;
    return n;
  }
  // The node Take() gives next, if it is at hand; the taking thread only.
  Node* Peek() const { return local_; }
  // Any thread.
  void Give(Node* n) {
    n->next = returned_.load(std::memory_order_relaxed);
    while (!returned_.compare_exchange_weak(n->next, n, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }
  // Hands every node not taken to `f`, once nobody gives or takes any more.
  template <typename F>
  void Drain(F&& f) {
    Node* lists[2] = {local_, returned_.exchange(nullptr, std::memory_order_acquire)};
    local_ = nullptr;
    for (Node* n : lists) {
      while (n != nullptr) {
        Node* next = n->next;
        f(n);
        n = next;
      }
    }
  }

 private:
  std::atomic<Node*> returned_{nullptr};
  Node* local_ = nullptr;
};

// Thread: Get and Release on the writing task; units come back from any thread.
template <typename U>
class UnitPool {
 public:
  UnitPool(const UnitPool&) = delete;
  UnitPool& operator=(const UnitPool&) = delete;

  // The pool lives until its owner has released it and every unit it made
  // is gone.
  static UnitPool* Create() { return new UnitPool(); }
  // The owner (the writing task) lets go.
  void Release() {
    if (balance_.fetch_sub(issued_, std::memory_order_acq_rel) == issued_) delete this;
  }

  // A cleared unit record. The writing task only.
  std::shared_ptr<U> Get() {
    issued_++;
    Slot* slot = slots_.Take();
    if (slot == nullptr) slot = new Slot();
    // The next record is most likely on another core's cache: start
    // fetching it now rather than when it is needed.
    if (Slot* next = slots_.Peek()) __builtin_prefetch(next, 1);
    return std::shared_ptr<U>(&slot->unit, Clear{}, ControlAllocator<U>(this, slot));
  }

 private:
  // A record and the room for its control block, which the shared pointer
  // places there; the slot is given back with the control block.
  static constexpr size_t kControlSize = 64;
  struct Slot {
    U unit;
    Slot* next = nullptr;
    alignas(std::max_align_t) unsigned char control[kControlSize];
  };

  UnitPool() = default;
  ~UnitPool() {
    slots_.Drain([](Slot* s) { delete s; });
  }

  // A unit's control block came back, so the whole slot did. Until the
  // owner lets go the balance counts returns and stays at 0 or above;
  // afterwards it is returns less issues, and the last return brings it to
  // 0.
  void Returned(Slot* slot) {
    slots_.Give(slot);
    if (balance_.fetch_add(1, std::memory_order_acq_rel) == -1) delete this;
  }

  // Runs when the last holder lets go: clears the record (dropping its
  // packets and payload) and keeps its packet list's capacity.
  struct Clear {
    void operator()(U* u) const {
      auto packets = std::move(u->RTPPackets);
      packets.clear();
      *u = U();
      u->RTPPackets = std::move(packets);
    }
  };

  template <typename T>
  struct ControlAllocator {
    using value_type = T;
    UnitPool* pool;
    Slot* slot;
    ControlAllocator(UnitPool* p, Slot* s) : pool(p), slot(s) {}
    // Implicit: containers convert an allocator to the one of another type.
    template <typename V>
    ControlAllocator(const ControlAllocator<V>& other) : pool(other.pool), slot(other.slot) {}
    T* allocate(size_t n) {
      static_assert(sizeof(T) <= kControlSize && alignof(T) <= alignof(std::max_align_t));
      if (n != 1) throw std::bad_alloc();
      return reinterpret_cast<T*>(slot->control);
    }
    void deallocate(T*, size_t) { pool->Returned(slot); }
    template <typename V>
    bool operator==(const ControlAllocator<V>& other) const {
      return slot == other.slot;
    }
  };

  int64_t issued_ = 0;  // the writing task only
  std::atomic<int64_t> balance_{0};
  FreeList<Slot> slots_;
};

// A processor's handle on its pool.
// Thread: its processor's writing task; the units it hands out go back from any thread.
template <typename U>
class Units {
 public:
  Units() : pool_(UnitPool<U>::Create()) {}
  ~Units() { pool_->Release(); }
  Units(const Units&) = delete;
  Units& operator=(const Units&) = delete;

  // A unit of one packet; the writing task only.
  std::shared_ptr<U> New(const rtp::PacketPtr& pkt, unit::NTPTime ntp, int64_t pts) {
    auto u = pool_->Get();
    u->RTPPackets.push_back(pkt);
    u->NTP = ntp;
    u->PTS = pts;
    return u;
  }

 private:
  UnitPool<U>* pool_;
};

}  // namespace brisol::formatprocessor::internal
