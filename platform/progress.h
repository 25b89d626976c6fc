// The progress and abort record every codec reports through, and the failure record that
// keeps why an operation stopped.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "platform/export.h"

namespace quarvel {

// (sender, percentage 0..100)
using TQVProgressEvent = std::function<void(void* sender, int32_t per)>;

// "<module>: <printf text>"; a text longer than 511 bytes is cut there.
inline std::string QVReasonV(const char* module, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof(text), format, args);
  std::string r = module ? module : "";
  if (!r.empty()) r += ": ";
  return r + text;
}

[[gnu::format(printf, 2, 3)]] inline std::string QVReason(const char* module, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string r = QVReasonV(module, format, args);
  va_end(args);
  return r;
}

// Why an operation failed (the first reason given wins) and what it tolerated on the way.
// Owned by a controller beside its abort flag; codecs on worker threads may write at once.
class QUARVEL_EXPORT TQVFailure {
 public:
  // The most warnings kept; a damaged file can repeat one on every row.
  static constexpr size_t kMaxWarnings = 32;

  // Keeps `reason` unless one is kept already; true when this one was kept.
  bool SetReason(std::string reason) {
    std::lock_guard<std::mutex> lock(fLock);
    if (!fReason.empty() || reason.empty()) return false;
    fReason = std::move(reason);
    return true;
  }
  // A repeated warning is kept once.
  void AddWarning(std::string warning) {
    std::lock_guard<std::mutex> lock(fLock);
    if (warning.empty() || fWarnings.size() >= kMaxWarnings) return;
    for (const std::string& w : fWarnings)
      if (w == warning) return;
    fWarnings.push_back(std::move(warning));
  }
  std::string Reason() const {
    std::lock_guard<std::mutex> lock(fLock);
    return fReason;
  }
  bool HasReason() const {
    std::lock_guard<std::mutex> lock(fLock);
    return !fReason.empty();
  }
  std::vector<std::string> Warnings() const {
    std::lock_guard<std::mutex> lock(fLock);
    return fWarnings;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(fLock);
    fReason.clear();
    fWarnings.clear();
  }
  // Reason and warnings of a nested operation's record, each after `prefix` (where it was).
  void Merge(const TQVFailure& other, const std::string& prefix = std::string()) {
    if (&other == this) return;
    MergeWarnings(other, prefix);
    if (other.HasReason()) SetReason(prefix + other.Reason());
  }
  // Runs `retry`, which may start over with a clear record; when it fails too and `keepFirst`
  // holds, what was kept before it comes back (the first attempt usually says more).
  template <class Retry>
  bool RetryKeepingFirst(bool keepFirst, const Retry& retry) {
    TQVFailure first;
    first.Merge(*this);
    const bool ok = retry();
    if (!ok && keepFirst && first.HasReason()) {
      Clear();
      Merge(first);
    }
    return ok;
  }
  void MergeWarnings(const TQVFailure& other, const std::string& prefix = std::string()) {
    if (&other == this) return;
    for (const std::string& w : other.Warnings()) AddWarning(prefix + w);
  }

 private:
  mutable std::mutex fLock;
  std::string fReason;
  std::vector<std::string> fWarnings;
};

struct TProgressRec {
  TQVProgressEvent fOnProgress;
  void* Sender = nullptr;
  int32_t val = 0;
  int32_t tot = 0;
  double per1 = 0;
  double per2 = 0;
  std::atomic<bool>* Aborting = nullptr;
  // Where Fail and Warn leave their text; null when nobody asks why.
  TQVFailure* Failure = nullptr;

  bool IsAborting() const { return Aborting && Aborting->load(std::memory_order_relaxed); }
  // Stops the operation without saying why (the user's cancel, a caller's own decision).
  void Abort() const {
    if (Aborting) Aborting->store(true);
  }
  // Stops the operation and keeps why, unless an earlier failure already said so.
  [[gnu::format(printf, 3, 4)]] void Fail(const char* module, const char* format, ...) const {
    va_list args;
    va_start(args, format);
    FailV(module, format, args);
    va_end(args);
  }
  void FailV(const char* module, const char* format, va_list args) const {
    if (Failure) Failure->SetReason(QVReasonV(module, format, args));
    Abort();
  }
  // Something the operation tolerated (made with QVReason); the flag stays as it is.
  void Warn(std::string warning) const {
    if (Failure) Failure->AddWarning(std::move(warning));
  }
  void Report(int32_t per) const {
    if (fOnProgress) fOnProgress(Sender, per);
  }
};

// Handler, sender and flag address; the counters are left as they are.
inline TProgressRec ProgressRec(void* sender, TQVProgressEvent onProgress, std::atomic<bool>& aborting,
                                TQVFailure* failure = nullptr) {
  TProgressRec r;
  r.Sender = sender;
  r.fOnProgress = std::move(onProgress);
  r.Aborting = &aborting;
  r.Failure = failure;
  return r;
}

inline TProgressRec NullProgressRec(std::atomic<bool>& aborting, bool bResetAborting, TQVFailure* failure = nullptr) {
  if (bResetAborting) aborting.store(false);
  TProgressRec r;
  r.Aborting = &aborting;
  r.Failure = failure;
  return r;
}

inline TProgressRec NullProgressRec(std::atomic<bool>* aborting, bool bResetAborting, TQVFailure* failure = nullptr) {
  if (aborting && bResetAborting) aborting->store(false);
  TProgressRec r;
  r.Aborting = aborting;
  r.Failure = failure;
  return r;
}

// Runs `f`; an exception it raises becomes the operation's failure ("module: what()"), so a
// codec behind the registry never raises.
template <class F>
void QVGuarded(const TProgressRec& progress, const char* module, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    progress.Fail(module, "%s", e.what());
  }
}

}  // namespace quarvel
