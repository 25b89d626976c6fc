// The progress and abort record every codec reports through.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>

namespace quarvel {

// (sender, percentage 0..100)
using TQVProgressEvent = std::function<void(void* sender, int32_t per)>;

struct TProgressRec {
  TQVProgressEvent fOnProgress;
  void* Sender = nullptr;
  int32_t val = 0;
  int32_t tot = 0;
  double per1 = 0;
  double per2 = 0;
  std::atomic<bool>* Aborting = nullptr;

  bool IsAborting() const { return Aborting && Aborting->load(std::memory_order_relaxed); }
  void Abort() const {
    if (Aborting) Aborting->store(true);
  }
  void Report(int32_t per) const {
    if (fOnProgress) fOnProgress(Sender, per);
  }
};

// Handler, sender and flag address; the counters are left as they are.
inline TProgressRec ProgressRec(void* sender, TQVProgressEvent onProgress, std::atomic<bool>& aborting) {
  TProgressRec r;
  r.Sender = sender;
  r.fOnProgress = std::move(onProgress);
  r.Aborting = &aborting;
  return r;
}

inline TProgressRec NullProgressRec(std::atomic<bool>& aborting, bool bResetAborting) {
  if (bResetAborting) aborting.store(false);
  TProgressRec r;
  r.Aborting = &aborting;
  return r;
}

inline TProgressRec NullProgressRec(std::atomic<bool>* aborting, bool bResetAborting) {
  if (aborting && bResetAborting) aborting->store(false);
  TProgressRec r;
  r.Aborting = aborting;
  return r;
}

}  // namespace quarvel
