// The single-image controller's saves. Files are encoded in memory first and written only
// when the encoder did not abort, so a failed save leaves an existing file as it was; the
// attached bitmap is never converted in place.
#include "formats/jpeg/jpegfilt.h"
#include "io/quarvel_io.h"
#include "io/quarvel_io_internal.h"
#include "io/streams.h"

namespace quarvel {

using qvio::TRoute;

namespace {

// Marks the operation failed when writing the file raises, then lets the error go on.
void WriteFileOrAbort(const std::string& fileName, TQVMemoryStream& data, std::atomic<bool>& aborting) {
  try {
    qvio::WriteEncodedFile(fileName, data);
  } catch (...) {
    aborting = true;
    throw;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Dispatch

bool TQuarvelIO::SaveToFile(const std::string& fileName, TQVFileType fileType) {
  // Nothing to write to: no success either.
  if (fileName.empty()) return FailAsUnknown(false);
  const bool byExtension = fileType < 0;
  const TQVFileType type = byExtension ? QVFilenameToInternalFileType(fileName, false) : fileType;
  const TRoute route = qvio::SaveRoute(type);
  const TQVFileFormatInfo* info = nullptr;
  switch (route) {
    case TRoute::Absent: return FailAsUnknown(true);
    case TRoute::Tiff:
    case TRoute::Codec:
      if (!qvio::CodecWriter(type)) return FailAsUnknown(true);
      break;
    case TRoute::General:
      info = byExtension ? QVFileFormatGetInfo2(QVExtractFileExtW(fileName, true)) : QVFileFormatGetInfo(type);
      if (!info || !info->HasWriter || !info->WriteFunction) return FailAsUnknown(true);
      break;
    default: break;
  }
  if (GoAsync()) {
    StartWorker([this, fileName, fileType] { SaveToFile(fileName, fileType); });
    return true;
  }
  switch (route) {
    case TRoute::Tiff: SyncSaveToFileTIFF(fileName); break;
    case TRoute::Jpeg: SyncSaveToFileJpeg(fileName); break;
    case TRoute::Codec: SyncSaveToFileCodec(fileName, type); break;
    default: SaveToFileGeneral(fileName, *info); break;
  }
  return !fAborting;
}

bool TQuarvelIO::SaveToStream(TQVStream& stream, int32_t fileType) {
  const TRoute route = qvio::SaveRoute(fileType);
  const TQVFileFormatInfo* info = nullptr;
  switch (route) {
    case TRoute::Absent: return FailAsUnknown(false);
    case TRoute::Tiff:
    case TRoute::Codec:
      if (!qvio::CodecWriter(fileType)) return FailAsUnknown(false);
      break;
    case TRoute::General:
      info = QVFileFormatGetInfo(fileType);
      if (!info || !info->HasWriter || !info->WriteFunction) return FailAsUnknown(false);
      break;
    default: break;
  }
  if (GoAsync()) {
    TQVStream* s = &stream;
    StartWorker([this, s, fileType] { SaveToStream(*s, fileType); });
    return true;
  }
  switch (route) {
    case TRoute::Tiff: SyncSaveToStreamTIFF(stream, fStreamHeaders); break;
    case TRoute::Jpeg: SyncSaveToStreamJpeg(stream, fStreamHeaders); break;
    case TRoute::Codec: SyncSaveToStreamCodec(stream, fileType); break;
    default: SaveToStreamGeneral(stream, *info); break;
  }
  return !fAborting;
}

// ---------------------------------------------------------------------------------------
// TIFF: the writer plugs into the registry's TIFF entry; until it does, saving TIFF fails
// as a format without a writer does.

void TQuarvelIO::SaveToFileTIFF(const std::string& fileName) {
  if (!qvio::CodecWriter(ioTIFF)) {
    FailAsUnknown(true);
  } else if (GoAsync()) {
    StartWorker([this, fileName] { SaveToFileTIFF(fileName); });
  } else {
    SyncSaveToFileTIFF(fileName);
  }
}

void TQuarvelIO::SaveToStreamTIFF(TQVStream& stream) {
  if (!qvio::CodecWriter(ioTIFF)) {
    FailAsUnknown(false);
  } else if (GoAsync()) {
    TQVStream* s = &stream;
    StartWorker([this, s] { SaveToStreamTIFF(*s); });
  } else {
    SyncSaveToStreamTIFF(stream, fStreamHeaders);
  }
}

void TQuarvelIO::SyncSaveToStreamTIFF(TQVStream& stream, bool streamHeaders) {
  const TQVWriteFunction write = qvio::CodecWriter(ioTIFF);
  if (!write) {
    FailAsUnknown(false);
    return;
  }
  TFinishGuard finish(*this);
  fAborting = false;
  TProgressRec progress = MakeProgress();
  if (!MakeConsistentBitmap()) {
    fAborting = true;
    return;
  }
  const int64_t start = stream.Position();
  if (streamHeaders) qvio::WriteStreamHeaderPlaceholder(stream);
  // Every pixel format goes to the writer as it is.
  write(stream, *fQVBitmap, *fParams, progress);
  if (streamHeaders) qvio::FinishStreamHeader(stream, start, "TIFF");
}

void TQuarvelIO::SyncSaveToFileTIFF(const std::string& fileName) {
  const TQVWriteFunction write = qvio::CodecWriter(ioTIFF);
  if (!write) {
    FailAsUnknown(true);
    return;
  }
  TFinishGuard finish(*this);
  fAborting = true;
  TProgressRec progress = MakeProgress();
  if (!MakeConsistentBitmap()) return;
  TQVMemoryStream encoded;
  fAborting = false;
  write(encoded, *fQVBitmap, *fParams, progress);
  if (!fAborting) WriteFileOrAbort(fileName, encoded, fAborting);
  fParams->SetFileName(fileName);
  fParams->SetFileType(ioTIFF);
}

// ---------------------------------------------------------------------------------------
// JPEG

void TQuarvelIO::SaveToFileJpeg(const std::string& fileName) {
  if (GoAsync()) {
    StartWorker([this, fileName] { SaveToFileJpeg(fileName); });
    return;
  }
  SyncSaveToFileJpeg(fileName);
}

void TQuarvelIO::SaveToStreamJpeg(TQVStream& stream) {
  if (GoAsync()) {
    TQVStream* s = &stream;
    StartWorker([this, s] { SaveToStreamJpeg(*s); });
    return;
  }
  SyncSaveToStreamJpeg(stream, fStreamHeaders);
}

void TQuarvelIO::SyncSaveToStreamJpeg(TQVStream& stream, bool streamHeaders) {
  TFinishGuard finish(*this);
  fAborting = false;
  EncodeJpeg(stream, streamHeaders);
}

void TQuarvelIO::SyncSaveToFileJpeg(const std::string& fileName) {
  TFinishGuard finish(*this);
  fAborting = true;
  if (!MakeConsistentBitmap()) return;
  TQVMemoryStream encoded;
  fAborting = false;
  EncodeJpeg(encoded, false);
  if (!fAborting) WriteFileOrAbort(fileName, encoded, fAborting);
  fParams->SetFileName(fileName);
  fParams->SetFileType(ioJPEG);
}

void TQuarvelIO::EncodeJpeg(TQVStream& stream, bool streamHeaders) {
  TProgressRec progress = MakeProgress();
  if (!MakeConsistentBitmap()) {
    fAborting = true;
    return;
  }
  std::unique_ptr<TQVBitmap> copy;
  TQVBitmap* source = qvio::WritableRGB(*fQVBitmap, copy, progress);
  if (!source) return;
  const int64_t start = stream.Position();
  if (streamHeaders) qvio::WriteStreamHeaderPlaceholder(stream);
  // The writer refreshes the metadata markers (IPTC, EXIF, XMP, annotations) itself.
  WriteJpegStream(stream, *source, *fParams, progress);
  if (streamHeaders) qvio::FinishStreamHeader(stream, start, "JFIF");
}

// ---------------------------------------------------------------------------------------
// Formats whose writers plug into the registry

void TQuarvelIO::SaveToFileCodec(const std::string& fileName, TQVFileType type) {
  if (!qvio::CodecWriter(type)) {
    FailAsUnknown(true);
  } else if (GoAsync()) {
    StartWorker([this, fileName, type] { SaveToFileCodec(fileName, type); });
  } else {
    SyncSaveToFileCodec(fileName, type);
  }
}

void TQuarvelIO::SaveToStreamCodec(TQVStream& stream, TQVFileType type) {
  if (!qvio::CodecWriter(type)) {
    FailAsUnknown(false);
  } else if (GoAsync()) {
    TQVStream* s = &stream;
    StartWorker([this, s, type] { SaveToStreamCodec(*s, type); });
  } else {
    SyncSaveToStreamCodec(stream, type);
  }
}

void TQuarvelIO::SyncSaveToStreamCodec(TQVStream& stream, TQVFileType type) {
  const TQVWriteFunction write = qvio::CodecWriter(type);
  if (!write) {
    FailAsUnknown(false);
    return;
  }
  TFinishGuard finish(*this);
  fAborting = false;
  TProgressRec progress = MakeProgress();
  if (!MakeConsistentBitmap()) {
    fAborting = true;
    return;
  }
  write(stream, *fQVBitmap, *fParams, progress);
}

void TQuarvelIO::SyncSaveToFileCodec(const std::string& fileName, TQVFileType type) {
  const TQVWriteFunction write = qvio::CodecWriter(type);
  if (!write) {
    FailAsUnknown(true);
    return;
  }
  TFinishGuard finish(*this);
  fAborting = true;
  TProgressRec progress = MakeProgress();
  if (!MakeConsistentBitmap()) return;
  TQVMemoryStream encoded;
  fAborting = false;
  write(encoded, *fQVBitmap, *fParams, progress);
  if (!fAborting) WriteFileOrAbort(fileName, encoded, fAborting);
  fParams->SetFileName(fileName);
  fParams->SetFileType(type);
}

// ---------------------------------------------------------------------------------------
// The registry's general path

void TQuarvelIO::SaveToFileGeneral(const std::string& fileName, const TQVFileFormatInfo& info) {
  const TQVFileType type = info.FileType;
  const TQVWriteFunction write = info.WriteFunction;
  TFinishGuard finish(*this);
  fAborting = true;
  TProgressRec progress = MakeProgress();
  if (!MakeConsistentBitmap()) return;
  std::unique_ptr<TQVBitmap> copy;
  TQVBitmap* source = qvio::WritableRGB(*fQVBitmap, copy, progress);
  if (!source) return;
  TQVMemoryStream encoded;
  fAborting = false;
  fParams->SetFileName(fileName);
  fParams->SetFileType(type);
  write(encoded, *source, *fParams, progress);
  if (!fAborting) WriteFileOrAbort(fileName, encoded, fAborting);
  fParams->SetFileName(fileName);
  fParams->SetFileType(type);
}

void TQuarvelIO::SaveToStreamGeneral(TQVStream& stream, const TQVFileFormatInfo& info) {
  const TQVFileType type = info.FileType;
  const TQVWriteFunction write = info.WriteFunction;
  TFinishGuard finish(*this);
  fAborting = false;
  TProgressRec progress = MakeProgress();
  if (!MakeConsistentBitmap()) {
    fAborting = true;
    return;
  }
  std::unique_ptr<TQVBitmap> copy;
  TQVBitmap* source = qvio::WritableRGB(*fQVBitmap, copy, progress);
  if (!source) return;
  fParams->SetFileType(type);
  write(stream, *source, *fParams, progress);
}

}  // namespace quarvel
