#include "streaming/stream_reader.h"

#include <exception>

#include "logger/logger.h"

namespace brisol::streaming {

StreamReader::StreamReader(size_t queue_size) : buffer_(queue_size) {}

StreamReader::~StreamReader() { Stop(); }

const ReadFunc* StreamReader::Keep(ReadFunc read) {
  reads_.push_back(std::make_unique<ReadFunc>(std::move(read)));
  return reads_.back().get();
}

void StreamReader::Start() {
  if (started_) return;
  started_ = true;
  discarded_frames_ = std::make_unique<counterdumper::CounterDumper>([](uint64_t count) {
    logger::Warning("stream_reader", "connection is too slow, discarding {} frames", count);
  });
  discarded_frames_->Start();
  task_.Go([this] { Run(); }, "stream_reader");
}

void StreamReader::Run() {
  Error end(kErrTerminated);
  while (auto d = buffer_.Pull()) {
    Status st;
    try {
      st = (*d->read)(d->unit);
    } catch (const std::exception& e) {
      st = Unexpected(Errorf("read function failed: {}", e.what()));
    } catch (...) {
      st = Unexpected(Error("read function failed"));
    }
    if (!st) {
      end = std::move(st.error());
      break;
    }
  }
  err_->TrySend(std::move(end));
  err_->Close();
}

void StreamReader::Stop() {
  buffer_.Close();
  if (started_) {
    discarded_frames_->Stop();
    task_.Wait();
    // The final error is the owner's to take; when the owner did not, it is
    // consumed here so that a later wait on the channel ends at once.
    (void)err_->TryRecv();
  }
  err_->Close();
}

}  // namespace brisol::streaming
