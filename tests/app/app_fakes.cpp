/*
 * Implements the test doubles: a recorder of message boxes, a chooser that replays scripted
 * answers, fake multi- and single-image controllers that ControllerScope installs through the
 * grid's factories, and a loader that inserts solid pages. The fakes keep references to their
 * grid, log, recorder or chooser, so each of those must outlive them. FakeMultiIO follows the
 * grid's list changes to keep one parameter record per image, and FakeSingleIO logs every save
 * into the shared SaveLog.
 */
#include "app_fakes.h"

#include <algorithm>

#include "image/bitmap.h"
#include "io/file_types.h"
#include "io/registry.h"
#include "platform/stream.h"

namespace quarvel::testing {

std::string Describe(const std::vector<Box>& boxes) {
  std::string out = "[";
  // Example: {false, "Load ok"} and {true, "x"} give [ info:"Load ok" error:"x" ].
  for (const Box& b : boxes) out += std::string(b.error ? " error:" : " info:") + "\"" + b.text + "\"";
  return out + " ]";
}

TQVNotifier BoxRecorder::Notifier() {
  TQVNotifier n;
  n.Info = [this](const std::string& text) { boxes.push_back({false, text}); };
  n.Error = [this](const std::string& text) { boxes.push_back({true, text}); };
  return n;
}

TQVFileChooser ScriptedChooser::Chooser() {
  return [this](const std::string& startDir) -> std::optional<std::string> {
    // Each call records its start folder, even past the last answer, where it returns nullopt as a
    // cancel; "!throw" uses up its answer before raising.
    startDirs.push_back(startDir);
    if (next >= answers.size()) return std::nullopt;
    const std::optional<std::string> answer = answers[next++];
    if (answer && *answer == "!throw") throw std::runtime_error("chooser broke");
    return answer;
  };
}

// ---------------------------------------------------------------------------------------

FakeMultiIO::FakeMultiIO(TQuarvelMView& grid) : fGrid(grid) {
  for (int32_t i = 0; i < grid.ImageCount(); ++i) fParams.push_back(std::make_unique<TIOParams>());
  grid.AddBitmapChangeListener(this);
}

FakeMultiIO::~FakeMultiIO() { fGrid.RemoveBitmapChangeListener(this); }

TIOParams* FakeMultiIO::Params(int32_t idx) {
  if (idx < 0 || idx >= static_cast<int32_t>(fParams.size())) return nullptr;
  return fParams[static_cast<size_t>(idx)].get();
}

void FakeMultiIO::BitmapChanged(TQuarvelMView&, const TQVListOperation& op) {
  switch (op.Operation) {
    case QVM_OP_INSERT:
      // Clamping puts an out-of-range insert at the nearer end instead of past the vector.
      fParams.insert(fParams.begin() + std::clamp<int32_t>(op.Idx, 0, static_cast<int32_t>(fParams.size())),
                     std::make_unique<TIOParams>());
      break;
    case QVM_OP_DELETE:
      if (op.Idx >= 0 && op.Idx < static_cast<int32_t>(fParams.size())) fParams.erase(fParams.begin() + op.Idx);
      break;
    case QVM_OP_CLEAR:
      fParams.clear();
      break;
    default:
      break;
  }
}

void FakeSingleIO::AssignParams(TIOParams* source) { fCompression = source ? source->TIFF_Compression() : -1; }

bool FakeSingleIO::SaveToStream(TQVStream& stream, int32_t fileFormat) {
  {
    // The save is logged before the mode is checked, so a throwing or failing save is counted like
    // a good one.
    std::lock_guard<std::mutex> hold(fLog.lock);
    ++fLog.saves;
    fLog.compressionSeen.push_back(fCompression);
    fLog.positionAtStart.push_back(stream.Position());
    fLog.sizeAtStart.push_back(stream.Size());
  }
  if (fLog.mode == SaveMode::Throw) throw std::runtime_error("encoder broke");
  // Without a bitmap, or for any format but ioTIFF, nothing is written; in Fail mode the bytes are
  // written and false is still returned.
  if (!fBitmap || fileFormat != ioTIFF) return false;
  // A header-sized stand-in for the encoded file.
  const uint8_t bytes[8] = {'I', 'I', 42, 0, 8, 0, 0, 0};
  stream.Write(bytes, sizeof bytes);
  return fLog.mode == SaveMode::Ok;
}

ControllerScope::ControllerScope(SaveLog& log) {
  QVSetSingleImageIOFactory([&log](TQuarvelMView&) { return std::make_unique<FakeSingleIO>(log); });
  QVSetMultiImageIOFactory([](TQuarvelMView& grid) { return std::make_unique<FakeMultiIO>(grid); });
}

ControllerScope::~ControllerScope() {
  QVSetSingleImageIOFactory(nullptr);
  QVSetMultiImageIOFactory(nullptr);
}

TQVMultiLoadFromFile FakeLoader(TQuarvelMView& grid, int32_t pages) {
  return [&grid, pages](TQVMultiImageIO&, const std::string& fileName, bool) {
    if (QVFilenameToFileFormat(fileName) == ioUnknown) return false;
    for (int32_t p = 0; p < pages; ++p) {
      // With no selection, each page goes at the end, so the pages land in order after the
      // existing images.
      const int32_t at = grid.SelectedImage() >= 0 ? grid.SelectedImage() : grid.ImageCount();
      const int32_t idx = grid.InsertImageEx(at, imsNever);
      // Widths run 60, 70, 80 and so on; the colour cycles through 0x000000FF, 0x0000FF00 and
      // 0x00FF0000, and returns to the first at p = 3.
      std::unique_ptr<TQVBitmap> page = SolidBitmap(60 + 10 * p, 80, 0x000000FFu << (8 * (p % 3)));
      grid.SetQVBitmap(idx, page.get());
    }
    return true;
  };
}

std::unique_ptr<TQVBitmap> SolidBitmap(int32_t width, int32_t height, uint32_t color) {
  auto bitmap = std::make_unique<TQVBitmap>(width, height, qv24RGB);
  bitmap->Fill(static_cast<double>(color));
  return bitmap;
}

}  // namespace quarvel::testing
