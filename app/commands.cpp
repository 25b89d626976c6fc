#include "app/commands.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "image/mview.h"
#include "io/file_types.h"
#include "io/io_params.h"
#include "io/quarvel_io.h"
#include "io/quarvel_mio.h"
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

// The progress view of one command: Begin when made, End on every way out. Once the user
// asked to cancel, the view is not asked again.
class TProgressScope {
 public:
  TProgressScope(const TQVProgressView& view, const std::string& text) : fView(view) {
    if (fView.Begin) fView.Begin(text);
  }
  ~TProgressScope() {
    try {
      if (fView.End) fView.End();
    } catch (...) {
    }
  }
  TProgressScope(const TProgressScope&) = delete;
  TProgressScope& operator=(const TProgressScope&) = delete;

  // True once the user asked to cancel.
  bool Step(const std::string& text, int32_t done, int32_t total) {
    if (!fCancelled && fView.Step) fCancelled = fView.Step(text, done, total);
    return fCancelled;
  }
  bool Cancelled() const { return fCancelled; }

 private:
  const TQVProgressView& fView;
  bool fCancelled = false;
};

std::string Quoted(const std::string& fileName) { return "\"" + fileName + "\""; }

// "12 of 40", or "12" while the total is unknown.
std::string OfTotal(int32_t done, int32_t total) {
  return std::to_string(done) + (total > 0 ? " of " + std::to_string(total) : std::string());
}

// "12 of 40 pages", "1 page".
std::string Counted(int32_t done, int32_t total, const std::string& unit) {
  return OfTotal(done, total) + " " + unit + ((total > 0 ? total : done) == 1 ? "" : "s");
}

// What a load tolerated, under its "Load ok": the first few warnings, one a line.
std::string WithWarnings(const std::string& okText, const std::vector<std::string>& warnings) {
  constexpr size_t kShown = 5;
  if (warnings.empty()) return {};
  std::string text = okText + "\n\nThe file is damaged; what could not be read is left blank:";
  for (size_t i = 0; i < warnings.size() && i < kShown; ++i) text += "\n" + warnings[i];
  if (warnings.size() > kShown) text += "\n(and " + std::to_string(warnings.size() - kShown) + " more)";
  return text;
}

}  // namespace

TQVShellCommands::TQVShellCommands(TQuarvelMView& grid, std::string executableDir, TQVFileChooser chooser,
                                   TQVNotifier notifier)
    : fGrid(grid),
      fExecutableDir(std::move(executableDir)),
      fChooser(std::move(chooser)),
      fNotifier(std::move(notifier)) {}

