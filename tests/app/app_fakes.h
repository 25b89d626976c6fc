// Stand-ins for what the window talks to: the file chooser, the message boxes and the
// grid's two controllers. The controllers come in through the grid's factories, so a test
// installs them before it creates a grid.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/commands.h"
#include "image/mview.h"
#include "io/io_params.h"

namespace quarvel::testing {

// One message box as the commands asked for it.
struct Box {
  bool error = false;
  std::string text;
  friend bool operator==(const Box&, const Box&) = default;
};
std::string Describe(const std::vector<Box>& boxes);

struct BoxRecorder {
  std::vector<Box> boxes;
  TQVNotifier Notifier();
};

// The chooser's answers in turn: a file name, a cancel (nullopt), or "!throw" to raise.
struct ScriptedChooser {
  std::vector<std::optional<std::string>> answers;
  std::vector<std::string> startDirs;
  size_t next = 0;
  TQVFileChooser Chooser();
};

// What the fake single-image controller does on a save.
enum class SaveMode { Ok, Fail, Throw };

struct SaveLog {
  std::mutex lock;  // a Stream pass saves on several threads at once
  SaveMode mode = SaveMode::Ok;
  int32_t saves = 0;
  std::vector<int32_t> compressionSeen;  // TIFF_Compression of the record each save got
  std::vector<int64_t> positionAtStart;  // the stream's position and size when a save began
  std::vector<int64_t> sizeAtStart;
};

// Parameter records kept at the index of their images, as the real controller keeps them.
class FakeMultiIO : public TQVMultiImageIO, public TQVBitmapChangeListener {
 public:
  explicit FakeMultiIO(TQuarvelMView& grid);
  ~FakeMultiIO() override;
  TIOParams* Params(int32_t idx) override;
  TQVParamsList* ParamsList() override { return nullptr; }
  // Where a test's loader leaves reasons and warnings, as the engine's controller does.
  TQVFailure* Failure() override { return &fFailure; }
  void BitmapChanged(TQuarvelMView& sender, const TQVListOperation& operation) override;

 private:
  TQuarvelMView& fGrid;
  std::vector<std::unique_ptr<TIOParams>> fParams;
  TQVFailure fFailure;
};

class FakeSingleIO : public TQVSingleImageIO {
 public:
  explicit FakeSingleIO(SaveLog& log) : fLog(log) {}
  void AttachBitmap(TQVBitmap* bitmap) override { fBitmap = bitmap; }
  void AssignParams(TIOParams* source) override;
  bool SaveToStream(TQVStream& stream, int32_t fileFormat) override;
  bool SaveToFile(const std::string&, int32_t) override { return false; }

 private:
  SaveLog& fLog;
  TQVBitmap* fBitmap = nullptr;
  int32_t fCompression = -1;
};

// Installs both controller factories for its lifetime; the save log must outlive the
// grids created meanwhile.
class ControllerScope {
 public:
  explicit ControllerScope(SaveLog& log);
  ~ControllerScope();
  ControllerScope(const ControllerScope&) = delete;
  ControllerScope& operator=(const ControllerScope&) = delete;
};

// Loads like the controller will: names without a known picture extension fail; others
// put `pages` solid pages in front of the selected image, else at the end, in order.
TQVMultiLoadFromFile FakeLoader(TQuarvelMView& grid, int32_t pages);

// A width x height qv24RGB bitmap of one colour (0x00BBGGRR).
std::unique_ptr<TQVBitmap> SolidBitmap(int32_t width, int32_t height, uint32_t color);

}  // namespace quarvel::testing
