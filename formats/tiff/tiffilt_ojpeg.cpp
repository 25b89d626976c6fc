// Old-style JPEG pages (compression 6). Such a page is either one interchange stream, or
// strips of scan data that each need the interchange stream's header (and the marker
// segment that begins the first strip) in front of them. Every offset and length here
// comes from the file: they are clamped to the stream, and no JPEG frame may be larger
// than the page, so a few header bytes can never ask for more than the page's own size.
#include "formats/tiff/tiffilt_ojpeg.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "formats/jpeg/jpegfilt.h"
#include "formats/tiff/tiffilt.h"
#include "formats/tiff/tiffilt_internal.h"
#include "image/bitmap.h"
#include "io/io_params.h"
#include "io/streams.h"
#include "platform/progress.h"

namespace quarvel {

namespace {

// Header copies are repeated for every strip: the bytes handed to the codec over a whole
// page may not exceed this multiple of the stream (or the floor, for small files with
// many short strips), so a large header times many strips cannot keep the reader busy.
constexpr int64_t kBytesPerStreamByte = 16;
constexpr int64_t kBytesFloor = int64_t{64} << 20;

class TOldJpegReader {
 public:
  TOldJpegReader(const TTIFFReaderContext& page, TQVStream& stream, int64_t base, TQVBitmap& bitmap,
                 TProgressRec& progress)
      : fPage(page), fStream(stream), fBase(base), fSize(stream.Size()), fBitmap(bitmap), fProgress(progress),
        fBudget(std::max(kBytesFloor, fSize > INT64_MAX / kBytesPerStreamByte ? INT64_MAX : fSize * kBytesPerStreamByte)) {}

  void Run();
  int64_t Pasted() const { return fPasted; }

 private:
  bool Aborting() const { return fProgress.IsAborting(); }
  // Appends the bytes [base + offset, + count) that lie in the stream to `out`.
  void Append(uint64_t offset, uint64_t count, std::vector<uint8_t>& out);
  void ReadStrips();
  void ReadSingleStream();
  // The frame's size from a header-only pass; false when the header cannot be read or the
  // frame is larger than the page, and `why` says which. `pixels` receives the decoding
  // work the frame costs.
  bool FrameFits(const std::vector<uint8_t>& data, int32_t rows, int64_t& pixels, std::string& why);
  // Decodes `data` into fDecoded; returns the rows delivered. Codec failures set `failed`;
  // exceptions (bad tables, no memory) abort the page through the caller's flag.
  int32_t Decode(const std::vector<uint8_t>& data, TProgressRec& codecProgress, bool loadICC, int32_t maxRows);
  void Paste(int32_t y0, int32_t rows);

