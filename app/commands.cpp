#include "app/commands.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "image/mview.h"
#include "io/file_types.h"
#include "io/io_params.h"
#include "io/quarvel_io.h"
#include "platform/stream.h"

namespace quarvel {

namespace {

// Told false on every way out, so an exception never leaves the busy cursor behind.
class TBusyScope {
 public:
  explicit TBusyScope(const std::function<void(bool)>& onBusy) : fOnBusy(onBusy) {
    if (fOnBusy) fOnBusy(true);
  }
  ~TBusyScope() {
    try {
      if (fOnBusy) fOnBusy(false);
    } catch (...) {
    }
  }
  TBusyScope(const TBusyScope&) = delete;
  TBusyScope& operator=(const TBusyScope&) = delete;

 private:
  const std::function<void(bool)>& fOnBusy;
};

// Many pages arrive one by one during a load; the display relayouts once at the end.
class TPaintLock {
 public:
  explicit TPaintLock(TQuarvelMView& grid) : fGrid(grid) { fGrid.LockPaint(); }
  ~TPaintLock() { fGrid.UnLockPaint(); }
  TPaintLock(const TPaintLock&) = delete;
  TPaintLock& operator=(const TPaintLock&) = delete;

 private:
  TQuarvelMView& fGrid;
};

// ": image N: <reason>" from the grid's single-image controller, which saved image idx last;
// empty when it gave none.
}  // namespace

TQVShellCommands::TQVShellCommands(TQuarvelMView& grid, std::string executableDir, TQVFileChooser chooser,
                                   TQVNotifier notifier)
    : fGrid(grid),
      fExecutableDir(std::move(executableDir)),
      fChooser(std::move(chooser)),
      fNotifier(std::move(notifier)) {}

void TQVShellCommands::Run(const std::function<std::string()>& body, const char* okText) {
  std::string failure;
  bool failed = false;
  try {
    failure = body();
    failed = !failure.empty();
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
    if (failure.empty()) failure = "Unknown error";
  } catch (...) {
    failed = true;
    failure = "Unknown error";
  }
  if (failed) {
    if (fNotifier.Error) fNotifier.Error(failure);
  } else if (fNotifier.Info) {
    fNotifier.Info(okText);
  }
}

void TQVShellCommands::Load() {
  Run([this] { return DoLoad(); }, "Load ok");
}

void TQVShellCommands::Stream() {
  Run([this] { return DoStream(); }, "Stream ok");
}

void TQVShellCommands::Clear() {
  Run([this] { return DoClear(); }, "Clear ok");
}

std::string TQVShellCommands::DoLoad() {
  // The folder is handed over on every click, whatever the user chose the time before.
  std::optional<std::string> fileName = fChooser ? fChooser(fExecutableDir) : std::nullopt;
  if (!fileName) return {};  // a cancel is no failure
  TBusyScope busy(fOnBusy);
  // Created on the first confirmed load only; the images go in front of the selected one.
  TQVMultiImageIO* mio = fGrid.MIO();
  bool loaded = false;
  {
    TPaintLock lock(fGrid);
    // The extension alone decides the format; a hook set by a test stands in for the load.
    loaded = mio && (fLoadFromFile ? fLoadFromFile(*mio, *fileName, false) : mio->LoadFromFile(*fileName, false));
  }
  if (!loaded) {
    // The controller's reason, when it has one, says what was wrong with the file.
    const TQVFailure* failure = mio ? mio->Failure() : nullptr;
    const std::string reason = failure ? failure->Reason() : std::string();
    return "Could not load \"" + *fileName + "\"" + (reason.empty() ? std::string() : ": " + reason);
  }
  return {};
}

std::string TQVShellCommands::DoStream() {
  TBusyScope busy(fOnBusy);
  // Read once: images added or removed meanwhile do not change how many are tried.
  const int32_t count = fGrid.ImageCount();
  int32_t failed = 0;
  std::string firstReason;
  std::vector<char> tried(static_cast<size_t>(std::max(count, 0)));
  // Pages are encoded side by side and seen here in index order; each stream is emptied and
  // its bytes thrown away after it was seen.
  fGrid.GetImagesToStreams(
      count, ioTIFF,
      [&](int32_t i) {
        TQVMultiImageIO* mio = fGrid.MIO();
        // Nothing once i is past the end of a list that shrank during the loop.
        TIOParams* params = mio ? mio->Params(i) : nullptr;
        if (params) params->SetTIFF_Compression(ioTIFF_JPEG);
        tried[static_cast<size_t>(i)] = params != nullptr;
        return params != nullptr;
      },
      [&](int32_t i, TQVMemoryStream& stream, bool ok, const std::string& reason) {
        if (fOnImageStreamed && tried[static_cast<size_t>(i)]) fOnImageStreamed(i, stream);
        if (!ok && ++failed == 1 && !reason.empty()) firstReason = ": image " + std::to_string(i) + ": " + reason;
      });
  if (failed > 0)
    return "Stream failed for " + std::to_string(failed) + " of " + std::to_string(count) +
           (count == 1 ? " image" : " images") + firstReason;
  return {};
}

std::string TQVShellCommands::DoClear() {
  TBusyScope busy(fOnBusy);
  TPaintLock lock(fGrid);
  fGrid.Clear();
  return {};
}

}  // namespace quarvel
