#include "io/quarvel_mio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <limits>
#include <optional>
#include <string>

#include "io/quarvel_io_internal.h"
#include "io/registry.h"
#include "io/streams.h"
#include "platform/errors.h"
#include "platform/safe_replace.h"
#include "platform/settings.h"
#include "platform/size_gate.h"

namespace quarvel {

namespace {

std::string NoReader(TQVFileType type) {
  return "no single-image reader is registered for file type " + std::to_string(type);
}

// A page reader may go back to the file start for every page (TIFF walks its IFD chain);
// one buffer for the whole load keeps those small reads and seeks in memory.
constexpr int32_t kMultiPageBufferSize = 8192;
constexpr double kPageDelayMs = 100;

// Whether a single-image load of this format can succeed at all: formats named in the
// dispatch whose code is absent fail as unknown ones, before any entry is made.
bool SingleReaderPresent(TQVFileType type, bool fromFile) {
  const TQVFileFormatInfo* info = QVFileFormatGetInfo(type);
  if (!info || !info->HasReader) return false;
  switch (qvio::LoadRoute(*info, fromFile)) {
    case qvio::TRoute::Tiff:
    case qvio::TRoute::Jpeg: return true;
    case qvio::TRoute::Codec: return qvio::CodecReader(type) != nullptr;
    case qvio::TRoute::General: return info->ReadFunction && info->ReadFunction != QVPlaceholderRead;
    default: return false;
  }
}

// Multi-image formats: those with a page reader are read here, the others fail as unknown.
bool IsMultiImageFormat(TQVFileType type) {
  switch (type) {
    case ioTIFF: case ioGIF: case ioICO: case ioCUR: case ioAVI: case ioDCX: case ioDICOM: return true;
    default: return false;
  }
}

std::string Trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TIOMultiParams

TIOMultiParams::~TIOMultiParams() = default;

TIOParams* TIOMultiParams::Peek(int32_t idx) const {
  if (idx < 0 || idx >= Count()) return nullptr;
  return fParamsList[static_cast<size_t>(idx)].get();
}

void TIOMultiParams::CheckAllocated(int32_t idx) {
  if (idx < 0 || idx >= Count()) return;
  auto& slot = fParamsList[static_cast<size_t>(idx)];
  if (slot) return;
  auto record = std::make_unique<TIOParams>();
  if (idx > 0)
    if (const TIOParams* before = fParamsList[static_cast<size_t>(idx - 1)].get())
      record->AssignCompressionInfo(*before);
  slot = std::move(record);
}

TIOParams* TIOMultiParams::Params(int32_t idx) {
  if (idx < 0 || idx >= Count()) return nullptr;
  CheckAllocated(idx);
  return fParamsList[static_cast<size_t>(idx)].get();
}

void TIOMultiParams::Adopt(int32_t idx, std::unique_ptr<TIOParams> record) {
  if (idx < 0 || idx >= Count() || !record) return;
  fParamsList[static_cast<size_t>(idx)] = std::move(record);
}

void TIOMultiParams::Clear() { fParamsList.clear(); }

void TIOMultiParams::Allocate(int32_t count) {
  if (count <= Count()) return;
  fParamsList.resize(static_cast<size_t>(count));
}

void TIOMultiParams::Assign(TQVParamsList& source) {
  auto* src = dynamic_cast<TIOMultiParams*>(&source);
  if (!src) throw EQVException("Not a TIOMultiParams");
  if (src == this) return;
  // Allocate never shrinks: trim first so the copy is equal in length.
  if (Count() > src->Count()) fParamsList.resize(static_cast<size_t>(src->Count()));
  Allocate(src->Count());
  for (int32_t i = 0; i < src->Count(); ++i) Params(i)->Assign(*src->Params(i));
}

void TIOMultiParams::DuplicateCompressionInfo() {
  if (Count() < 2) return;
  TIOParams first;
  first.AssignCompressionInfo(*Params(0));
  for (int32_t i = 1; i < Count(); ++i) Params(i)->AssignCompressionInfo(first);
}

void TIOMultiParams::CopyParamsTo(int32_t idx, TIOParams& dest) {
  if (TIOParams* p = Params(idx)) dest.Assign(*p);
}

void TIOMultiParams::UpdateEx(int32_t operation, int32_t idx, const std::vector<int32_t>& indexGroup,
                              int32_t extraParam) {
  const int32_t count = Count();
  auto at = [this](int32_t i) { return fParamsList.begin() + i; };
  switch (operation) {
    case QVM_OP_INSERT:
      if (idx < 0) return;
      fParamsList.insert(at(std::min(idx, count)), nullptr);
      break;
    case QVM_OP_DELETE:
      if (idx < 0 || idx >= count) return;
      fParamsList.erase(at(idx));
      break;
    case QVM_OP_MOVE: {
      if (idx < 0 || idx >= count || extraParam < 0 || idx == extraParam) return;
      auto record = std::move(fParamsList[static_cast<size_t>(idx)]);
      fParamsList.erase(at(idx));
      fParamsList.insert(at(std::min(extraParam, count - 1)), std::move(record));
      break;
    }
    case QVM_OP_SWAP:
      if (idx < 0 || idx >= count || extraParam < 0 || extraParam >= count) return;
      std::swap(fParamsList[static_cast<size_t>(idx)], fParamsList[static_cast<size_t>(extraParam)]);
      break;
    case QVM_OP_MOVEGROUP: {
      std::vector<bool> taken(static_cast<size_t>(count));
      std::vector<int32_t> group;
      for (int32_t g : indexGroup)
        if (g >= 0 && g < count && !taken[static_cast<size_t>(g)]) {
          taken[static_cast<size_t>(g)] = true;
          group.push_back(g);
        }
      if (extraParam < 0 || group.empty()) return;
      // By record identity: collect, leave holes, insert at the target, drop the holes.
      for (int32_t i = 0; i < count; ++i) CheckAllocated(i);
      std::vector<std::unique_ptr<TIOParams>> moved;
      for (int32_t g : group) moved.push_back(std::move(fParamsList[static_cast<size_t>(g)]));
      const int32_t target = std::min(extraParam, count);
      fParamsList.insert(at(target), std::make_move_iterator(moved.begin()), std::make_move_iterator(moved.end()));
      fParamsList.erase(std::remove(fParamsList.begin(), fParamsList.end(), nullptr), fParamsList.end());
      break;
    }
    case QVM_OP_CLEAR: Clear(); break;
    case QVM_OP_ALLOCATE: Allocate(extraParam); break;
    default: break;
  }
}

bool TIOMultiParams::Read(const std::string& fileName, TQVFileType fileFormat) {
  TQuarvelMIO mio;
  if (!mio.ParamsFromFile(fileName, fileFormat)) return false;
  Assign(mio.OwnParamsList());
  return true;
}

bool TIOMultiParams::Read(TQVStream& stream, TQVFileType fileFormat) {
  TQuarvelMIO mio;
  if (!mio.ParamsFromStream(stream, fileFormat)) return false;
  Assign(mio.OwnParamsList());
  return true;
}

bool TIOMultiParams::Read(const uint8_t* buffer, int64_t bufferSize, TQVFileType fileFormat) {
  TQuarvelMIO mio;
  if (!mio.ParamsFromBuffer(buffer, bufferSize, fileFormat)) return false;
  Assign(mio.OwnParamsList());
  return true;
}

// ---------------------------------------------------------------------------------------
// guards

// Painting of the attached grid stays locked for a load, whichever way it ends.
class TQuarvelMIO::TPaintLock {
 public:
  explicit TPaintLock(TQuarvelMView* grid) : fGrid(grid) {
    if (fGrid) fGrid->LockPaint();
  }
  ~TPaintLock() {
    if (fGrid) fGrid->UnLockPaint();
  }
  TPaintLock(const TPaintLock&) = delete;
  TPaintLock& operator=(const TPaintLock&) = delete;