void TQVShellCommands::Run(const std::function<TOutcome()>& body, const char* okText) {
  TOutcome outcome;
  try {
    outcome = body();
  } catch (const std::exception& e) {
    outcome = {true, e.what()};
    if (outcome.text.empty()) outcome.text = "Unknown error";
  } catch (...) {
    outcome = {true, "Unknown error"};
  }
  if (outcome.error) {
    if (fNotifier.Error) fNotifier.Error(outcome.text);
  } else if (fNotifier.Info) {
    fNotifier.Info(outcome.text.empty() ? std::string(okText) : outcome.text);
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

TQVShellCommands::TOutcome TQVShellCommands::DoLoad() {
  // The folder is handed over on every click, whatever the user chose the time before.
  std::optional<std::string> fileName = fChooser ? fChooser(fExecutableDir) : std::nullopt;
  if (!fileName) return {};  // a cancel is no failure
  TBusyScope busy(fOnBusy);
  const std::string& name = *fileName;
  // Created on the first confirmed load only; the images go in front of the selected one.
  TQVMultiImageIO* mio = fGrid.MIO();
  const int32_t countBefore = fGrid.ImageCount();
  // The engine's controller counts pages as it goes; another one is judged by the list.
  TQuarvelMIO* engine = dynamic_cast<TQuarvelMIO*>(mio);
  bool loaded = false;
  bool cancelled = false;
  {
    TProgressScope progress(fProgressView, "Loading " + Quoted(name));
    // Pages report between pages, which is where a cancel takes effect: the pages so far stay.
    // A single image reports its rows; it is not cut short, so a cancel there waits for its end.
    const TQVProgressEvent onProgress = [&](void* sender, int32_t per) {
      if (engine && sender == engine && engine->PagesInFile() > 0) {
        const int32_t done = engine->PagesLoaded(), total = engine->PagesInFile();
        if (progress.Step("Loading page " + OfTotal(done, total), done, total) &&
            done < total)
          engine->SetAborting(true);
      } else {
        progress.Step("Loading page 1 of 1", std::clamp(per, 0, 100), 100);
      }
    };
    struct TRestore {
      TQuarvelMView& grid;
      TQuarvelMIO* engine;
      TQVProgressEvent gridOld, engineOld;
      ~TRestore() {
        grid.SetOnProgress(std::move(gridOld));
        if (engine) engine->SetOnProgress(std::move(engineOld));
      }
    } restore{fGrid, engine, fGrid.OnProgress(), engine ? engine->OnProgress() : TQVProgressEvent()};
    fGrid.SetOnProgress(onProgress);
    if (engine) engine->SetOnProgress(onProgress);
    TPaintLock lock(fGrid);
    // The extension alone decides the format; a hook set by a test stands in for the load.
    loaded = mio && (fLoadFromFile ? fLoadFromFile(*mio, name, false) : mio->LoadFromFile(name, false));
    cancelled = progress.Cancelled();
  }
  const int32_t pages = engine ? engine->PagesLoaded() : std::max(0, fGrid.ImageCount() - countBefore);
  const int32_t total = engine ? engine->PagesInFile() : 0;
  const TQVFailure* failure = mio ? mio->Failure() : nullptr;
  if (loaded) return {false, failure ? WithWarnings("Load ok", failure->Warnings()) : std::string()};
  // The controller's reason, when it has one, says what was wrong with the file.
  const std::string reason = failure ? failure->Reason() : std::string();
  const std::string why = reason.empty() ? std::string() : ": " + reason;
  if (cancelled && reason.empty()) {
    if (total > 0 && pages >= total) return {};
    return {false, "Load cancelled after " + Counted(pages, total, "page")};
  }
  if (pages > 0) return {true, "Loaded " + Counted(pages, total, "page") + " of " + Quoted(name) + why};
  return {true, "Could not load " + Quoted(name) + why};
}

TQVShellCommands::TOutcome TQVShellCommands::DoStream() {
  TBusyScope busy(fOnBusy);
  // Read once: images added or removed meanwhile do not change how many are tried.
  const int32_t count = fGrid.ImageCount();
  if (count <= 0) return {};
  TProgressScope progress(fProgressView, "Streaming " + Counted(count, 0, "image"));
  int32_t failed = 0, encoded = 0;
  std::string firstReason;
  // 1: tried; 2: left out after a cancel (no failure).
  std::vector<char> state(static_cast<size_t>(count));
  // Pages are encoded side by side and seen here in index order; each stream is emptied and
  // its bytes thrown away after it was seen. A cancel stops handing out pages; those in
  // flight are finished.
  fGrid.GetImagesToStreams(
      count, ioTIFF,
      [&](int32_t i) {
        if (progress.Cancelled()) {
          state[static_cast<size_t>(i)] = 2;
          return false;
        }
        TQVMultiImageIO* mio = fGrid.MIO();
        // Nothing once i is past the end of a list that shrank during the loop.
        TIOParams* params = mio ? mio->Params(i) : nullptr;
        if (params) params->SetTIFF_Compression(ioTIFF_JPEG);
        state[static_cast<size_t>(i)] = params != nullptr;
        return params != nullptr;
      },
      [&](int32_t i, TQVMemoryStream& stream, bool ok, const std::string& reason) {
        const char s = state[static_cast<size_t>(i)];
        if (s == 2) return;
        if (fOnImageStreamed && s == 1) fOnImageStreamed(i, stream);
        if (ok) ++encoded;
        if (!ok && ++failed == 1 && !reason.empty()) firstReason = ": image " + std::to_string(i) + ": " + reason;
        progress.Step("Streaming image " + OfTotal(i + 1, count), i + 1, count);
      });
  if (failed > 0)
    return {true, "Stream failed for " + Counted(failed, count, "image") + firstReason};
  if (progress.Cancelled() && encoded < count)
    return {false, "Stream cancelled after " + Counted(encoded, count, "image")};
  return {};
}

TQVShellCommands::TOutcome TQVShellCommands::DoClear() {
  TBusyScope busy(fOnBusy);
  TPaintLock lock(fGrid);
  fGrid.Clear();
  return {};
}

}  // namespace quarvel
