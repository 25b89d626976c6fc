// The single-image controller's saves. Files are encoded in memory first and then written
// through the safe-replace path only when the encoder did not abort, so a failed save leaves
// an existing file as it was; no encoder or file error leaves a save as an exception; the
// attached bitmap is never converted in place.
#include "io/quarvel_io.h"
#include "io/quarvel_io_internal.h"
#include "io/streams.h"
#include "platform/safe_replace.h"

namespace quarvel {

using qvio::TRoute;

namespace {

// Encoders write in small pieces; the new file takes them in large ones.
constexpr int32_t kSaveBufferSize = 1 << 20;

std::string NoWriter(TQVFileType type) { return "no writer is registered for file type " + std::to_string(type); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Dispatch

bool TQuarvelIO::SaveToFile(const std::string& fileName, TQVFileType fileType) {
  BeginOperation();
  // Nothing to write to: no success either.
  if (fileName.empty()) return FailAsUnknown(false, "no file name given");
  const bool byExtension = fileType < 0;
  const TQVFileType type = byExtension ? QVFilenameToInternalFileType(fileName, false) : fileType;
  const TQVFileFormatInfo* info =
      byExtension ? QVFileFormatGetInfo2(QVExtractFileExtW(fileName, true)) : QVFileFormatGetInfo(type);
  const TRoute route = qvio::SaveRoute(type, info);
  if (route == TRoute::Absent)
    return FailAsUnknown(true, byExtension ? "the extension of \"" + fileName + "\" names no format that can be written"
                                           : NoWriter(type));
  if (GoAsync()) {
    StartWorker([this, fileName, fileType] { SaveToFile(fileName, fileType); });
    return true;
  }
  if (route == TRoute::Jpeg) SyncSaveToFileJpeg(fileName);
  else if (route == TRoute::Codec) SyncSaveToFileCodec(fileName, type);
  else SaveToFileGeneral(fileName, *info);
  return !fAborting;
}

bool TQuarvelIO::SaveToStream(TQVStream& stream, int32_t fileType) {
  BeginOperation();
  const TQVFileFormatInfo* info = QVFileFormatGetInfo(fileType);
  const TRoute route = qvio::SaveRoute(fileType, info);
  if (route == TRoute::Absent) return FailAsUnknown(false, NoWriter(fileType));
  if (GoAsync()) {
    TQVStream* s = &stream;
    StartWorker([this, s, fileType] { SaveToStream(*s, fileType); });
    return true;
  }
  if (route == TRoute::Jpeg) SyncSaveToStreamJpeg(stream, fStreamHeaders);
  else if (route == TRoute::Codec) SyncSaveToStreamCodec(stream, fileType);
  else SaveToStreamGeneral(stream, *info);
  return !fAborting;
}

// The TIFF writer plugs into the registry like the other codecs; TIFF alone takes a stream
// header.
void TQuarvelIO::SaveToFileTIFF(const std::string& fileName) { SaveToFileCodec(fileName, ioTIFF); }
void TQuarvelIO::SaveToStreamTIFF(TQVStream& stream) { SaveToStreamCodec(stream, ioTIFF); }

// ---------------------------------------------------------------------------------------
// Frames

void TQuarvelIO::Encode(TQVStream& stream, TQVWriteFunction write, const TEncoding& how) {
  TProgressRec progress = MakeProgress();
  if (!MakeConsistentBitmap()) {
    Fail("no bitmap to save");
    return;
  }
  std::unique_ptr<TQVBitmap> copy;
  TQVBitmap* source = how.rgb ? qvio::WritableRGB(*fQVBitmap, copy, progress) : fQVBitmap;
  if (!source) return;
  if (how.setType != ioUnknown) fParams->SetFileType(how.setType);
  const int64_t start = stream.Position();
  // An encoder's library error (a side past what JPEG can hold, a failed stream) is this
  // save's failure, never the caller's exception.
  try {
    if (how.headerTag) qvio::WriteStreamHeaderPlaceholder(stream);
    write(stream, *source, *fParams, progress);
    if (how.headerTag && !fAborting) qvio::FinishStreamHeader(stream, start, how.headerTag);
  } catch (const std::exception& e) {
    Fail(e.what());
  }
}

void TQuarvelIO::SaveStreamFrame(TQVStream& stream, TQVWriteFunction write, const TEncoding& how) {
  TFinishGuard finish(*this);
  fAborting = false;
  BeginOperation();
  Encode(stream, write, how);
}

void TQuarvelIO::SaveFileFrame(const std::string& fileName, TQVFileType type, TQVWriteFunction write, bool rgb) {
  TFinishGuard finish(*this);
  fAborting = true;
  if (!MakeConsistentBitmap()) return;
  fAborting = false;
  BeginOperation();
  fParams->SetFileName(fileName);
  fParams->SetFileType(type);
  // Encoded straight into the new file beside the target (no whole-file copy in memory); a
  // failed encoding discards it and leaves the target as it was.
  std::string why;
  const bool written = QVSafeWriteFile(
      fileName,
      [&](TQVStream& file) {
        TQVBufferedWriteStream buffered(file, kSaveBufferSize);
        Encode(buffered, write, TEncoding{rgb, nullptr, ioUnknown});
        if (fAborting) return false;
        buffered.FlushData();
        return true;
      },
      &why);
  if (!written && !fAborting) Fail(why);
  fParams->SetFileName(fileName);
  fParams->SetFileType(type);
}

// ---------------------------------------------------------------------------------------
// JPEG: the writer takes 24-bit colour or one bit; it refreshes the metadata markers (IPTC,
// EXIF, XMP, annotations) itself.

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
  SaveStreamFrame(stream, qvio::WriterOf(ioJPEG), TEncoding{true, streamHeaders ? "JFIF" : nullptr, ioUnknown});
}

void TQuarvelIO::SyncSaveToFileJpeg(const std::string& fileName) {
  SaveFileFrame(fileName, ioJPEG, qvio::WriterOf(ioJPEG), true);
}

// ---------------------------------------------------------------------------------------
// Formats whose writers plug into the registry: each takes every pixel format as it is.

void TQuarvelIO::SaveToFileCodec(const std::string& fileName, TQVFileType type) {
  if (!qvio::CodecWriter(type)) {
    FailAsUnknown(true, NoWriter(type));
  } else if (GoAsync()) {
    StartWorker([this, fileName, type] { SaveToFileCodec(fileName, type); });
  } else {
    SyncSaveToFileCodec(fileName, type);
  }
}

void TQuarvelIO::SaveToStreamCodec(TQVStream& stream, TQVFileType type) {
  if (!qvio::CodecWriter(type)) {
    FailAsUnknown(false, NoWriter(type));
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
    FailAsUnknown(false, NoWriter(type));
    return;
  }
  const bool header = fStreamHeaders && type == ioTIFF;
  SaveStreamFrame(stream, write, TEncoding{false, header ? "TIFF" : nullptr, ioUnknown});
}

void TQuarvelIO::SyncSaveToFileCodec(const std::string& fileName, TQVFileType type) {
  const TQVWriteFunction write = qvio::CodecWriter(type);
  if (!write) {
    FailAsUnknown(true, NoWriter(type));
    return;
  }
  SaveFileFrame(fileName, type, write, false);
}

// ---------------------------------------------------------------------------------------
// Pages into existing TIFFs. The edit is made on a copy, which replaces the original only when
// it worked, so a refused or failed page loses nothing.

int32_t TQuarvelIO::InsertToFileTIFF(const std::string& fileName) {
  fAborting = true;
  TQVWideFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
  return EditTIFF(file, false, &fileName);
}

int32_t TQuarvelIO::ReplaceFileTIFF(const std::string& fileName) {
  fAborting = true;
  TQVWideFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
  return EditTIFF(file, true, &fileName);
}

// A stream gets the edited copy written back over it; a file is replaced through the
// safe-replace path, so a failure at any point leaves it as it was.
int32_t TQuarvelIO::EditTIFF(TQVStream& tiff, bool replace, const std::string* fileName) {
  TFinishGuard finish(*this);
  fAborting = false;
  BeginOperation();
  TQVMemoryStream copy;
  const int64_t start = tiff.Position();
  const int32_t pages = EditTIFFCopy(tiff, replace, copy);
  if (pages <= 0) {
    fAborting = true;
    return 0;
  }
  if (fileName) {
    std::string why;
    if (!qvio::WriteEncodedFile(*fileName, copy, &why)) {
      Fail(why);
      return 0;
    }
    fParams->SetFileName(*fileName);
    fParams->SetFileType(ioTIFF);
    return pages;
  }
  try {
    tiff.Seek(start, soBeginning);
    tiff.WriteBuffer(copy.Memory(), copy.Size());
    if (tiff.Size() > start + copy.Size()) tiff.SetSize(start + copy.Size());
  } catch (const std::exception& e) {
    Fail(e.what());
    return 0;
  }
  return pages;
}

int32_t TQuarvelIO::EditTIFFCopy(TQVStream& tiff, bool replace, TQVMemoryStream& copy) {
  TProgressRec progress = MakeProgress();
  try {
    const int64_t start = tiff.Position();
    const int64_t length = tiff.Size() - start;
    if (!MakeConsistentBitmap() || length <= 0) {
      Fail(fQVBitmap ? QVReason("TIFF", "no file to add a page to: %lld bytes from byte %lld",
                                static_cast<long long>(length), static_cast<long long>(start))
                     : "no bitmap to save");
      return 0;
    }
    QVCopyFrom(copy, tiff, length);
    copy.Seek(0, soBeginning);
    if (replace) {
      const int32_t index = fParams->ImageIndex();
      const int32_t before = qvio::CountPages(ioTIFF, copy);
      if (index < 0 || index >= before) {
        Fail(QVReason("TIFF", "page %d cannot be replaced; the file has %d pages", index, before));
        return 0;
      }
      if (qvio::PagesOf(ioTIFF).DeletePage(copy, index) != before - 1) {
        Fail(QVReason("TIFF", "page %d of %d could not be taken out of the file", index, before));
        return 0;
      }
      copy.Seek(0, soBeginning);
    }
    const int32_t pages = qvio::PagesOf(ioTIFF).WritePage(copy, true, fQVBitmap, *fParams, progress);
    if (fAborting || pages <= 0) {
      Fail(QVReason("TIFF", "the page could not be written into the %lld-byte file", static_cast<long long>(length)));
      return 0;
    }
    return pages;
  } catch (const std::exception& e) {
    Fail(e.what());
    return 0;
  }
}

int32_t TQuarvelIO::InsertToFileDCX(const std::string& fileName) {
  TFinishGuard finish(*this);
  fAborting = false;
  BeginOperation();
  if (!MakeConsistentBitmap()) {
    Fail("no bitmap to save");
    return 0;
  }
  TProgressRec progress = MakeProgress();
  TQVMemoryStream copy;
  try {
    TQVWideFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    QVCopyFrom(copy, file, file.Size());
    copy.SetPosition(0);
    const int32_t pages = qvio::PagesOf(ioDCX).WritePage(copy, true, fQVBitmap, *fParams, progress);
    if (fAborting || pages <= 0) {
      Fail("DCX: the page could not be inserted into \"" + fileName + "\"");
      return 0;
    }
    std::string why;
    if (!qvio::WriteEncodedFile(fileName, copy, &why)) {
      Fail(why);
      return 0;
    }
    return pages;
  } catch (const std::exception& e) {
    Fail(e.what());
    return 0;
  }
}

// ---------------------------------------------------------------------------------------
// The registry's general path: 24-bit colour or one bit

void TQuarvelIO::SaveToFileGeneral(const std::string& fileName, const TQVFileFormatInfo& info) {
  SaveFileFrame(fileName, info.FileType, info.WriteFunction, true);
}

void TQuarvelIO::SaveToStreamGeneral(TQVStream& stream, const TQVFileFormatInfo& info) {
  SaveStreamFrame(stream, info.WriteFunction, TEncoding{true, nullptr, info.FileType});
}

}  // namespace quarvel
