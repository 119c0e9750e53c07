// FanOut: values of each key handed to every subscriber's bounded queue.
//
//   FanOut<FramePtr> subscribers;
//   subscribers.AddKey(path);
//   auto queue = subscribers.Subscribe(path, 50);
//   size_t dropped = subscribers.Send(path, frame);   // never waits
//
// A value is shared with every queue, not copied per subscriber; a full
// queue loses it for its own owner only. Not synchronised: the owner guards
// it with the lock that guards its keys.
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"

namespace brisol {

// Thread: its owner's, who holds the lock that guards it (the queues themselves are thread-safe).
template <typename T>
class FanOut {
 public:
  using Queue = Chan<T>;

  // A key with no subscribers yet; an existing key keeps its subscribers.
  void AddKey(const std::string& key) { queues_[key]; }

  // A new queue of `capacity` values (at least one) for `key`, made known
  // when it was not.
  std::shared_ptr<Queue> Subscribe(const std::string& key, size_t capacity) {
    auto queue = std::make_shared<Queue>(std::max<size_t>(capacity, 1));
    queues_[key].push_back(queue);
    return queue;
  }

  // Closes and forgets `queue`: "stream KEY does not exist" for an unknown
  // key, "subscription does not exist" for a queue it does not hold.
  Status Unsubscribe(const std::string& key, const std::shared_ptr<Queue>& queue) {
    auto it = queues_.find(key);
    if (it == queues_.end()) return Unexpected(Errorf("stream {} does not exist", key));
    auto pos = std::find(it->second.begin(), it->second.end(), queue);
    if (pos == it->second.end()) return Unexpected(Error("subscription does not exist"));
    (*pos)->Close();
    it->second.erase(pos);
    return Ok();
  }

  // Offers `value` to every queue of `key` without waiting; returns how many
  // were full (or closed).
  size_t Send(const std::string& key, const T& value) const {
    auto it = queues_.find(key);
    if (it == queues_.end()) return 0;
    size_t dropped = 0;
    for (const auto& q : it->second) dropped += q->TrySend(value) ? 0 : 1;
    return dropped;
  }

  // Closes the queues of `key` and forgets the key.
  void CloseKey(const std::string& key) {
    auto it = queues_.find(key);
    if (it == queues_.end()) return;
    for (auto& q : it->second) q->Close();
    queues_.erase(it);
  }

  // Closes every queue and forgets every key.
  void CloseAll() {
    for (auto& [key, queues] : queues_) {
      for (auto& q : queues) q->Close();
    }
    queues_.clear();
  }

 private:
  std::map<std::string, std::vector<std::shared_ptr<Queue>>> queues_;
};

}  // namespace brisol