 private:
  TQuarvelMView* fGrid;
};

// An entry inserted for a page that is not stored yet; removed again if an exception
// leaves the loop, so no empty entry stays behind.
class TQuarvelMIO::TPendingEntry {
 public:
  TPendingEntry(TQuarvelMIO& mio, int32_t idx) : fMIO(mio), fIdx(idx) {}
  ~TPendingEntry() {
    if (fIdx < 0) return;
    try {
      fMIO.TargetDelete(fIdx);
    } catch (...) {
    }
  }
  void Done() { fIdx = -1; }
  TPendingEntry(const TPendingEntry&) = delete;
  TPendingEntry& operator=(const TPendingEntry&) = delete;

 private:
  TQuarvelMIO& fMIO;
  int32_t fIdx;
};

// ---------------------------------------------------------------------------------------
// creation and attachment

TQuarvelMIO::TQuarvelMIO() { SetAttachedQVMBitmap(nullptr); }

TQuarvelMIO::TQuarvelMIO(TQVCustomMultiBitmap* list) { SetAttachedQVMBitmap(list); }

TQuarvelMIO::~TQuarvelMIO() { Detach(); }

void TQuarvelMIO::Detach() {
  if (fQuarvelMView && fListening) fQuarvelMView->RemoveBitmapChangeListener(this);
  fListening = false;
  fQuarvelMView = nullptr;
  // Only a hook this controller set is cleared: a grid's list reports to its grid.
  if (fQVMBitmap && fHooked) fQVMBitmap->SetOnUpdateParams(nullptr);
  fHooked = false;
  fQVMBitmap = nullptr;
}

void TQuarvelMIO::HookList(TQVCustomMultiBitmap* list) {
  fQVMBitmap = list;
  fQVMBitmap->SetOnUpdateParams([this](TQVCustomMultiBitmap&, int32_t operation, int32_t idx, int32_t extra) {
    fParamsList.UpdateEx(operation, idx, {}, extra);
  });
  fHooked = true;
  fParamsList.Allocate(list->ImageCount());
}

void TQuarvelMIO::SetAttachedMView(TQuarvelMView* grid) {
  if (!grid) {
    SetAttachedQVMBitmap(nullptr);
    return;
  }
  if (grid == fQuarvelMView) return;
  Detach();
  fQVMBitmapOwned.reset();
  fQVMBitmap = grid->GetQVMBitmap();
  fQuarvelMView = grid;
  grid->AddBitmapChangeListener(this);
  fListening = true;
  fParamsList.Allocate(fQVMBitmap->ImageCount());
}

void TQuarvelMIO::SetAttachedQVMBitmap(TQVCustomMultiBitmap* list) {
  Detach();
  if (list) {
    if (list != fQVMBitmapOwned.get()) fQVMBitmapOwned.reset();
    HookList(list);
    return;
  }
  fQVMBitmapOwned = std::make_unique<TQVMultiBitmap>(false);
  HookList(fQVMBitmapOwned.get());
}

void TQuarvelMIO::BitmapChanged(TQuarvelMView& sender, const TQVListOperation& operation) {
  if (&sender != fQuarvelMView || operation.Operation == QVM_OP_NONE) return;
  fParamsList.UpdateEx(operation);
}

// ---------------------------------------------------------------------------------------
// parameters

TIOParams* TQuarvelMIO::Params(int32_t idx) {
  if (fQVMBitmap && fQVMBitmap->ParamsEnabled()) return fQVMBitmap->Params(idx);
  return fParamsList.Params(idx);
}

int32_t TQuarvelMIO::ParamsCount() {
  if (fQVMBitmap && fQVMBitmap->ParamsEnabled()) return fQVMBitmap->ImageCount();
  return fParamsList.Count();
}

TQVParamsList* TQuarvelMIO::ParamsList() {
  if (fQVMBitmap && fQVMBitmap->ParamsEnabled()) return fQVMBitmap->ParamsList();
  return &fParamsList;
}

int32_t TQuarvelMIO::NextInsertionIndex() {
  if (fQuarvelMView && fQuarvelMView->SelectedImage() >= 0) return fQuarvelMView->SelectedImage();
  return TargetCount();
}

// ---------------------------------------------------------------------------------------
// target operations

int32_t TQuarvelMIO::TargetInsert(int32_t idx) {
  if (fQuarvelMView) return fQuarvelMView->InsertImageEx(idx, imsNever);
  return fQVMBitmap->InsertImage(idx);
}

void TQuarvelMIO::TargetDelete(int32_t idx) {
  if (fQuarvelMView) fQuarvelMView->DeleteImage(idx);
  else if (fQVMBitmap) fQVMBitmap->DeleteImage(idx);
}

void TQuarvelMIO::TargetStore(int32_t idx, TQVBitmap& bitmap) {
  if (fQuarvelMView) fQuarvelMView->SetQVBitmapMoved(idx, bitmap);
  else fQVMBitmap->SetImageMoved(idx, bitmap);
}

// ---------------------------------------------------------------------------------------
// events

void TQuarvelMIO::DoFinishWork() {
  if (fOnProgress) fOnProgress(this, 100);
  if (fOnFinishWork) fOnFinishWork(this);
}

void TQuarvelMIO::Update() {
  if (fQuarvelMView) fQuarvelMView->Update();
}

void TQuarvelMIO::Fail(std::string reason) {
  fFailure.SetReason(std::move(reason));
  fAborting = true;
}

bool TQuarvelMIO::FailAsUnknown(std::string reason) {
  // The flag first: the finish handler sees the outcome.
  Fail(std::move(reason));
  DoFinishWork();
  return false;
}

// ---------------------------------------------------------------------------------------
// loading

bool TQuarvelMIO::CanLoad(TQVFileType fileFormat) {
  // The registry says when a reader is missing (GIF without its LZW decoder).
  const TQVFileFormatInfo* info = QVFileFormatGetInfo(fileFormat);
  if (!info || !info->HasReader) return false;
  if (const TQVPageFunctions* pages = QVFormatPages(fileFormat)) return pages->ReadPage != nullptr;
  return !IsMultiImageFormat(fileFormat) && SingleReaderPresent(fileFormat, true);
}

bool TQuarvelMIO::LoadFromFile(const std::string& fileName, bool checkUnknown) {
  BeginOperation();
  fAborting = true;
  if (fileName.empty()) {
    fFailure.SetReason("no file name given");
    return false;
  }
  const TQVFileType byName = QVFilenameToInternalFileType(fileName, true);
  bool result = byName != ioUnknown && LoadFromFile(fileName, byName);
  if (byName == ioUnknown) fFailure.SetReason("the extension of \"" + fileName + "\" names no known format");
  if (!result && checkUnknown && !qvio::IsURL(fileName)) {
    const TQVFileType byContent = FindFileFormat(fileName, ffFallbackToExtension);
    if (byContent != ioUnknown && byContent != byName)
      result = fFailure.RetryKeepingFirst(byName != ioUnknown, [&] { return LoadFromFile(fileName, byContent); });
  }
  return result;
}

bool TQuarvelMIO::LoadFromFile(const std::string& fileName, TQVFileType fileFormat) {
  BeginOperation();
  // No download is built: a URL fails as an unknown format, without touching the network.
  if (fileName.empty()) return FailAsUnknown("no file name given");
  if (qvio::IsURL(fileName)) return FailAsUnknown("\"" + fileName + "\" is a URL; only local files are read");
  if (fileFormat == ioUnknown) fileFormat = FindFileFormat(fileName, ffContentOnly);
  if (fileFormat == ioUnknown) return FailAsUnknown("the content of \"" + fileName + "\" matches no known format");
  if (QVFormatPages(fileFormat)) return LoadFromFilePages(fileName, fileFormat);
  if (IsMultiImageFormat(fileFormat) || !SingleReaderPresent(fileFormat, true)) return FailAsUnknown(NoReader(fileFormat));
  return LoadSingle(nullptr, fileName, fileFormat);
}

bool TQuarvelMIO::LoadFromFileAuto(const std::string& fileName) {
  return LoadFromFile(fileName, FindFileFormat(fileName, ffFallbackToExtension));
}

bool TQuarvelMIO::LoadFromStream(TQVStream& stream, TQVFileType fileFormat) {
  return LoadFromStreams(stream, nullptr, fileFormat);
}

bool TQuarvelMIO::LoadFromStreams(TQVStream& stream, TQVStream* second, TQVFileType fileFormat) {
  BeginOperation();
  if (fileFormat == ioUnknown) fileFormat = FindStreamFormat(stream);
  if (fileFormat == ioUnknown) return FailAsUnknown("the stream's content matches no known format");
  if (QVFormatPages(fileFormat)) return LoadPages(stream, second, fileFormat);
  if (IsMultiImageFormat(fileFormat) || !SingleReaderPresent(fileFormat, false)) return FailAsUnknown(NoReader(fileFormat));
  return LoadSingle(&stream, std::string(), fileFormat);
}

bool TQuarvelMIO::LoadFromBuffer(const uint8_t* buffer, int64_t bufferSize, TQVFileType fileFormat) {
  BeginOperation();
  if (!buffer || bufferSize <= 0)
    return FailAsUnknown("a buffer of " + std::to_string(bufferSize) + " bytes holds no image");
  TQVMemStream stream(buffer, bufferSize), second(buffer, bufferSize);
  return LoadFromStreams(stream, &second, fileFormat);
}

bool TQuarvelMIO::LoadSingle(TQVStream* stream, const std::string& fileName, TQVFileType fileFormat) {
  if (!fQVMBitmap) return FailAsUnknown("no image list to load into");
  const int32_t idx = TargetInsert(NextInsertionIndex());
  bool ok = false;
  if (fQuarvelMView) {
    ok = stream ? fQuarvelMView->SetImageFromStream(idx, *stream, 0, 0)
                : fQuarvelMView->SetImageFromFile(idx, fileName, fileFormat, 0);
    // The grid loads through its single-image controller, which knows why.
    if (TQVSingleImageIO* single = fQuarvelMView->QuarvelIO())
      if (TQuarvelIO* io = single->Controller()) fFailure.Merge(io->Failure());
  } else {
    ok = stream ? fQVMBitmap->SetImageFromStreamOrFile(idx, stream, std::string(), 0, 0, nullptr)
                : fQVMBitmap->SetImageFromStreamOrFile(idx, nullptr, fileName, fileFormat, 0, this);
  }
  if (!ok && !fFailure.HasReason())
    fFailure.SetReason("the " + std::string(stream ? "stream" : "file \"" + fileName + "\"") +
                       " could not be read as file type " + std::to_string(fileFormat));
  fAborting = !ok;
  fPagesLoaded = ok ? 1 : 0;
  fPagesInFile = 1;
  DoFinishWork();
  return ok;
}

bool TQuarvelMIO::LoadFromFilePages(const std::string& fileName, TQVFileType fileFormat) {
  BeginOperation();
  fAborting = true;
  // An unopenable file raises here, before anything is inserted; its text is also the reason.
  std::optional<TQVWideFileStream> opened;
  try {
    opened.emplace(fileName, fmOpenRead | fmShareDenyWrite);
  } catch (const std::exception& e) {
    fFailure.SetReason(e.what());
    throw;
  }
  TQVWideFileStream& file = *opened;
  TQVBufferedReadStream buffered(file, kMultiPageBufferSize, false);
  // Reads with positions of its own on the same descriptor.
  TQVHandleStream again(file.Handle(), false);
  TQVBufferedReadStream secondBuffered(again, kMultiPageBufferSize, false);
  struct TLoadingName {
    std::string& name;
    TLoadingName(std::string& n, const std::string& value) : name(n) { name = value; }
    ~TLoadingName() { name.clear(); }
  } loading(fLoadingFileName, fileName);
  const bool result = LoadPages(buffered, &secondBuffered, fileFormat);
  fLastFilename = fileName;
  return result;
}

namespace {

// One page as its reader left it: pixels, alpha plane, its own outcome and, when it was read
// ahead, its own parameter record.
struct TDecodedPage {
  std::unique_ptr<TQVBitmap> bitmap = std::make_unique<TQVBitmap>();
  std::unique_ptr<TQVMask> alpha;
  std::unique_ptr<TIOParams> ownParams;
  TIOParams* params = nullptr;
  TQVFailure failure;
  std::atomic<bool> aborting{false};
  int32_t numi = 0;
};

// The pages of one load are read on a thread of their own, one request at a time, so that
// page i + 1 can be decoded while page i is stored, which is where a long document's load
// spends its time. Readers keep what they carry from page to page (the TIFF chain walk, the
// GIF canvas) in thread-local sessions, so the session is made, used and ended on this
// thread alone; the stream too is touched only here until the thread is done.
class TPageReadThread {
 public:
  TPageReadThread(const TQVPageFunctions& pages, TQVStream& stream)
      : fPages(pages), fStream(stream), fP0(stream.Position()), fThread([this] { Run(); }) {}
  ~TPageReadThread() {
    {
      std::lock_guard<std::mutex> lock(fLock);
      fStop = true;
      if (fRequest) fRequest->aborting = true;  // a page nobody will store need not be finished
    }
    fWake.notify_all();
    fThread.join();
  }
  TPageReadThread(const TPageReadThread&) = delete;
  TPageReadThread& operator=(const TPageReadThread&) = delete;

