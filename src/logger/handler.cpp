/*
 * Formats log records as text or JSON lines and passes each to a shared writer. A factory creates
 * one Shared, and each handler derived through WithAttrs or WithGroup keeps pointing to it, so the
 * whole family writes under one mutex. Handlers do not change after construction: adding
 * attributes makes a new one. Of the attributes, only the tag reaches the output.
 */
#include "logger/handler.h"

#include "base/encoding.h"
#include "base/thread_annotations.h"

namespace brisol::logger {
namespace {

// The writer takes one line at a time.
struct Shared {
  // The mutex belongs to this object, not to the writer: two factory calls with the same writer
  // give two mutexes that do not exclude each other.
  explicit Shared(std::shared_ptr<LineWriter> writer) : out(std::move(writer)) {}
  Mutex mu;
  std::shared_ptr<LineWriter> out GUARDED_BY(mu);
};

// The handler's own tag beats the record's, and among several the last one added wins: a record
// tag "a" with extra tags "b" and "c" gives "c". Without a tag the result is empty. The view
// points into the arguments and must not outlive them.
std::string_view TagOf(const Record& record, const std::vector<Attr>& extra) {
  std::string_view tag;
  for (const auto& [k, v] : record.attrs) {
    if (k == "tag") {
      tag = v;
      break;
    }
  }
  for (const auto& [k, v] : extra) {
    if (k == "tag") tag = v;
  }
  return tag;
}

class TextHandler : public Handler {
 public:
  TextHandler(std::shared_ptr<Shared> shared, std::vector<Attr> extra)
      : shared_(std::move(shared)), extra_(std::move(extra)) {}

  void Handle(const Record& record) override {
    std::string line;
    line.reserve(40 + record.message.size());
    line += '[';
    line += FormatLocalMillis(record.time);
    line += "][";
    line += LevelName(record.level);
    line += "][";
    line += TagOf(record, extra_);
    line += "]: ";
    line += record.message;
    line += '\n';
    // Taken only once the line is complete, so formatting in one thread does not hold up the
    // others.
    MutexLock lock(shared_->mu);
    // A null writer drops the line, and a failed write is not reported to the code that logs.
    if (shared_->out) (void)shared_->out->Write(line);
  }

  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) override {
    std::vector<Attr> all = extra_;
    // New attributes go after the old ones, which is what lets a later tag override an earlier one
    // in TagOf.
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<TextHandler>(shared_, std::move(all));
  }
  std::shared_ptr<Handler> WithGroup(std::string_view) override {
    return std::make_shared<TextHandler>(shared_, extra_);
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::vector<Attr> extra_;
};

class JSONHandler : public Handler {
 public:
  JSONHandler(std::shared_ptr<Shared> shared, std::vector<Attr> extra)
      : shared_(std::move(shared)), extra_(std::move(extra)) {}

  void Handle(const Record& record) override {
    std::string line;
    line.reserve(160 + record.message.size());
    // The time and level are placed between literal quotes as they are; the values added with
    // AppendJSONString get their quotes from that call, so the literals around them have none.
    line += R"({"time":")";
    line += FormatRFC3339MillisLocal(record.time);
    line += R"(","level":")";
    line += LevelName(record.level);
    line += R"(","source":{"function":)";
    AppendJSONString(line, record.source.function_name());
    line += R"(,"file":)";
    AppendJSONString(line, record.source.file_name());
    line += R"(,"line":)";
    line += std::to_string(record.source.line());
    line += R"(},"msg":)";
    AppendJSONString(line, record.message);
    line += R"(,"tag":)";
    AppendJSONString(line, TagOf(record, extra_));
    line += "}\n";
    MutexLock lock(shared_->mu);
    if (shared_->out) (void)shared_->out->Write(line);
  }

  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) override {
    std::vector<Attr> all = extra_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<JSONHandler>(shared_, std::move(all));
  }
  std::shared_ptr<Handler> WithGroup(std::string_view) override {
    return std::make_shared<JSONHandler>(shared_, extra_);
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::vector<Attr> extra_;
};

}  // namespace

std::shared_ptr<Handler> NewTextHandler(std::shared_ptr<LineWriter> out) {
  // Made once per call and handed on by pointer, so handlers derived later use this same mutex and
  // writer.
  auto shared = std::make_shared<Shared>(std::move(out));
  return std::make_shared<TextHandler>(std::move(shared), std::vector<Attr>{});
}

std::shared_ptr<Handler> NewJSONHandler(std::shared_ptr<LineWriter> out) {
  auto shared = std::make_shared<Shared>(std::move(out));
  return std::make_shared<JSONHandler>(std::move(shared), std::vector<Attr>{});
}

}  // namespace brisol::logger
