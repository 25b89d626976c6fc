// The grid's saves of many entries at once: pages are handed out one after another on the
// calling thread, encoded side by side on worker threads, and delivered in index order, so
// a Stream pass uses every core and still gives the bytes of the serial one.
#include <algorithm>
#include <deque>
#include <exception>
#include <future>
#include <thread>

#include "image/mview.h"
#include "platform/stream.h"

namespace quarvel {

namespace {

constexpr int32_t kMaxStreamWorkers = 4;

// One page in flight: its controller and output stream are reused by every page that falls
// into the same slot.
struct TStreamSlot {
  std::unique_ptr<TQVSingleImageIO> io;
  TQVMemoryStream stream;
};

struct TStreamJob {
  int32_t idx = -1;
  TStreamSlot* slot = nullptr;
  TQVBitmap* copy = nullptr;
  std::future<bool> encoded;  // invalid when nothing was started
};

}  // namespace

void TQuarvelMView::GetImagesToStreams(int32_t count, int32_t imageFormat,
                                       const std::function<bool(int32_t idx)>& prepare,
                                       const TQVStreamDelivery& deliver, int32_t workers) {
  if (count <= 0) return;
  if (workers <= 0)
    workers = std::clamp(static_cast<int32_t>(std::thread::hardware_concurrency()), 1, kMaxStreamWorkers);
  workers = std::min(workers, count);
  std::vector<TStreamSlot> slots(static_cast<size_t>(workers));
  for (auto& slot : slots) slot.io = NewSingleImageIO();
  if (!slots.front().io) {
    // No controller to save with: every entry fails, as GetImageToStream's would.
    for (int32_t i = 0; i < count; ++i) {
      if (i < ImageCount()) prepare(i);
      deliver(i, slots.front().stream, false, "no controller to save with");
    }
    return;
  }
  std::deque<TStreamJob> inFlight;

  // Waits for the oldest page, gives its copy back and hands its bytes on. A controller that
  // raises ends the pass with its exception, as the serial save would, once the copy is back.
  auto finishOldest = [&](bool deliverIt) {
    TStreamJob job = std::move(inFlight.front());
    inFlight.pop_front();
    bool ok = false;
    std::string reason;
    std::exception_ptr error;
    if (job.encoded.valid()) {
      try {
        ok = job.encoded.get() && job.copy;
        if (!ok) reason = job.slot->io->LastError();
      } catch (...) {
        error = std::current_exception();
      }
      job.slot->io->AttachBitmap(nullptr);
    }
    if (job.copy) ReleaseBitmap(job.idx, false);
    if (error) {
      job.slot->stream.Clear();
      if (deliverIt) std::rethrow_exception(error);
      return;
    }
    if (deliverIt) deliver(job.idx, job.slot->stream, ok, reason);
    job.slot->stream.Clear();
  };
  // Pages still being encoded when the pass ends by an exception are waited for, never abandoned.
  struct TDrain {
    std::deque<TStreamJob>& jobs;
    std::function<void(bool)> finish;
    ~TDrain() {
      while (!jobs.empty()) {
        try {
          finish(false);
        } catch (...) {
        }
      }
    }
  } drain{inFlight, finishOldest};

  for (int32_t i = 0; i < count; ++i) {
    if (static_cast<int32_t>(inFlight.size()) == workers) finishOldest(true);
    TStreamJob job;
    job.idx = i;
    job.slot = &slots[static_cast<size_t>(i % workers)];
    // Read before each page: an entry removed by an earlier delivery fails as a missing one.
    if (i < ImageCount() && prepare(i) && i < ImageCount()) {
      TQVMultiImageIO* mio = MIO();
      job.slot->io->AssignParams(mio ? mio->Params(i) : nullptr);
      job.copy = GetTQVBitmapToRead(i);
      if (job.copy) {
        TQVSingleImageIO* io = job.slot->io.get();
        TQVMemoryStream* stream = &job.slot->stream;
        io->AttachBitmap(job.copy);
        job.encoded = std::async(workers > 1 ? std::launch::async : std::launch::deferred,
                                 [io, stream, imageFormat] { return io->SaveToStream(*stream, imageFormat); });
      }
    }
    inFlight.push_back(std::move(job));
  }
  while (!inFlight.empty()) finishOldest(true);
}

}  // namespace quarvel