  bool Pending() const { return fPending; }
  // Page `index` is read into `params` (which stays the caller's and must not be touched
  // until Take), or into `ownParams` when that is given.
  void Request(int32_t index, int32_t numi, bool aborting, TIOParams* params, std::unique_ptr<TIOParams> ownParams) {
    auto page = std::make_unique<TDecodedPage>();
    page->numi = numi;
    page->aborting = aborting;
    page->ownParams = std::move(ownParams);
    page->params = page->ownParams ? page->ownParams.get() : params;
    page->params->SetImageIndex(index);
    {
      std::lock_guard<std::mutex> lock(fLock);
      fRequest = std::move(page);
    }
    fPending = true;
    fWake.notify_all();
  }
  // Asks the page being read to stop: it is not wanted after all.
  void Cancel() {
    std::lock_guard<std::mutex> lock(fLock);
    if (fRequest) fRequest->aborting = true;
  }
  // The requested page once it is read; an error of the session's start is raised here.
  std::unique_ptr<TDecodedPage> Take() {
    std::unique_lock<std::mutex> lock(fLock);
    fWake.wait(lock, [this] { return fDone != nullptr || fError; });
    fPending = false;
    if (fError) std::rethrow_exception(fError);
    return std::move(fDone);
  }

 private:
  void Run() {
    std::shared_ptr<void> session;
    try {
      session = fPages.BeginPages ? fPages.BeginPages(fStream) : nullptr;
    } catch (...) {
      std::lock_guard<std::mutex> lock(fLock);
      fError = std::current_exception();
      fWake.notify_all();
      return;
    }
    for (;;) {
      TDecodedPage* page;
      {
        std::unique_lock<std::mutex> lock(fLock);
        fWake.wait(lock, [this] { return fStop || (fRequest && !fReading); });
        if (fStop) break;
        fReading = true;
        page = fRequest.get();
      }
      Decode(*page);
      {
        std::lock_guard<std::mutex> lock(fLock);
        fReading = false;
        fDone = std::move(fRequest);
      }
      fWake.notify_all();
    }
  }
  void Decode(TDecodedPage& page) {
    TProgressRec progress = NullProgressRec(page.aborting, false, &page.failure);
    try {
      fStream.SetPosition(fP0);
      fPages.ReadPage(fStream, page.bitmap.get(), *page.params, progress, false, true, false, page.numi, page.alpha);
    } catch (const std::exception& e) {
      // A codec or stream failure is this page's abort.
      page.failure.SetReason(e.what());
      page.aborting = true;
    }
  }

