/*
 * Keeps one process-wide map from hub channel id to camera name and builds log labels from it.
 * SetStreamNames merges into the map under the writer lock; StreamName looks up under the reader
 * lock, so lines from several threads don't block each other.
 */
#include "logger/stream_names.h"

#include "base/gotext.h"
#include "base/thread_annotations.h"

namespace brisol::logger {
namespace {

struct Names {
  SharedMutex mu;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> by_hub_channel GUARDED_BY(mu);
};

Names& Registry() {
  static Names* names = new Names();  // never destroyed: lines are written until the process ends
  return *names;
}

}  // namespace

void SetStreamNames(const std::map<std::string, std::string>& names_by_hub_channel) {
  Names& names = Registry();
  WriterLock lock(names.mu);
  for (const auto& [id, name] : names_by_hub_channel) {
    if (name.empty()) {
      names.by_hub_channel.erase(id);
    } else {
      names.by_hub_channel.insert_or_assign(id, name);
    }
  }
}

std::string StreamName(std::string_view path) {
  // Without a slash find gives npos and substr keeps the whole text, so "a/b" and "a" both look up
  // "a".
  const std::string_view hub_channel = path.substr(0, path.find('/'));
  Names& names = Registry();
  ReaderLock lock(names.mu);
  auto it = names.by_hub_channel.find(hub_channel);
  // The name is copied out while the lock is held, so a later rename can't touch the result.
  return it == names.by_hub_channel.end() ? std::string() : it->second;
}

std::string Labelled(std::string_view what, std::string_view name) {
  if (name.empty()) return std::string(what);
  return fmt::format("{} ({})", what, GoQuote(name));
}

std::string StreamLabelText(std::string_view path) { return Labelled(path, StreamName(path)); }

}  // namespace brisol::logger