  const TTIFFReaderContext& fPage;
  TQVStream& fStream;
  int64_t fBase, fSize;
  TQVBitmap& fBitmap;
  TProgressRec& fProgress;
  int64_t fBudget;
  int64_t fPixelBudget = 0;
  TQVBitmap fDecoded;  // reused by every strip: the codec reallocates only when the frame changes
  int64_t fPasted = 0;
};

void TOldJpegReader::Append(uint64_t offset, uint64_t count, std::vector<uint8_t>& out) {
  int64_t at;
  if (count == 0 || !QVTIFFAddOffset(fBase, offset, at) || at >= fSize) return;
  // Bytes left in the stream, never negative.
  const int64_t n = static_cast<int64_t>(std::min<uint64_t>(count, static_cast<uint64_t>(fSize - at)));
  const size_t old = out.size();
  out.resize(old + static_cast<size_t>(n));
  const int64_t got = std::max<int64_t>(QVTIFFReadAt(fStream, at, out.data() + old, n), 0);
  out.resize(old + static_cast<size_t>(got));
}

bool TOldJpegReader::FrameFits(const std::vector<uint8_t>& data, int32_t rows, int64_t& pixels, std::string& why) {
  TQVMemStream s(data.data(), static_cast<int64_t>(data.size()));
  TIOParams fresh;
  std::atomic<bool> failed{false};
  TQVFailure failure;
  TProgressRec silent = NullProgressRec(failed, false, &failure);
  TQVBitmap none;
  try {
    TQVJpegReadOptions header;
    header.Preview = true;
    header.ReadMetaTags = false;
    header.LoadICC = false;
    ReadJpegStreamWith(s, nullptr, none, fresh, silent, header);
  } catch (const std::exception& e) {
    why = QVReason("JPEG", "%s", e.what());
    return false;
  }
  const int32_t w = fresh.Width(), h = fresh.Height();
  if (failed.load()) {
    why = failure.HasReason() ? failure.Reason() : "JPEG: the frame header cannot be read";
    return false;
  }
  if (w <= 0 || h <= 0 || w > fBitmap.Width() || h > fBitmap.Height()) {
    why = QVReason(nullptr, "its %d x %d frame does not fit the %d x %d page", w, h, fBitmap.Width(),
                   fBitmap.Height());
    return false;
  }
  // A progressive frame is buffered whole before its first row comes out.
  pixels = static_cast<int64_t>(w) * (fresh.JPEG_Progressive() ? h : std::min(rows, h));
  return true;
}

int32_t TOldJpegReader::Decode(const std::vector<uint8_t>& data, TProgressRec& codecProgress, bool loadICC,
                               int32_t maxRows) {
  TQVMemStream s(data.data(), static_cast<int64_t>(data.size()));
  TIOParams fresh;
  try {
    TQVJpegReadOptions options;
    options.ReadMetaTags = false;
    options.LoadICC = loadICC;
    options.MaxRows = maxRows;
    options.NativeFormat = fresh.IsNativePixelFormat();
    return ReadJpegStreamWith(s, nullptr, fDecoded, fresh, codecProgress, options);
  } catch (const std::exception& e) {
    fProgress.Fail("JPEG", "%s", e.what());
    return 0;
  }
}

void TOldJpegReader::Paste(int32_t y0, int32_t rows) {
  // A fresh record asks for no native format, so the codec delivers 24-bit rows like the page's.
  if (fDecoded.IsEmpty() || fDecoded.PixelFormat() != fBitmap.PixelFormat()) return;
  const int32_t cols = std::min(fDecoded.Width(), fBitmap.Width());
  const int32_t n = std::min({rows, fDecoded.Height(), fBitmap.Height() - y0});
  if (cols <= 0 || n <= 0) return;
  ++fPasted;
  const size_t bytes = static_cast<size_t>(cols) * 3;
  for (int32_t y = 0; y < n; ++y) {
    const uint8_t* s = fDecoded.ScanLine(y);
    uint8_t* d = fBitmap.ScanLine(y0 + y);
    if (s && d) std::memcpy(d, s, bytes);
  }
}

void TOldJpegReader::ReadStrips() {
  const int32_t height = fBitmap.Height();
  const int32_t rowsPerStrip = std::max(fPage.RowsPerStrip, 1);
  // Strips past the page's last row are surplus and never read.
  const int64_t strips = std::min({static_cast<int64_t>(fPage.StripOffsets.size()),
                                   static_cast<int64_t>(fPage.StripByteCounts.size()),
                                   (static_cast<int64_t>(height) + rowsPerStrip - 1) / rowsPerStrip});
  // The interchange header, clamped to the stream, is read once for all strips.
  std::vector<uint8_t> header;
  Append(static_cast<uint32_t>(fPage.JPEGInterchangeFormat), static_cast<uint32_t>(fPage.JPEGInterchangeFormatLength),
         header);
  // The marker segment that begins strip 0 is repeated in front of every later strip, when
  // strip 0 does begin with a whole one. Markers without a segment (SOI of a strip that is
  // a complete stream, RSTn) begin none.
  std::vector<uint8_t> leading;
  if (strips > 1) {
    uint8_t m[4] = {};
    int64_t at;
    if (QVTIFFAddOffset(fBase, fPage.StripOffsets[0], at) && at < fSize && QVTIFFReadAt(fStream, at, m, 4) == 4 &&
        m[0] == 0xFF && m[1] > 0x01 && m[1] != 0xFF && !(m[1] >= 0xD0 && m[1] <= 0xD9)) {
      const uint64_t length = (uint64_t{m[2]} << 8) | m[3];
      if (length >= 2 && length + 2 <= static_cast<uint64_t>(fSize - at)) Append(fPage.StripOffsets[0], length + 2, leading);
    }
  }
  fPixelBudget = 2 * static_cast<int64_t>(fBitmap.Width()) * height;
  int32_t lastPercent = -1;
  std::vector<uint8_t> data;
  for (int64_t i = 0; i < strips && !Aborting(); ++i) {
    const int32_t y = static_cast<int32_t>(i * rowsPerStrip);
    const int32_t rows = std::min(rowsPerStrip, height - y);
    data = header;
    if (i > 0) data.insert(data.end(), leading.begin(), leading.end());
    Append(fPage.StripOffsets[static_cast<size_t>(i)], fPage.StripByteCounts[static_cast<size_t>(i)], data);
    fBudget -= static_cast<int64_t>(data.size());
    if (fBudget < 0) {
      fProgress.Fail("TIFF", "old-style JPEG strip %lld: the %zu-byte strips with their headers go past %lld bytes "
                     "for a %lld-byte stream", static_cast<long long>(i), data.size(),
                     static_cast<long long>(std::max(kBytesFloor, fSize * kBytesPerStreamByte)),
                     static_cast<long long>(fSize));
      break;
    }
    int64_t pixels = 0;
    std::string why;
    if (!FrameFits(data, rows, pixels, why)) {
      fProgress.Fail("TIFF", "old-style JPEG strip %lld (%zu bytes with its header): %s", static_cast<long long>(i),
                     data.size(), why.c_str());
      break;
    }
    if ((fPixelBudget -= pixels) < 0) {
      fProgress.Fail("TIFF", "old-style JPEG strip %lld: the strips' frames decode more than %lld pixels, twice the "
                     "%d x %d page", static_cast<long long>(i), 2 * static_cast<long long>(fBitmap.Width()) * height,
                     fBitmap.Width(), height);
      break;
    }
    // The codec watches a flag of its own, so that a failure of this strip can be told
    // apart from a cancel, which is mirrored into it whenever the codec reports.
    std::atomic<bool> failed{false};
    TQVFailure stripFailure;
    TProgressRec codecProgress = NullProgressRec(failed, false, &stripFailure);
    codecProgress.Sender = fProgress.Sender;
    const bool single = strips == 1;
    codecProgress.fOnProgress = [this, &failed, single](void*, int32_t per) {
      if (single) fProgress.Report(per);
      if (Aborting()) failed.store(true);
    };
    const int32_t got = Decode(data, codecProgress, false, rows);
    if (Aborting()) break;  // a cancel or an exception: never rescued
    // A strip that fails after more than half of its rows still counts.
    const std::string where = QVReason("TIFF", "old-style JPEG strip %lld: ", static_cast<long long>(i));
    if (failed.load() && 2 * static_cast<int64_t>(got) <= rows) {
      if (!stripFailure.HasReason()) stripFailure.SetReason(QVReason("JPEG", "%d of %d rows decoded", got, rows));
      if (fProgress.Failure) fProgress.Failure->Merge(stripFailure, where);
      fProgress.Abort();
      break;
    }
    if (failed.load())
      fProgress.Warn(QVReason("TIFF", "old-style JPEG strip %lld kept with %d of %d rows: %s", static_cast<long long>(i), got,
                     rows, stripFailure.Reason().c_str()));
    if (fProgress.Failure) fProgress.Failure->MergeWarnings(stripFailure, where);
    Paste(y, got);
    if (!single && fProgress.fOnProgress) {
      const int32_t percent = static_cast<int32_t>((i + 1) * 100 / strips);
      if (percent != lastPercent) {
        lastPercent = percent;
        fProgress.Report(percent);
      }
    }
  }
}

void TOldJpegReader::ReadSingleStream() {
  const uint64_t interchange = static_cast<uint32_t>(fPage.JPEGInterchangeFormat);
  const uint64_t offset = (interchange != 0 || fPage.StripOffsets.empty()) ? interchange : fPage.StripOffsets[0];
  int64_t at;
  if (!QVTIFFAddOffset(fBase, offset, at) || at >= fSize) return;
  fStream.Seek(at, soBeginning);
  const int64_t length = QVGetJpegLength(fStream);
  // Unmeasurable, or running past the stream: not decoded, and no failure either.
  if (length <= 0 || length > fSize - at) return;
  std::vector<uint8_t> data;
  Append(offset, static_cast<uint64_t>(length), data);
  int64_t pixels = 0;
  std::string why;
  if (!FrameFits(data, fBitmap.Height(), pixels, why)) {
    fProgress.Fail("TIFF", "old-style JPEG stream of %lld bytes at byte %lld: %s", static_cast<long long>(length),
                   static_cast<long long>(at), why.c_str());
    return;
  }
  const int32_t got = Decode(data, fProgress, true, -1);
  Paste(0, got);
}

void TOldJpegReader::Run() {
  if (!fBitmap.Allocate(fPage.ImageWidth, fPage.ImageHeight, qv24RGB)) {
    fProgress.Fail("TIFF", "no memory for a %d x %d old-style JPEG page", fPage.ImageWidth, fPage.ImageHeight);
    return;
  }
  fBitmap.Fill(0);
  if (!fPage.StripByteCounts.empty()) ReadStrips();
  else ReadSingleStream();
}

}  // namespace

int64_t LoadSimpleJpegV6(const TTIFFReaderContext& page, TQVStream& stream, int64_t base, TQVBitmap& bitmap,
                         TProgressRec& progress) {
  TOldJpegReader reader(page, stream, base, bitmap, progress);
  reader.Run();
  return reader.Pasted();
}

int64_t QVJpegScanOffset(const uint8_t* data, int64_t size) { return QVJpegWalkHeaderSegments(data, size, {}); }

void WriteOldJpeg(TQVStream& stream, TQVBitmap& bitmap, TQVTIFFIFDWriter& ifd, int32_t quality, uint8_t colorSpace,
                  TProgressRec& progress) {
  TIOParams fresh;
  fresh.SetJPEG_Quality(quality);
  fresh.SetJPEG_ColorSpace(colorSpace);
  TQVMemoryStream jpeg;
  TQVJpegWriteOptions options;
  options.CMYKZeroIsNoInk = true;
  WriteJpegStreamWith(jpeg, bitmap, fresh, progress, options);
  if (progress.IsAborting()) return;
  const int64_t size = jpeg.Size();
  const int64_t position = stream.Position();
  const int64_t k = QVJpegScanOffset(jpeg.Memory(), size);
  constexpr int64_t kMaxOffset = UINT32_MAX;
  if (k < 0) {
    progress.Fail("TIFF", "the %lld-byte JPEG stream made for an old-style JPEG page has no scan", static_cast<long long>(size));
    return;
  }
  if (position < 0 || position + size > kMaxOffset) {
    progress.Fail("TIFF", "a %lld-byte old-style JPEG page at byte %lld would end past the 4 GiB offset limit",
                  static_cast<long long>(size), static_cast<long long>(position));
    return;
  }
  const int64_t written = stream.Write(jpeg.Memory(), size);
  if (written != size) {
    progress.Fail("TIFF", "the output took %lld of the %lld bytes of an old-style JPEG page at byte %lld%s",
                  static_cast<long long>(written), static_cast<long long>(size), static_cast<long long>(position),
                  stream.LastErrorSuffix().c_str());
    return;
  }
  std::atomic<bool> unused{false};
  std::atomic<bool>& aborting = progress.Aborting ? *progress.Aborting : unused;
  const uint32_t offset = static_cast<uint32_t>(position + k), count = static_cast<uint32_t>(size - k);
  ifd.WriteSingleLong(QVTIFFTAG_JPEGIFOFFSET, static_cast<uint32_t>(position));
  ifd.WriteSingleLong(QVTIFFTAG_JPEGIFBYTECOUNT, static_cast<uint32_t>(size));
  ifd.WriteSingleLong(QVTIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(bitmap.Height()));
  ifd.WriteMultiLongEx(stream, QVTIFFTAG_STRIPOFFSETS, aborting, 1, &offset);
  ifd.WriteMultiLongEx(stream, QVTIFFTAG_STRIPBYTECOUNTS, aborting, 1, &count);
  ifd.WriteSingleShort(QVTIFFTAG_JPEGPROC, 1);
  ifd.WriteMultiShort(stream, QVTIFFTAG_YCBCRSUBSAMPLING, aborting, {2, 2});
}

}  // namespace quarvel
