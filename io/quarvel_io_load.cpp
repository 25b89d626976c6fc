// The single-image controller's loads: dispatch by type, extension and content, the common
// frame of the dedicated readers (TIFF, JPEG and the codecs that plug into the registry),
// the registry's general path, and the parameters-only reads.
#include <optional>

#include "image/bitmap.h"
#include "io/quarvel_io.h"
#include "io/quarvel_io_internal.h"
#include "io/streams.h"
#include "platform/settings.h"

namespace quarvel {

using qvio::TRoute;

namespace {

// Read-ahead size for TIFF loads; the parameters-only reads use it too, whatever the format.
constexpr int32_t kTIFFBufferSize = 8192;
// Read-ahead size of TReadFile, the wrapper the JPEG, codec and general file loads read through.
constexpr int32_t kFileBufferSize = 65536;

// The controller's own reasons, where no codec was asked.
std::string UnknownContent(const std::string& fileName) {
  return "the content of \"" + fileName + "\" matches no known format";
}

std::string UnknownExtension(const std::string& fileName) {
  return "the extension of \"" + fileName + "\" names no known format";
}

std::string NoReader(TQVFileType type) { return "no reader is registered for file type " + std::to_string(type); }

// The size is reported as given, so both a null buffer and a non-positive size end here, e.g. "a
// buffer of 0 bytes holds no image".
std::string EmptyBuffer(int64_t size) {
  return "a buffer of " + std::to_string(size) + " bytes holds no image";
}

// Singular only for exactly one page: index 3 of a one-page file gives "page 3 was asked for; the
// file has 1 page", and of two pages "... 2 pages".
std::string NoPage(int32_t index, int32_t pages) {
  return "page " + std::to_string(index) + " was asked for; the file has " + std::to_string(pages) +
         (pages == 1 ? " page" : " pages");
}

// A file opened for reading (others may read it), behind a read-ahead buffer.
struct TReadFile {
  // `file` is declared before `buffered`, so it is opened before the buffer wraps it and closed
  // after the buffer is gone; a failed open throws out of the constructor.
  explicit TReadFile(const std::string& fileName, bool relative = false)
      : file(fileName, fmOpenRead | fmShareDenyWrite), buffered(file, kFileBufferSize, relative) {}
  TQVWideFileStream file;
  TQVBufferedReadStream buffered;
};

}  // namespace

// Steps 6 to 11 of the frame: resolution, the reader's alpha mask, name and type.
void TQuarvelIO::FinishLoad(TQVFileType type, std::unique_ptr<TQVMask>* alpha) {
  // The default resolution goes in before AdjustDPI reads it, and the alpha mask is copied before
  // resampling so that it is resized with the pixels.
  CheckDPI();
  // Codec loads pass nullptr here; an empty bitmap gets no alpha.
  if (alpha && *alpha && !fQVBitmap->IsEmpty()) fQVBitmap->AlphaChannel()->CopyFromTQVMask(alpha->get());
  if (fAutoAdjustDPI) AdjustDPI();
  SetViewerDPI(fParams->DpiX(), fParams->DpiY());
  // Cleared here; file loads set their name after this frame returns.
  fParams->SetFileName("");
  fParams->SetFileType(type);
  Update();
}

// ---------------------------------------------------------------------------------------
// Dispatch

bool TQuarvelIO::LoadFromFile(const std::string& fileName, TQVFileType fileType) {
  BeginOperation();
  // Without a target the call fails without a finish event; every later failure in this method
  // sends one.
  if (!MakeConsistentBitmap()) return FailAsUnknown(false, "no bitmap to load into");
  // No download is built: a URL fails as an unknown format does.
  if (fileName.empty()) return FailAsUnknown(true, "no file name given");
  if (qvio::IsURL(fileName)) return FailAsUnknown(true, "\"" + fileName + "\" is a URL; only local files are read");
  try {
    if (fileType == ioUnknown) {
      // Content only: an unknown type here is never guessed from the name.
      fileType = FindFileFormat(fileName, ffContentOnly);
      if (fileType == ioUnknown) return FailAsUnknown(true, UnknownContent(fileName));
    }
    const TQVFileFormatInfo* info = QVFileFormatGetInfo(fileType);
    const TRoute route = info ? qvio::LoadRoute(*info, true) : TRoute::Absent;
    if (route == TRoute::Absent) return FailAsUnknown(true, NoReader(fileType));
    // The general path makes its own async decision, so it is chosen before the worker check
    // below.
    if (route == TRoute::General) return LoadFromFileGeneral(fileName, *info);
    if (GoAsync()) {
      // The worker gets the resolved type, so the content is not sniffed again, and a copy of the
      // name, which may be gone from the caller by then.
      StartWorker([this, fileName, fileType] { LoadFromFile(fileName, fileType); });
      return true;
    }
    if (route == TRoute::Tiff) {
      SyncLoadFromFileTIFF(fileName);
      // The TIFF frame returns a page count; success is read from the abort flag instead.
      return !fAborting;
    }
    if (route == TRoute::Jpeg) return SyncLoadFromFileJpeg(fileName);
    return SyncLoadFromFileCodec(fileName, fileType);
  } catch (const std::exception& e) {
    // The exception goes on to the caller ("Cannot open file ..."); its text is also the reason.
    fFailure.SetReason(e.what());
    throw;
  }
}

bool TQuarvelIO::LoadFromFile(const std::string& fileName, bool checkUnknown) {
  BeginOperation();
  // Set first, so a name with an unknown extension and no content retry still ends with Aborting
  // true.
  fAborting = true;
  // ".avi" maps straight to ioAVI; every other name goes through the extension table.
  const TQVFileType byName = QVExtractFileExtW(fileName, true) == ".avi" ? ioAVI : QVFilenameToFileFormat(fileName);
  bool result = byName != ioUnknown && LoadFromFile(fileName, byName);
  if (byName == ioUnknown) fFailure.SetReason(UnknownExtension(fileName));
  if (!result && checkUnknown) {
    const TQVFileType byContent = FindFileFormat(fileName, ffContentOnly);
    // Retried only when the content names another type: "photo.png" holding JPEG data fails as
    // ioPNG, then loads as ioJPEG. The retry's own BeginOperation would clear the record, so
    // RetryKeepingFirst runs it, told whether a load by extension was really tried.
    if (byContent != byName)
      result = fFailure.RetryKeepingFirst(byName != ioUnknown, [&] { return LoadFromFile(fileName, byContent); });
  }
  return result;
}

bool TQuarvelIO::LoadFromFileAuto(const std::string& fileName) {
  // When this yields ioUnknown, LoadFromFile sniffs the content once more before failing.
  return LoadFromFile(fileName, FindFileFormat(fileName, ffFallbackToExtension));
}

bool TQuarvelIO::LoadFromFileFormat(const std::string& fileName, TQVFileType fileFormat) {
  BeginOperation();
  fAborting = true;
  // Unlike LoadFromFile, an unknown type is an error here, not a request to sniff.
  if (fileFormat == ioUnknown) {
    Fail("no file format given for \"" + fileName + "\"");
    return false;
  }
  return LoadFromFile(fileName, fileFormat);
}

bool TQuarvelIO::LoadFromStream(TQVStream& stream, TQVFileType fileType) {
  BeginOperation();
  if (fileType == ioUnknown) {
    fileType = FindStreamFormat(stream);
    // No finish event for a stream that matches nothing; the no-target check is left to the frames
    // below.
    if (fileType == ioUnknown) return FailAsUnknown(false, "the stream's content matches no known format");
  }
  const TQVFileFormatInfo* info = QVFileFormatGetInfo(fileType);
  const TRoute route = info ? qvio::LoadRoute(*info, false) : TRoute::Absent;
  if (route == TRoute::Absent) return FailAsUnknown(false, NoReader(fileType));
  if (route == TRoute::General) return LoadFromStreamGeneral(stream, *info);
  if (GoAsync()) {
    TQVStream* s = &stream;
    // The stream is captured by address: the caller must keep it alive until the worker ends.
    StartWorker([this, s, fileType] { LoadFromStream(*s, fileType); });
    return true;
  }
  if (route == TRoute::Tiff) {
    // Only the TIFF stream path obeys StreamHeaders; the JPEG path looks for its header itself.
    SyncLoadFromStreamTIFF(stream, fStreamHeaders);
    return !fAborting;
  }
  if (route == TRoute::Jpeg) return SyncLoadFromStreamJpeg(stream);
  return SyncLoadFromStreamCodec(stream, fileType);
}

bool TQuarvelIO::LoadFromBuffer(const uint8_t* buffer, int64_t bufferSize, TQVFileType format) {
  BeginOperation();
  if (!buffer || bufferSize <= 0) return FailAsUnknown(false, EmptyBuffer(bufferSize));
  // Keeps LoadFromStream from going to a worker, since the memory stream only views the caller's
  // buffer.
  qvio::TForceSync sync(this);
  TQVMemStream stream(buffer, bufferSize);
  return LoadFromStream(stream, format);
}

// ---------------------------------------------------------------------------------------
// TIFF

int32_t TQuarvelIO::LoadFromFileTIFF(const std::string& fileName) {
  BeginOperation();
  if (GoAsync()) {
    StartWorker([this, fileName] { LoadFromFileTIFF(fileName); });
    // -1 means both "started on a worker" and failure; ThreadsCount and the abort flag tell them
    // apart.
    return -1;
  }
  return SyncLoadFromFileTIFF(fileName);
}

int32_t TQuarvelIO::LoadFromStreamTIFF(TQVStream& stream) {
  BeginOperation();
  if (GoAsync()) {
    TQVStream* s = &stream;
    StartWorker([this, s] { LoadFromStreamTIFF(*s); });
    return -1;
  }
  return SyncLoadFromStreamTIFF(stream, fStreamHeaders);
}

int32_t TQuarvelIO::SyncLoadFromFileTIFF(const std::string& fileName) {
  // Set before the open, so an open that throws leaves Aborting true.
  fAborting = true;
  TQVWideFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
  // A file never carries the 12-byte header, and the frame below buffers the stream itself.
  const int32_t pages = SyncLoadFromStreamTIFF(file, false);
  // Set after the frame, which clears the name.
  fParams->SetFileName(fileName);
  return pages;
}

int32_t TQuarvelIO::SyncLoadFromStreamTIFF(TQVStream& stream, bool streamHeaders) {
  // Built first, so every return below, including the early failures, ends with DoFinishWork.
  TFinishGuard finish(*this);
  fAborting = false;
  TProgressRec progress = MakeProgress();
  if (!MakeConsistentBitmap()) {
    FailAsUnknown(false, "no bitmap to load into");
    return -1;
  }
  int32_t numi = 0;
  int64_t dataEnd = -1;
  {
    const int64_t start = stream.Position();
    // Held in an optional so it can be destroyed before the caller's stream is repositioned.
    std::optional<TQVBufferedReadStream> reader(std::in_place, stream, kTIFFBufferSize,
                                                 QVGlobalSettings().UseRelativeStreams);
    fParams->ResetInfo();
    if (streamHeaders) {
      uint32_t length = 0;
      if (!qvio::ReadStreamHeader(*reader, "TIFF", length)) {
        FailAsUnknown(false, QVReason("TIFF", "no 12-byte \"TIFF\" stream header at byte %lld", static_cast<long long>(start)));
        return -1;
      }
      // A header at byte 100 with length 5000 gives data from 112 to 5112, cut to the stream's
      // size if shorter.
      dataEnd = qvio::StreamHeaderEnd(stream, start + qvio::kStreamHeaderSize, length);
    }
    fQVBitmap->RemoveAlphaChannel();
    std::unique_ptr<TQVMask> alpha;
    // The reader fills numi with the file's page count and hands any alpha mask back in `alpha`.
    qvio::PagesOf(ioTIFF).ReadPage(*reader, fQVBitmap, *fParams, progress, false, !streamHeaders, false, numi,
                                   alpha);
    // The reader stops without failing when the page does not exist.
    const int32_t index = fParams->ImageIndex();
    // ImageIndex 3 of a 2-page file fails as "page 3 was asked for; the file has 2 pages".
    if (index < 0 || index >= numi) Fail(NoPage(index, numi));
    CheckDPI();
    if (alpha && !fQVBitmap->IsEmpty()) fQVBitmap->AlphaChannel()->CopyFromTQVMask(alpha.get());
    if (fAutoAdjustDPI) AdjustDPI();
    // The reader puts the stream back where it stopped reading when it goes, so the caller's
    // position is set after it is gone.
    reader.reset();
  }
  // With a header the stream ends past the whole block, however far the reader got.
  if (dataEnd >= 0) stream.Seek(dataEnd, soBeginning);
  SetViewerDPI(fParams->DpiX(), fParams->DpiY());
  fParams->SetFileName("");
  fParams->SetFileType(ioTIFF);
  Update();
  // The page count only when nothing failed; -1 otherwise.
  return fAborting ? -1 : numi;
}

// ---------------------------------------------------------------------------------------
// JPEG

bool TQuarvelIO::LoadFromFileJpeg(const std::string& fileName) {
  BeginOperation();
  if (GoAsync()) {
    StartWorker([this, fileName] { LoadFromFileJpeg(fileName); });
    return true;
  }
  return SyncLoadFromFileJpeg(fileName);
}

bool TQuarvelIO::LoadFromStreamJpeg(TQVStream& stream) {
  BeginOperation();
  if (GoAsync()) {
    TQVStream* s = &stream;
    StartWorker([this, s] { LoadFromStreamJpeg(*s); });
    return true;
  }
  return SyncLoadFromStreamJpeg(stream);
}

bool TQuarvelIO::SyncLoadFromFileJpeg(const std::string& fileName) {
  // Raised before the open so a file that cannot be opened leaves the load failed; the guard is
  // built after the open, so that case sends no finish event.
  fAborting = true;
  TProgressRec progress = MakeProgress();
  if (!MakeConsistentBitmap()) return FailAsUnknown(true, "no bitmap to load into");
  // Unlike the codec path, the read-ahead is created in relative mode.
  TReadFile file(fileName, true);
  TFinishGuard finish(*this);
  fParams->ResetInfo();
  // Cleared only once the file is open and the finish guard exists.
  fAborting = false;
  fQVBitmap->RemoveAlphaChannel();
  qvio::ReaderOf(ioJPEG)(file.buffered, *fQVBitmap, *fParams, progress, false);
  CheckDPI();
  if (fAutoAdjustDPI) AdjustDPI();
  fParams->SetFileName(fileName);
  fParams->SetFileType(ioJPEG);
  SetViewerDPI(fParams->DpiX(), fParams->DpiY());
  Update();
  return !fAborting;
}

bool TQuarvelIO::SyncLoadFromStreamJpeg(TQVStream& stream) {
  TFinishGuard finish(*this);
  fAborting = false;
  TProgressRec progress = MakeProgress();
  if (!MakeConsistentBitmap()) return FailAsUnknown(false, "no bitmap to load into");
  fParams->ResetInfo();
  // The header is looked for whatever StreamHeaders says.
  const int64_t start = stream.Position();
  uint32_t length = 0;
  // The header is consumed when found; otherwise the stream is rewound and the data read from its
  // start.
  const bool header = qvio::ReadStreamHeader(stream, "JFIF", length);
  if (!header) stream.Seek(start, soBeginning);
  fQVBitmap->RemoveAlphaChannel();
  qvio::ReaderOf(ioJPEG)(stream, *fQVBitmap, *fParams, progress, false);
  CheckDPI();
  // Skips to the end of the headed block, whatever part of it the reader consumed.
  if (header) stream.Seek(qvio::StreamHeaderEnd(stream, start + qvio::kStreamHeaderSize, length), soBeginning);
  if (fAutoAdjustDPI) AdjustDPI();
  SetViewerDPI(fParams->DpiX(), fParams->DpiY());
  fParams->SetFileName("");
  fParams->SetFileType(ioJPEG);
  Update();
  return !fAborting;
}

// ---------------------------------------------------------------------------------------
// Formats whose readers plug into the registry

bool TQuarvelIO::LoadFromFileCodec(const std::string& fileName, TQVFileType type) {
  // An unregistered codec fails at once on the calling thread, before any worker is started.
  if (!qvio::CodecReader(type)) return FailAsUnknown(true, NoReader(type));
  if (GoAsync()) {
    StartWorker([this, fileName, type] { LoadFromFileCodec(fileName, type); });
    return true;
  }
  return SyncLoadFromFileCodec(fileName, type);
}

bool TQuarvelIO::LoadFromStreamCodec(TQVStream& stream, TQVFileType type) {
  if (!qvio::CodecReader(type)) return FailAsUnknown(false, NoReader(type));
  if (GoAsync()) {
    TQVStream* s = &stream;
    StartWorker([this, s, type] { LoadFromStreamCodec(*s, type); });
    return true;
  }
  return SyncLoadFromStreamCodec(stream, type);
}

bool TQuarvelIO::SyncLoadFromFileCodec(const std::string& fileName, TQVFileType type) {
  // Raised before the open, as in the JPEG file path, so a failed open leaves Aborting true.
  fAborting = true;
  TReadFile file(fileName);
  const bool result = SyncLoadFromStreamCodec(file.buffered, type);
  fParams->SetFileName(fileName);
  return result;
}

bool TQuarvelIO::SyncLoadFromStreamCodec(TQVStream& stream, TQVFileType type) {
  const TQVReadFunction reader = qvio::CodecReader(type);
  // Checked again because the dispatch in LoadFromFile calls this directly.
  if (!reader) return FailAsUnknown(false, NoReader(type));
  TFinishGuard finish(*this);
  fAborting = false;
  TProgressRec progress = MakeProgress();
  if (!MakeConsistentBitmap()) return FailAsUnknown(false, "no bitmap to load into");
  fParams->ResetInfo();
  fQVBitmap->RemoveAlphaChannel();
  // The last argument false asks for a full read; the parameters-only reads pass true.
  reader(stream, *fQVBitmap, *fParams, progress, false);
  FinishLoad(type, nullptr);
  return !fAborting;
}

// ---------------------------------------------------------------------------------------
// The registry's general path (plug-in formats; internal ones without a dedicated method)

TQVReadFunction TQuarvelIO::BeginGeneralLoad(const TQVFileFormatInfo& info) {
  // The record forgets the last file before the reader is even looked up, so a missing reader
  // leaves its type ioUnknown.
  fAborting = true;
  fParams->ResetInfo();
  fParams->SetFileName("");
  fParams->SetFileType(ioUnknown);
  // A reader counts only when the entry both has one and says so.
  return info.HasReader ? info.ReadFunction : nullptr;
}

bool TQuarvelIO::EndGeneralLoad() {
  if (fAutoAdjustDPI) AdjustDPI();
  SetViewerDPI(fParams->DpiX(), fParams->DpiY());
  Update();
  // AdjustDPI runs here without a CheckDPI first, unlike the dedicated frames.
  return !fAborting;
}

bool TQuarvelIO::LoadFromFileGeneral(const std::string& fileName, const TQVFileFormatInfo& info) {
  const TQVFileType type = info.FileType;
  const TQVReadFunction read = BeginGeneralLoad(info);
  if (!read) return FailAsUnknown(true, NoReader(type));
  if (GoAsync()) {
    StartWorker([this, fileName, type] { LoadFromFile(fileName, type); });
    // This path reports a started worker as false, where the dedicated paths report true.
    return false;
  }
  // No finish event on this path, not even when there is no target.
  TProgressRec progress = MakeProgress();
  // No target: false, with Aborting still true from BeginGeneralLoad.
  if (!MakeConsistentBitmap()) return false;
  {
    // Scoped so the file is closed before resampling and the display update.
    TReadFile file(fileName);
    fAborting = false;
    // Name and type go into the record before the read, so the reader sees them.
    fParams->SetFileName(fileName);
    fParams->SetFileType(type);
    read(file.buffered, *fQVBitmap, *fParams, progress, false);
  }
  return EndGeneralLoad();
}

bool TQuarvelIO::LoadFromStreamGeneral(TQVStream& stream, const TQVFileFormatInfo& info) {
  const TQVFileType type = info.FileType;
  const TQVReadFunction read = BeginGeneralLoad(info);
  if (!read) return FailAsUnknown(true, NoReader(type));
  if (GoAsync()) {
    TQVStream* s = &stream;
    StartWorker([this, s, type] { LoadFromStream(*s, type); });
    return false;
  }
  // Unlike the file form, this path sends a finish event on every way out.
  TFinishGuard finish(*this);
  TProgressRec progress = MakeProgress();
  if (!MakeConsistentBitmap()) return false;
  fAborting = false;
  fParams->SetFileType(type);
  read(stream, *fQVBitmap, *fParams, progress, false);
  return EndGeneralLoad();
}

// ---------------------------------------------------------------------------------------
// Parameters only

bool TQuarvelIO::ParamsFromFile(const std::string& fileName, TQVFileType fileType) {
  return ParamsFromFileOrStream(&fileName, nullptr, fileType);
}

bool TQuarvelIO::ParamsFromFile(const std::string& fileName, bool useExtension) {
  // Without the extension the type is ioUnknown, and detection below uses the content with its
  // extension fallback.
  return ParamsFromFileOrStream(&fileName, nullptr, useExtension ? QVFilenameToFileFormat(fileName) : ioUnknown);
}

bool TQuarvelIO::ParamsFromStream(TQVStream& stream, TQVFileType fileType) {
  return ParamsFromFileOrStream(nullptr, &stream, fileType);
}

bool TQuarvelIO::ParamsFromBuffer(const uint8_t* buffer, int64_t bufferSize, TQVFileType format) {
  BeginOperation();
  // No TForceSync is needed: the parameters path never starts a worker.
  if (!buffer || bufferSize <= 0) return FailAsUnknown(false, EmptyBuffer(bufferSize));
  TQVMemStream stream(buffer, bufferSize);
  return ParamsFromFileOrStream(nullptr, &stream, format);
}

bool TQuarvelIO::ParamsFromFileOrStream(const std::string* fileName, TQVStream* stream, TQVFileType fileType) {
  BeginOperation();
  if (fileType == ioUnknown) {
    try {
      // A detection that throws (a file that cannot be opened) fails here, before the finish guard
      // exists, so no finish event is sent.
      fileType = fileName ? FindFileFormat(*fileName, ffFallbackToExtension) : FindStreamFormat(*stream);
    } catch (const std::exception& e) {
      fFailure.SetReason(e.what());
      fParams->SetFileType(ioUnknown);
      return false;
    }
  }
  fParams->SetFileType(fileType);
  fParams->ResetInfo();
  // Held until the reader is built, so a failed open leaves the read failed.
  fAborting = true;
  // Not built by MakeProgress: the owner's progress handler is never handed to these readers.
  TProgressRec progress = NullProgressRec(fAborting, false, &fFailure);
  // Built after detection, so only failures from here on are followed by DoFinishWork.
  TFinishGuard finish(*this);
  bool result = true;
  try {
    std::unique_ptr<TQVWideFileStream> file;
    if (fileName) {
      file = std::make_unique<TQVWideFileStream>(*fileName, fmOpenRead | fmShareDenyWrite);
      stream = file.get();
    }
    TQVBufferedReadStream reader(*stream, kTIFFBufferSize, QVGlobalSettings().UseRelativeStreams);
    fAborting = false;
    // Readers in their parameters-only mode; the target's pixels are not touched.
    TQVBitmap scratch;
    const TQVFileFormatInfo* info = QVFileFormatGetInfo(fileType);
    const TRoute route = info ? qvio::LoadRoute(*info, true) : TRoute::Absent;
    if (route == TRoute::Tiff) {
      int32_t numi = 0;
      std::unique_ptr<TQVMask> alpha;
      // TIFF gets no bitmap at all; the other readers get the scratch one.
      qvio::PagesOf(ioTIFF).ReadPage(reader, nullptr, *fParams, progress, true, true, true, numi, alpha);
      const int32_t index = fParams->ImageIndex();
      if (index < 0 || index >= numi) Fail(NoPage(index, numi));
    } else if (route == TRoute::Jpeg) {
      qvio::ReaderOf(ioJPEG)(reader, scratch, *fParams, progress, true);
    } else if (route == TRoute::Codec) {
      qvio::CodecReader(fileType)(reader, scratch, *fParams, progress, true);
    } else if (route == TRoute::General && info->HasReader && info->ReadFunction) {
      info->ReadFunction(reader, scratch, *fParams, progress, true);
    } else {
      // Plug-in entries without a usable reader, and absent routes, fail with a reason.
      Fail(NoReader(fileType));
    }
  } catch (const std::exception& e) {
    fFailure.SetReason(e.what());
    result = false;
  } catch (...) {
    // Any other exception fails the read with no reason recorded.
    result = false;
  }
  // A reader that set the abort flag without throwing also fails the read.
  if (fAborting) result = false;
  if (!result) {
    fAborting = true;
    // A failed read leaves the record naming no format.
    fParams->SetFileType(ioUnknown);
  }
  // The name is recorded whether the read worked or not.
  if (fileName) fParams->SetFileName(*fileName);
  return result;
}

}  // namespace quarvel