  const TQVPageFunctions& fPages;
  TQVStream& fStream;
  const int64_t fP0;
  std::mutex fLock;
  std::condition_variable fWake;
  std::unique_ptr<TDecodedPage> fRequest;  // asked for, being read while fReading
  std::unique_ptr<TDecodedPage> fDone;     // read, not taken yet
  std::exception_ptr fError;
  bool fReading = false;
  bool fStop = false;
  bool fPending = false;  // the caller's view: a request not taken yet
  std::thread fThread;    // last: starts once everything above is set up
};

}  // namespace

bool TQuarvelMIO::LoadFromStreamPages(TQVStream& stream, TQVFileType fileFormat) {
  return LoadPages(stream, nullptr, fileFormat);
}

bool TQuarvelMIO::LoadPages(TQVStream& stream, TQVStream* second, TQVFileType fileFormat) {
  fAborting = false;
  const TQVPageFunctions* pages = QVFormatPages(fileFormat);
  if (!fQVMBitmap) return FailAsUnknown("no image list to load into");
  if (!pages) return FailAsUnknown("no page reader is registered for file type " + std::to_string(fileFormat));
  {
    TPaintLock paintLock(fQuarvelMView);
    TProgressRec progress = ProgressRec(this, fOnProgress, fAborting);
    int32_t idx = NextInsertionIndex();
    int32_t numi = 0;
    double step = 0;
    // A load that skips malformed pages asks for the next page only once it has judged this
    // one; any other load asks for it as soon as this one is read.
    const bool readAhead = !fAllowMalformedPages;
    // With a second stream, pages that read independently are read two at once, even pages
    // on the first reader and odd ones on the second. Page i + 2 is then asked for before
    // page i + 1 is read, so its record starts from page i's compression settings; should
    // page i + 1's differ, or its page count, page i + 2 is read again as a serial load
    // would read it. The records are those of a serial load either way.
    const bool twoReaders = readAhead && second && pages->IndependentPages;
    if (second) second->SetPosition(stream.Position());
    TPageReadThread firstReader(*pages, stream);
    std::optional<TPageReadThread> secondReader;
    if (twoReaders) secondReader.emplace(*pages, *second);
    auto readerOf = [&](int32_t i) -> TPageReadThread& { return twoReaders && i % 2 ? *secondReader : firstReader; };
    // What the page asked for two ahead started from: page i's settings and page count.
    std::unique_ptr<TIOParams> twoAheadFrom;
    int32_t twoAheadNumi = 0;
    auto nextRecord = [&](const TIOParams& from) {
      // A new record starts from the compression settings of the one before it.
      auto next = std::make_unique<TIOParams>();
      next->AssignCompressionInfo(from);
      next->SetIsNativePixelFormat(fNativePixelFormat);
      return next;
    };
    // A page without a delay of its own shows as long as the last one that had one.
    double delayMs = kPageDelayMs;
    int32_t first = idx, added = 0;
    bool storeFailed = false;
    for (int32_t i = 0;; ++i, ++idx) {
      idx = TargetInsert(idx);
      TPendingEntry pending(*this, idx);
      TPageReadThread& reader = readerOf(i);
      if (!reader.Pending()) {
        TIOParams& params = *fParamsList.Params(idx);
        params.SetIsNativePixelFormat(fNativePixelFormat);
        // A cancel between pages stops this read too.
        reader.Request(i, numi, fAborting.load(), &params, nullptr);
      }
      std::unique_ptr<TDecodedPage> page = reader.Take();
      if (page->ownParams) fParamsList.Adopt(idx, std::move(page->ownParams));
      TIOParams& params = *fParamsList.Params(idx);
      numi = page->numi;
      if (page->aborting) fAborting = true;
      if (readAhead && !fAborting && i + 1 < numi) {
        TPageReadThread& next = readerOf(i + 1);
        if (next.Pending() && (numi != twoAheadNumi || !twoAheadFrom->SameCompressionInfo(params))) {
          next.Cancel();
          next.Take();
        }
        if (!next.Pending()) next.Request(i + 1, numi, false, nullptr, nextRecord(params));
        if (twoReaders && i + 2 < numi) {
          twoAheadFrom = nextRecord(params);
          twoAheadNumi = numi;
          reader.Request(i + 2, numi, false, nullptr, nextRecord(params));
        }
      }
      std::unique_ptr<TQVBitmap>& bitmap = page->bitmap;
      // A malformed page that is skipped leaves its reason as a warning; each page reported
      // into its own record, so its reason and warnings name the page.
      const std::string pageName = "page " + std::to_string(i) + ": ";
      if (fAborting && fAllowMalformedPages && page->failure.HasReason()) {
        fFailure.AddWarning(pageName + page->failure.Reason() + " (page skipped)");
        fFailure.MergeWarnings(page->failure, pageName);
      } else {
        fFailure.Merge(page->failure, pageName);
      }
      QVCheckDPI(params);
      if (page->alpha && !bitmap->IsEmpty()) bitmap->AlphaChannel()->CopyFromTQVMask(page->alpha.get());
      page->alpha.reset();
      if (fAutoAdjustDPI)
        if (auto adjusted = QVAdjustDPI(*bitmap, params, fFilteredAdjustDPI)) bitmap = std::move(adjusted);
      params.SetImageIndex(idx);
      params.SetFileType(fileFormat);
      params.SetFileName(fLoadingFileName);
      if (fAborting) {
        if (!fAllowMalformedPages) break;  // the pending entry goes
        fAborting = false;
      }
      if (numi == 0) {
        // Not this format, or no page 0: nothing was loaded, which is a failure.
        if (i == 0) Fail("the file holds no page");
        break;
      }
      step = 100.0 / numi;
      // A page the pixel store cannot take (its folder is full) fails the whole load: the
      // pages this load added go again, so the list is as it was and nothing half-stored shows.
      try {
        if (!bitmap->IsEmpty()) TargetStore(idx, *bitmap);
      } catch (const std::exception& e) {
        Fail("Cannot store page " + std::to_string(i) + " in the image list: " + e.what());
        storeFailed = true;
        break;
      }
      if (params.ImageDelayTime() >= 1) delayMs = params.ImageDelayTime();
      fQVMBitmap->SetImageDelayTime(idx, delayMs);
      pending.Done();
      if (added++ == 0) first = idx;
      fPagesLoaded = added;
      fPagesInFile = numi;
      page.reset();
      if (fOnProgress) progress.Report(static_cast<int32_t>(std::trunc(i * step)));
      if (i + 1 >= numi || (fAborting && !fAllowMalformedPages)) break;
    }
    if (storeFailed) {
      while (added-- > 0) TargetDelete(first);
      fPagesLoaded = 0;
    }
    Update();
  }
  DoFinishWork();
  return !fAborting;
}

void TQuarvelMIO::LoadFromFiles(const std::string& fileNames, bool autoDetect, bool loadWhenViewed) {
  std::vector<std::string> names;
  for (size_t start = 0;;) {
    const size_t bar = fileNames.find('|', start);
    const std::string name = Trimmed(fileNames.substr(start, bar == std::string::npos ? bar : bar - start));
    if (!name.empty()) names.push_back(name);
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  TPaintLock paintLock(fQuarvelMView);
  const size_t count = names.size();
  for (size_t k = 0; k < count; ++k) {
    const std::string& name = names[k];
    const int32_t at = NextInsertionIndex();
    if (autoDetect) {
      LoadFromFileAuto(name);
    } else if (loadWhenViewed && fQuarvelMView) {
      const int32_t n = fQuarvelMView->InsertImageEx(TargetCount(), imsNever);
      fQVMBitmap->SetImageFileName(n, name + "::0");
    } else {
      LoadFromFile(name, false);
    }
    if (fQuarvelMView)
      if (TQVImageInfo* entry = fQVMBitmap->ImageInfo(at)) {
        const size_t slash = name.find_last_of('/');
        entry->BottomText = slash == std::string::npos ? name : name.substr(slash + 1);
      }
    if (fOnProgress) fOnProgress(this, static_cast<int32_t>(std::trunc(static_cast<double>(k) / count * 100)));
  }
}

// ---------------------------------------------------------------------------------------
// saving: TIFF pages into one file; other formats fail as an unsupported format does,
// writing nothing.

bool TQuarvelMIO::SaveToFile(const std::string& fileName, bool selectedOnly) {
  BeginOperation();
  if (Trimmed(fileName).empty()) {
    Fail("no file name given");
    return false;
  }
  fAborting = false;
  const TQVFileType type = QVFilenameToInternalFileType(fileName, true);
  if (type == ioTIFF || type == ioGIF || type == ioICO || type == ioDCX) SaveToFilePages(fileName, type, selectedOnly);
  else Fail("only TIFF, GIF, icon and DCX files hold several images; \"" + fileName + "\" is not one");
  return !fAborting;
}

bool TQuarvelMIO::SaveToStream(TQVStream& stream, TQVFileType fileFormat, bool selectedOnly) {
  BeginOperation();
  fAborting = false;
  if (fileFormat == ioTIFF || fileFormat == ioGIF || fileFormat == ioICO || fileFormat == ioDCX)
    SaveToStreamPages(stream, fileFormat, selectedOnly);
  else Fail("only TIFF, GIF, icon and DCX streams hold several images; file type " + std::to_string(fileFormat) + " does not");
  return !fAborting;
}

// Pages go one by one into a new file beside the target, which replaces it only once every
// page is written and synced: a failed, killed or full-disk save leaves the old file whole.
void TQuarvelMIO::SaveToFilePages(const std::string& fileName, TQVFileType fileFormat, bool selectedOnly) {
  fAborting = false;
  BeginOperation();
  try {
    TQVSafeReplace file(fileName);
    WritePages(file.Stream(), fileFormat, selectedOnly);
    if (!fAborting) {
      file.Commit();
    } else if (!fFailure.HasReason()) {
      const std::string why = file.WriteFailure();
      Fail("Cannot save \"" + fileName + "\": " + (why.empty() ? "a page could not be written" : why));
    }
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  DoFinishWork();
}

void TQuarvelMIO::SaveToStreamPages(TQVStream& stream, TQVFileType fileFormat, bool selectedOnly) {
  fAborting = false;
  BeginOperation();
  WritePages(stream, fileFormat, selectedOnly);
  DoFinishWork();
}

void TQuarvelMIO::WritePages(TQVStream& stream, TQVFileType fileFormat, bool selectedOnly) {
  const bool selection = fQuarvelMView && selectedOnly;
  const int32_t n = selection ? fQuarvelMView->MultiSelectedImagesCount() : TargetCount();
  if (!fQVMBitmap || n <= 0) return;
  TProgressRec progress = ProgressRec(this, fOnProgress, fAborting);
  TQVFailure pageFailure;
  TProgressRec pageProgress = NullProgressRec(fAborting, true, &pageFailure);
  TQVBitmap scratch;
  const int64_t p = stream.Position();
  const double step = 100.0 / n;
  for (int32_t k = 0; k < n && !fAborting; ++k) {
    const int32_t idx = selection ? fQuarvelMView->MultiSelectedImages()[static_cast<size_t>(k)] : k;
    // A page the encoder or the stream fails on ends the save; nothing leaves as an exception.
    pageFailure.Clear();
    try {
      stream.SetPosition(p);
      if (fQuarvelMView) fQuarvelMView->CopyToQVBitmap(idx, &scratch);
      else fQVMBitmap->CopyToQVBitmap(idx, &scratch);
      scratch.SetDefaultDitherMethod(fDefaultDitherMethod);
      if (fileFormat == ioICO) {
        // An icon entry is written at the image's own size from a copy of its record; the
        // entries' records stay as they are.
        TIOParams holder;
        holder.Assign(*fParamsList.Params(idx));
        holder.SetICO_Sizes(k, TQVIconSize{scratch.Width(), scratch.Height()});
        holder.SetImageIndex(k);
        qvio::PagesOf(fileFormat).WritePage(stream, k > 0, &scratch, holder, pageProgress);
      } else {
        // The controller's own record, which keeps the page number it was saved as.
        TIOParams& params = *fParamsList.Params(idx);
        params.SetImageIndex(k);
        qvio::PagesOf(fileFormat).WritePage(stream, k > 0, &scratch, params, pageProgress);
      }
    } catch (const std::exception& e) {
      pageFailure.SetReason(e.what());
      fAborting = true;
    }
    fFailure.Merge(pageFailure, "image " + std::to_string(idx) + ": ");
    if (fAborting && !fFailure.HasReason()) {
      const int err = stream.LastErrno();
      Fail("Cannot save page " + std::to_string(k) + " (image " + std::to_string(idx) +
               "): " + (err ? std::strerror(err) : "the page writer failed"));
    }
    if (fOnProgress) progress.Report(static_cast<int32_t>(std::trunc(k * step)));
  }
}

// ---------------------------------------------------------------------------------------
// parameters only

bool TQuarvelMIO::ParamsFrom(const std::string* fileName, TQVStream* stream, TQVFileType fileFormat) {
  BeginOperation();
  fAborting = false;
  TQuarvelIO io(nullptr);
  int32_t count = 1;
  for (int32_t page = 0; page < count; ++page) {
    io.IOParams().SetImageIndex(page);
    bool ok = false;
    if (stream) {
      stream->SetPosition(0);
      ok = io.ParamsFromStream(*stream, fileFormat);
    } else {
      ok = io.ParamsFromFile(*fileName, fileFormat);
    }
    if (!ok) {
      fFailure.Merge(io.Failure(), "page " + std::to_string(page) + ": ");
      Fail("page " + std::to_string(page) + " of " + std::to_string(count) + " could not be read");
      return false;
    }
    if (page == 0) count = std::max(io.IOParams().ImageCount(), 1);
    // One slot per page actually read: a page count from the file allocates nothing.
    fParamsList.Allocate(page + 1);
    fParamsList.Params(page)->Assign(io.IOParams());
  }
  fAborting = false;
  DoFinishWork();
  return true;
}

bool TQuarvelMIO::ParamsFromFile(const std::string& fileName, TQVFileType fileFormat) {
  return ParamsFrom(&fileName, nullptr, fileFormat);
}

bool TQuarvelMIO::ParamsFromFile(const std::string& fileName, bool useExtension) {
  return ParamsFromFile(fileName, useExtension ? QVFilenameToInternalFileType(fileName, true) : ioUnknown);
}

bool TQuarvelMIO::ParamsFromStream(TQVStream& stream, TQVFileType fileFormat) {
  return ParamsFrom(nullptr, &stream, fileFormat);
}

bool TQuarvelMIO::ParamsFromBuffer(const uint8_t* buffer, int64_t bufferSize, TQVFileType fileFormat) {
  if (!buffer || bufferSize <= 0) {
    BeginOperation();
    Fail("a buffer of " + std::to_string(bufferSize) + " bytes holds no image");
    return false;
  }
  TQVMemStream stream(buffer, bufferSize);
  return ParamsFromStream(stream, fileFormat);
}

// ---------------------------------------------------------------------------------------

void QVRegisterMultiImageIO() {
  QVSetMultiImageIOFactory([](TQuarvelMView& grid) -> std::unique_ptr<TQVMultiImageIO> {
    auto mio = std::make_unique<TQuarvelMIO>();
    mio->SetAttachedMView(&grid);
    mio->SetOnProgress(grid.OnProgress());
    return mio;
  });
  QVSetParamsListFactory([](int32_t count) -> std::unique_ptr<TQVParamsList> {
    auto list = std::make_unique<TIOMultiParams>();
    list->Allocate(count);
    return list;
  });
}

}  // namespace quarvel
