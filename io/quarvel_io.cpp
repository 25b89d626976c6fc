// The single-image controller: construction, target, progress and completion, workers,
// resolution rules, and the helpers its load and save frames share.
#include "io/quarvel_io.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "io/quarvel_io_internal.h"
#include "io/streams.h"
#include "platform/safe_replace.h"
#include "platform/settings.h"
#include "platform/size_gate.h"

namespace quarvel {

namespace {

// The controller whose worker runs on this thread, and the controller whose calls on this
// thread must not start workers.
thread_local const TQuarvelIO* tWorkerOf = nullptr;
// qvio::TForceSync sets and restores this; GoAsync refuses to start a worker for the controller
// held here.
thread_local const TQuarvelIO* tForceSyncOf = nullptr;

// Reads four bytes little-endian; the caller must supply all four.
uint32_t LE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Shared helpers

namespace qvio {

// Only internal formats get a dedicated route. The TIFF route requires registered page functions,
// and the listed codec formats require a real reader rather than the placeholder; otherwise the
// route is Absent.
TRoute LoadRoute(const TQVFileFormatInfo& info, bool fromFile) {
  if (!info.InternalFormat) return TRoute::General;
  switch (info.FileType) {
    case ioTIFF: return QVFormatPages(ioTIFF) ? TRoute::Tiff : TRoute::Absent;
    case ioJPEG: return CodecReader(ioJPEG) ? TRoute::Jpeg : TRoute::Absent;
    case ioGIF: case ioPCX: case ioBMP: case ioICO: case ioCUR: case ioPNG: case ioTGA: case ioPXM: case ioWBMP:
    case ioDCX:
      return CodecReader(info.FileType) ? TRoute::Codec : TRoute::Absent;
    // No dedicated file method: the registry's functions (placeholders without a codec).
    case ioBMPRAW: case ioPS: case ioPDF: return fromFile ? TRoute::General : TRoute::Absent;
    default: return TRoute::Absent;
  }
}

// Writing is keyed by the requested type. The codec formats need a real writer, and the listed
// formats are refused outright. Any other type takes the general route only when its registry
// entry has a writer function.
TRoute SaveRoute(TQVFileType type, const TQVFileFormatInfo* info) {
  switch (type) {
    case ioJPEG: return CodecWriter(ioJPEG) ? TRoute::Jpeg : TRoute::Absent;
    case ioTIFF: case ioGIF: case ioPCX: case ioBMP: case ioICO: case ioPNG: case ioTGA: case ioPXM: case ioWBMP:
    case ioDCX:
      return CodecWriter(type) ? TRoute::Codec : TRoute::Absent;
    case ioJP2: case ioJ2K: case ioPS: case ioPDF: case ioPSD: case ioDICOM: case ioHDP: case ioALL: case ioLYR:
      return TRoute::Absent;
    default: return info && info->HasWriter && info->WriteFunction ? TRoute::General : TRoute::Absent;
  }
}

TQVReadFunction CodecReader(TQVFileType type) {
  const TQVFileFormatInfo* info = QVFileFormatGetInfo(type);
  // The placeholder counts as no reader, so callers get null and choose Absent instead of calling
  // a stub.
  if (!info || !info->HasReader || !info->ReadFunction || info->ReadFunction == QVPlaceholderRead) return nullptr;
  return info->ReadFunction;
}

TQVWriteFunction CodecWriter(TQVFileType type) {
  const TQVFileFormatInfo* info = QVFileFormatGetInfo(type);
  if (!info || !info->HasWriter || !info->WriteFunction || info->WriteFunction == QVPlaceholderWrite) return nullptr;
  return info->WriteFunction;
}

TQVReadFunction ReaderOf(TQVFileType type) {
  // Never null: without a real codec the placeholder is returned.
  const TQVReadFunction read = CodecReader(type);
  return read ? read : QVPlaceholderRead;
}

TQVWriteFunction WriterOf(TQVFileType type) {
  const TQVWriteFunction write = CodecWriter(type);
  return write ? write : QVPlaceholderWrite;
}

TQVPageFunctions PagesOf(TQVFileType type) {
  TQVPageFunctions pages;
  // Starts from the registered functions, if any, and fills each missing one with a stub.
  if (const TQVPageFunctions* registered = QVFormatPages(type)) pages = *registered;
  if (!pages.ReadPage)
    pages.ReadPage = [](TQVStream&, TQVBitmap*, TIOParams&, TProgressRec& progress, bool, bool, bool,
                        int32_t& pageCount, std::unique_ptr<TQVMask>&) {
      // A missing reader reports zero pages and aborts through progress, so callers never call a
      // null function.
      pageCount = 0;
      progress.Abort();
    };
  if (!pages.WritePage)
    pages.WritePage = [](TQVStream&, bool, TQVBitmap*, TIOParams&, TProgressRec& progress) {
      progress.Abort();
      return 0;
    };
  // A missing delete function reports -1.
  if (!pages.DeletePage) pages.DeletePage = [](TQVStream&, int32_t) { return -1; };
  return pages;
}

int32_t CountPages(TQVFileType type, TQVStream& stream) {
  const TQVFrameCounter counter = QVFormatFrameCounter(type);
  // Formats without a frame counter report 0 pages.
  return counter ? counter(stream) : 0;
}

bool IsURL(const std::string& fileName) {
  std::string head = fileName.substr(0, 8);
  for (char& c : head)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0 || head.rfind("ftp://", 0) == 0;
}

void WriteStreamHeaderPlaceholder(TQVStream& stream) {
  // Reserves the header as zeros; FinishStreamHeader overwrites it once the data length is known.
  const uint8_t zeros[kStreamHeaderSize] = {};
  stream.WriteBuffer(zeros, kStreamHeaderSize);
}

void FinishStreamHeader(TQVStream& stream, int64_t start, const char* tag) {
  const int64_t end = stream.Position();
  // The length counts only the bytes after the header, clamped between 0 and the 32-bit maximum.
  // For 500 data bytes, bytes 8 to 11 become F4 01 00 00, the tag fills bytes 0 to 3, and every
  // other header byte stays zero.
  const int64_t length = std::clamp<int64_t>(end - start - kStreamHeaderSize, 0, std::numeric_limits<uint32_t>::max());
  uint8_t h[kStreamHeaderSize] = {};
  std::memcpy(h, tag, 4);
  for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(length) >> (8 * i));
  // Seeks back to patch the header, then returns to the end so later writes append.
  stream.Seek(start, soBeginning);
  stream.WriteBuffer(h, kStreamHeaderSize);
  stream.Seek(end, soBeginning);
}

bool ReadStreamHeader(TQVStream& stream, const char* tag, uint32_t& length) {
  uint8_t h[kStreamHeaderSize];
  length = 0;
  // A short read gives false with length 0. On a tag mismatch the length is still filled in, but
  // the result is false.
  if (stream.Read(h, kStreamHeaderSize) != kStreamHeaderSize) return false;
  length = LE32(h + 8);
  return std::memcmp(h, tag, 4) == 0;
}

int64_t StreamHeaderEnd(TQVStream& stream, int64_t dataStart, uint32_t length) {
  // A length claiming more than the stream holds is cut off at the stream's end.
  return std::min<int64_t>(dataStart + static_cast<int64_t>(length), stream.Size());
}

std::unique_ptr<TQVBitmap> ConvertedCopy24(TQVBitmap& source) {
  auto copy = std::make_unique<TQVBitmap>();
  // The conversion reads these from the bitmap it writes, as an in-place conversion would.
  copy->SetBlackValue(source.BlackValue());
  copy->SetWhiteValue(source.WhiteValue());
  copy->ColorProfile().Assign(&source.ColorProfile());
  // A failed allocation gives null, which the callers treat as out of memory.
  if (!copy->Allocate(source.Width(), source.Height(), qv24RGB)) return nullptr;
  copy->CopyAndConvertFormat(source);
  return copy;
}

TQVBitmap* WritableRGB(TQVBitmap& target, std::unique_ptr<TQVBitmap>& copy, TProgressRec& progress) {
  const TQVPixelFormat f = target.PixelFormat();
  // 24-bit RGB, 1-bit gray and empty bitmaps are written as they are. Any other format is written
  // from a 24-bit copy held in `copy`, which must outlive the returned pointer.
  if (f == qv24RGB || f == qv1g || target.IsEmpty()) return &target;
  copy = ConvertedCopy24(target);
  // On failure the reason goes to progress and the returned pointer is null.
  if (!copy)
    progress.Fail(nullptr, "no memory for a 24-bit copy of the %d x %d image to write", target.Width(), target.Height());
  return copy.get();
}

bool WriteEncodedFile(const std::string& fileName, TQVMemoryStream& data, std::string* why) {
  return QVSafeWriteFile(
      fileName,
      [&data](TQVStream& file) {
        // An empty memory stream writes no bytes, yet the callback still reports success.
        if (data.Size() > 0) file.WriteBuffer(data.Memory(), data.Size());
        return true;
      },
      why);
}

// Guards nest: each one saves the controller it displaces and restores it on destruction.
TForceSync::TForceSync(const TQuarvelIO* io) : fPrevious(tForceSyncOf) { tForceSyncOf = io; }
TForceSync::~TForceSync() { tForceSyncOf = fPrevious; }

}  // namespace qvio

// ---------------------------------------------------------------------------------------
// Construction and target

TQuarvelIO::TQuarvelIO() : fOwnedBitmap(std::make_unique<TQVBitmap>()) {
  // A controller with its own bitmap marks it as created, which makes GoAsync false, so it always
  // works synchronously.
  fQVBitmap = fOwnedBitmap.get();
  fQVBitmapCreated = true;
  // Progress from the codecs goes through DoIntProgress, so worker pausing and abort handling
  // apply to it.
  fOnIntProgress = [this](void* sender, int32_t per) { DoIntProgress(sender, per); };
  fParams = std::make_unique<TIOParams>(static_cast<TIOParamsOwner*>(this));
}

// The bitmap is attached, not owned.
TQuarvelIO::TQuarvelIO(TQVBitmap* bitmap) : fQVBitmap(bitmap) {
  fOnIntProgress = [this](void* sender, int32_t per) { DoIntProgress(sender, per); };
  fParams = std::make_unique<TIOParams>(static_cast<TIOParamsOwner*>(this));
}

TQuarvelIO::~TQuarvelIO() {
  // Suspended workers are released first; a worker paused in DoIntProgress would otherwise never
  // finish, and the wait below would never return.
  ResumeThreads();
  // Waits without aborting, so running work completes before the members are destroyed.
  WaitThreads(false);
}

void TQuarvelIO::SetAttachedQVBitmap(TQVBitmap* bitmap) {
  // Drops the owned bitmap and clears the created flag, so asynchronous mode can take effect
  // again.
  fOwnedBitmap.reset();
  fQVBitmapCreated = false;
  fQVBitmap = bitmap;
}

TIOParams& TQuarvelIO::Params() {
  // The attached bitmap's own parameter record takes precedence over the controller's.
  if (fQVBitmap && fQVBitmap->Params()) return *fQVBitmap->Params();
  return *fParams;
}

void TQuarvelIO::ParamsOwnerImageSize(int32_t& width, int32_t& height) {
  width = fQVBitmap ? fQVBitmap->Width() : 0;
  height = fQVBitmap ? fQVBitmap->Height() : 0;
}

// ---------------------------------------------------------------------------------------
// Progress and completion

void TQuarvelIO::DoIntProgress(void* sender, int32_t per) {
  // Only this controller's own worker pauses here while suspended; progress from any other thread
  // passes straight to the handler.
  if (tWorkerOf == this) {
    std::unique_lock<std::mutex> lock(fAsyncThreadsCS);
    fResumeEvent.wait(lock, [this] { return !fSuspended; });
    // A caller waiting with abort may have asked before this operation reset the flag.
    if (fSkipQueued) fAborting = true;
  }
  if (fOnProgress) fOnProgress(sender, per);
}

void TQuarvelIO::DoFinishWork() {
  // The final 100 percent takes the same path, so a suspended worker pauses here too.
  fOnIntProgress(this, 100);
  if (fOnFinishWork) fOnFinishWork(this);
}

void TQuarvelIO::Fail(std::string reason) {
  fFailure.SetReason(std::move(reason));
  // Records the reason and raises the abort flag that workers and codecs check.
  fAborting = true;
}

// Always returns false, so load and save paths can return its result directly.
bool TQuarvelIO::FailAsUnknown(bool finishEvent, std::string reason) {
  Fail(std::move(reason));
  if (finishEvent) DoFinishWork();
  return false;
}

// ---------------------------------------------------------------------------------------
// Workers

bool TQuarvelIO::GoAsync() const {
  // Runs asynchronously only when async mode is on and the bitmap is attached. Calls from this
  // controller's worker or from inside a TForceSync scope never go async, so nested calls run
  // inline.
  return fAsyncMode && !fQVBitmapCreated && tWorkerOf != this && tForceSyncOf != this;
}

void TQuarvelIO::StartWorker(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(fAsyncThreadsCS);
  // Counted under the lock before the thread exists, so a WaitThreads call made straight
  // afterwards already sees it as running.
  ++fRunningThreads;
  fAsyncThreads.emplace_back([this, work = std::move(work)] {
    tWorkerOf = this;
    {
      // Workers take turns on fWorkMutex, so only one operation on the controller runs at a time.
      std::lock_guard<std::mutex> one(fWorkMutex);
      bool skip;
      {
        std::lock_guard<std::mutex> l(fAsyncThreadsCS);
        skip = fSkipQueued;
      }
      // WaitThreads(true) sets this flag: a queued worker then skips its work and only marks the
      // abort.
      if (skip) {
        fAborting = true;
      } else {
        try {
          work();
        } catch (const std::exception& e) {
          Fail(e.what());
        } catch (...) {
          fAborting = true;
        }
      }
    }
    std::lock_guard<std::mutex> l(fAsyncThreadsCS);
    // The last worker to finish clears the skip request, so work started later runs normally, and
    // wakes WaitThreads.
    if (--fRunningThreads == 0) {
      fSkipQueued = false;
      fAsyncThreadsFinishEvent.notify_all();
    }
  });
}

int32_t TQuarvelIO::ThreadsCount() {
  std::lock_guard<std::mutex> lock(fAsyncThreadsCS);
  return fRunningThreads;
}

void TQuarvelIO::WaitThreads(bool aborts) {
  // A worker waiting for the workers would wait for itself.
  if (tWorkerOf == this) return;
  std::vector<std::thread> finished;
  {
    std::unique_lock<std::mutex> lock(fAsyncThreadsCS);
    // Aborting releases suspended workers and tells queued ones to skip, so the wait below ends.
    if (aborts && fRunningThreads > 0) {
      fAborting = true;
      fSkipQueued = true;
      fSuspended = false;
      fResumeEvent.notify_all();
    }
    fAsyncThreadsFinishEvent.wait(lock, [this] { return fRunningThreads == 0; });
    // Thread objects are taken under the lock and joined after it is released, because each worker
    // takes the same lock just before it ends.
    finished.swap(fAsyncThreads);
  }
  for (std::thread& t : finished) t.join();
}

void TQuarvelIO::SuspendThreads() {
  std::lock_guard<std::mutex> lock(fAsyncThreadsCS);
  // Workers pause at their next progress report, not at once.
  fSuspended = true;
}

void TQuarvelIO::ResumeThreads() {
  std::lock_guard<std::mutex> lock(fAsyncThreadsCS);
  fSuspended = false;
  fResumeEvent.notify_all();
}

// ---------------------------------------------------------------------------------------
// Resolution

void QVCheckDPI(TIOParams& p) {
  // Values below 2 count as unset and take the global defaults.
  if (p.DpiX() < 2) p.SetDpiX(QVGlobalSettings().DefaultDPIX);
  if (p.DpiY() < 2) p.SetDpiY(QVGlobalSettings().DefaultDPIY);
}

std::unique_ptr<TQVBitmap> QVAdjustDPI(TQVBitmap& bitmap, TIOParams& params, bool filtered) {
  const int64_t dpiX = params.DpiX(), dpiY = params.DpiY();
  // Equal or unset resolutions and an empty page need no change; returning null leaves the bitmap
  // as it is.
  if (dpiX == dpiY || dpiX <= 0 || dpiY <= 0 || bitmap.IsEmpty() || params.Width() <= 0 || params.Height() <= 0)
    return nullptr;
  int64_t width = params.Width(), height = params.Height();
  // The smaller side is scaled by the ratio of the two resolutions and then takes the other axis's
  // resolution. Width 1000 and height 500 at 200 x 100 dpi give height 500*200/100 = 1000 and dpiY
  // 200. Width 500 and height 1000 at 100 x 200 dpi give width 1000 and dpiX 200.
  const bool stretchHeight = height < width;
  if (stretchHeight) height = height * dpiX / dpiY;
  else width = width * dpiY / dpiX;
  // The factor comes from the file: a size the engine cannot hold keeps the page as it is.
  if (!QVImageSizeGate("resolution", width, height)) return nullptr;
  const int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
  auto resized = std::make_unique<TQVBitmap>();
  // Filtered mode uses 24-bit bilinear resampling; otherwise nearest neighbour keeps the pixel
  // format.
  if (!(filtered ? QVResampleBitmap24(bitmap, *resized, w, h) : QVStretchBitmap(bitmap, *resized, w, h)))
    return nullptr;
  if (bitmap.HasAlphaChannel()) {
    auto alpha = std::make_unique<TQVBitmap>();
    // The alpha channel is always stretched nearest neighbour to the same size, and a failure
    // there drops the whole result.
    if (!QVStretchBitmap(*bitmap.AlphaChannel(), *alpha, w, h)) return nullptr;
    resized->SetAlphaChannel(std::move(alpha));
  }
  // The parameters change only after every bitmap has been produced.
  if (stretchHeight) {
    params.SetDpiY(static_cast<int32_t>(dpiX));
    params.SetHeight(h);
  } else {
    params.SetDpiX(static_cast<int32_t>(dpiY));
    params.SetWidth(w);
  }
  return resized;
}

// Checks the controller's own record, not the bitmap's record that Params may return.
void TQuarvelIO::CheckDPI() { QVCheckDPI(*fParams); }

void TQuarvelIO::AdjustDPI() {
  if (!MakeConsistentBitmap()) return;
  // A null result leaves the bitmap as it is; otherwise the resized bitmap is switched into the
  // controller's bitmap.
  if (auto resized = QVAdjustDPI(*fQVBitmap, *fParams, fFilteredAdjustDPI)) resized->SwitchTo(*fQVBitmap);
}

bool QVStretchBitmap(TQVBitmap& source, TQVBitmap& dest, int32_t width, int32_t height) {
  const TQVPixelFormat format = source.PixelFormat();
  // Nearest neighbour in the source format; the palette is copied so indexed pixels keep their
  // colours.
  if (source.IsEmpty() || width <= 0 || height <= 0 || !dest.Allocate(width, height, format)) return false;
  source.CopyPaletteTo(&dest);
  const int32_t sw = source.Width(), sh = source.Height(), bits = source.BitCount();
  std::vector<int32_t> xmap(static_cast<size_t>(width));
  // The column map is x*sw/width: 4 source columns stretched to 6 map to columns 0, 0, 1, 2, 2, 3.
  for (int32_t x = 0; x < width; ++x) xmap[static_cast<size_t>(x)] = static_cast<int32_t>(int64_t{x} * sw / width);
  std::vector<uint8_t> row(static_cast<size_t>(source.RowLen()));
  int32_t loaded = -1;
  const size_t bpp = static_cast<size_t>(bits / 8);
  for (int32_t y = 0; y < height; ++y) {
    const int32_t sy = static_cast<int32_t>(int64_t{y} * sh / height);
    // A source row is copied only when the mapped row changes, so repeated rows cost a single
    // read.
    if (sy != loaded) {
      const uint8_t* s = source.ScanLine(sy);
      if (!s) return false;
      std::memcpy(row.data(), s, row.size());
      loaded = sy;
    }
    uint8_t* d = dest.ScanLine(y);
    if (!d) return false;
    if (bits == 1) {
      // The row is cleared first because the 1-bit path only ORs set bits in.
      std::memset(d, 0, static_cast<size_t>(dest.RowLen()));
      for (int32_t x = 0; x < width; ++x) {
        const int32_t sx = xmap[static_cast<size_t>(x)];
        if (row[static_cast<size_t>(sx >> 3)] & qvbitmask1[sx & 7]) d[x >> 3] |= qvbitmask1[x & 7];
      }
    } else {
      for (int32_t x = 0; x < width; ++x)
        std::memcpy(d + static_cast<size_t>(x) * bpp, row.data() + static_cast<size_t>(xmap[static_cast<size_t>(x)]) * bpp,
                    bpp);
    }
  }
  return true;
}

bool QVResampleBitmap24(TQVBitmap& source, TQVBitmap& dest, int32_t width, int32_t height) {
  if (source.IsEmpty() || width <= 0 || height <= 0) return false;
  std::unique_ptr<TQVBitmap> converted;
  TQVBitmap* src = &source;
  // Sources that are not 24-bit RGB are first converted to a 24-bit copy.
  if (source.PixelFormat() != qv24RGB) {
    converted = qvio::ConvertedCopy24(source);
    if (!converted) return false;
    src = converted.get();
  }
  if (!dest.Allocate(width, height, qv24RGB)) return false;
  const int32_t sw = src->Width(), sh = src->Height();
  // Sample centres map onto each other; weights in 1/256.
  auto axis = [](int32_t dst, int32_t srcLen, int32_t i, int32_t& i0, int32_t& i1, int32_t& f) {
    // Positions are in 1/256 of a source pixel and clamped at 0. Going from 2 source pixels to 4,
    // i = 0..3 give (i0, f) = (0,0), (0,64), (0,192), (1,64), with i1 held at the last pixel.
    const int64_t pos = std::max<int64_t>(0, (int64_t{2} * i + 1) * srcLen * 128 / dst - 128);
    i0 = static_cast<int32_t>(std::min<int64_t>(pos >> 8, srcLen - 1));
    i1 = std::min(i0 + 1, srcLen - 1);
    f = static_cast<int32_t>(pos & 255);
  };
  std::vector<int32_t> x0(static_cast<size_t>(width)), x1(static_cast<size_t>(width)), fx(static_cast<size_t>(width));
  for (int32_t x = 0; x < width; ++x)
    axis(width, sw, x, x0[static_cast<size_t>(x)], x1[static_cast<size_t>(x)], fx[static_cast<size_t>(x)]);
  const size_t rowBytes = static_cast<size_t>(sw) * 3;
  std::vector<uint8_t> top(rowBytes), bottom(rowBytes);
  for (int32_t y = 0; y < height; ++y) {
    int32_t y0, y1, fy;
    axis(height, sh, y, y0, y1, fy);
    const uint8_t* s0 = src->ScanLine(y0);
    if (!s0) return false;
    std::memcpy(top.data(), s0, rowBytes);
    const uint8_t* s1 = src->ScanLine(y1);
    if (!s1) return false;
    std::memcpy(bottom.data(), s1, rowBytes);
    uint8_t* d = dest.ScanLine(y);
    if (!d) return false;
    for (int32_t x = 0; x < width; ++x) {
      const size_t a = static_cast<size_t>(x0[static_cast<size_t>(x)]) * 3, b = static_cast<size_t>(x1[static_cast<size_t>(x)]) * 3;
      const int32_t f = fx[static_cast<size_t>(x)];
      for (size_t c = 0; c < 3; ++c) {
        const int32_t t = top[a + c] * (256 - f) + top[b + c] * f;
        const int32_t u = bottom[a + c] * (256 - f) + bottom[b + c] * f;
        // The weights sum to 65536, so adding 32768 and shifting by 16 rounds to nearest;
        // 255*256*256 still fits in int32.
        d[static_cast<size_t>(x) * 3 + c] = static_cast<uint8_t>((t * (256 - fy) + u * fy + 32768) >> 16);
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// The parameter record's reader

bool QVReadParamsThroughController(TIOParams& into, const TIOParamsReadSource& source) {
  // This temporary controller owns its bitmap, so reading here is always synchronous.
  TQuarvelIO io;
  bool result = false;
  if (source.FileName) {
    // UseExtension or an unknown type selects the overload that works out the format itself.
    // Without a file name the stream is used, and failing that the buffer.
    result = source.UseExtension || source.FileType == ioUnknown
                 ? io.ParamsFromFile(*source.FileName, source.UseExtension)
                 : io.ParamsFromFile(*source.FileName, source.FileType);
  } else if (source.Stream) {
    result = io.ParamsFromStream(*source.Stream, source.FileType);
  } else {
    result = io.ParamsFromBuffer(source.Buffer, source.BufferSize, source.FileType);
  }
  // The parameters are copied back whether or not reading succeeded.
  into.Assign(io.IOParams());
  return result;
}

}  // namespace quarvel
