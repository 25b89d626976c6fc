/*
 * Moves EXIF data between parameter sets and TIFF streams. Saving writes the parameters as a TIFF
 * into memory, inserts any EXIF bitmap as a second page with old-style JPEG compression, and can
 * prefix the "Exif" marker. Loading reads tags with TIFFReadStream into a fresh parameter set,
 * copies only its EXIF into the caller's, and attaches a thumbnail decoded from a page.
 * QVSearchEXIFInfo finds a TIFF header in the first 128 KiB of a stream whose first IFD fits in
 * the stream.
 */
#include "formats/tiff/tiffilt_exif.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>

#include "formats/jpeg/jpegfilt.h"
#include "formats/tiff/tiffilt.h"
#include "formats/tiff/tiffilt_internal.h"
#include "formats/tiff/tiffilt_meta.h"
#include "image/bitmap.h"
#include "io/io_params.h"
#include "io/marker_list.h"
#include "io/streams.h"
#include "platform/progress.h"

namespace quarvel {

namespace {

// Largest width or height accepted for an old-style JPEG thumbnail frame.
constexpr int32_t kMaxThumbSide = 400;

// The JPEG stream of an old-style thumbnail page: its frame is measured before anything is
// decoded, so a few bytes can never ask for more than a thumbnail.
bool DecodeJpegThumb(TQVStream& stream, int64_t base, uint64_t offset, uint64_t length, TQVBitmap& thumb) {
  const int64_t size = stream.Size();
  int64_t at;
  // The block must lie wholly inside the stream; comparing length with size - at avoids
  // overflowing at + length.
  if (length == 0 || !QVTIFFAddOffset(base, offset, at) || at >= size || length > static_cast<uint64_t>(size - at))
    return false;
  std::vector<uint8_t> data(static_cast<size_t>(length));
  if (QVTIFFReadAt(stream, at, data.data(), static_cast<int64_t>(length)) != static_cast<int64_t>(length)) return false;
  // Shared with the progress record and checked after each decode pass, since a failed decode may
  // still return normally.
  std::atomic<bool> failed{false};
  TProgressRec silent = NullProgressRec(failed, false);
  try {
    TQVMemStream header(data.data(), static_cast<int64_t>(data.size()));
    TIOParams frame;
    TQVBitmap none;
    TQVJpegReadOptions options;
    options.Preview = true;
    options.ReadMetaTags = false;
    options.LoadICC = false;
    // First pass fills only the frame parameters into a throwaway bitmap, so a frame over 400 on a
    // side is refused before any pixels are decoded.
    ReadJpegStreamWith(header, nullptr, none, frame, silent, options);
    if (failed.load() || frame.Width() <= 0 || frame.Height() <= 0 || frame.Width() > kMaxThumbSide ||
        frame.Height() > kMaxThumbSide)
      return false;
    // The second pass reads the same bytes from their start, with fresh parameters, into the
    // caller's bitmap.
    TQVMemStream body(data.data(), static_cast<int64_t>(data.size()));
    TIOParams fresh;
    options.Preview = false;
    ReadJpegStreamWith(body, nullptr, thumb, fresh, silent, options);
  } catch (const std::exception&) {
    return false;
  }
  return !failed.load() && !thumb.IsEmpty();
}

// Page `page` of the TIFF in `stream` as a thumbnail: an old-style JPEG stream when the page
// points at one, else the page decoder's thumbnail mode (at most 400 x 400 by its tags).
std::shared_ptr<TQVBitmap> DecodeThumb(TQVStream& stream, int64_t base, int32_t page, int32_t orientation) {
  auto thumb = std::make_shared<TQVBitmap>();
  bool littleEndian, bigTIFF;
  int32_t dataPosSize;
  uint64_t first;
  stream.Seek(base, soBeginning);
  if (!TIFFReadHeader(stream, nullptr, littleEndian, bigTIFF, dataPosSize, first, base)) return nullptr;
  TQVTIFFIFDReader ifd;
  ifd.Stream = &stream;
  ifd.StreamBase = base;
  ifd.LittleEndian = littleEndian;
  ifd.IsBigTIFF = bigTIFF;
  ifd.DataPosSize = dataPosSize;
  int32_t count = 0;
  if (!ifd.ReadIFD(page, first, count, false)) return nullptr;
  const int64_t jpegAt = ifd.ReadInteger(QVTIFFTAG_JPEGIFOFFSET, 0);
  const int64_t jpegLength = ifd.ReadInteger(QVTIFFTAG_JPEGIFBYTECOUNT, 0);
  // When both tags are positive the JPEG block is used; if it fails there is no fallback to the
  // page decoder.
  if (jpegAt > 0 && jpegLength > 0) {
    if (!DecodeJpegThumb(stream, base, static_cast<uint64_t>(jpegAt), static_cast<uint64_t>(jpegLength), *thumb))
      return nullptr;
  } else {
    TIOParams fresh;
    fresh.SetImageIndex(page);
    std::atomic<bool> failed{false};
    TProgressRec silent = NullProgressRec(failed, false);
    std::unique_ptr<TQVMask> alpha;
    int32_t numi = 0;
    stream.Seek(base, soBeginning);
    TIFFReadStream(thumb.get(), stream, numi, fresh, silent, false, alpha, true, true, true, false, nullptr);
    if (failed.load() || thumb->IsEmpty()) return nullptr;
  }
  // Only values 2 to 8 change the bitmap; 1, 0 and anything out of range leave it as decoded.
  if (orientation > 1 && orientation <= 8) QVAdjustEXIFOrientation(*thumb, orientation);
  return thumb;
}

}  // namespace

bool SaveEXIFToStandardBuffer(const TIOParams& params, std::vector<uint8_t>& buffer, bool withHeader) {
  buffer.clear();
  TIOParams work;
  work.Assign(params);
  work.SetEXIF_HasEXIFData(true);
  TQVMemoryStream tiff;
  std::atomic<bool> failed{false};
  TProgressRec silent = NullProgressRec(failed, false);
  try {
    // The first call writes the parameter tags as a new TIFF; the second, with true, adds the
    // thumbnail as page index 1 to that same stream.
    if (TIFFWriteStream(tiff, false, nullptr, work, silent) == 0 || failed.load()) return false;
    const TQVBitmap* source = params.EXIF_Bitmap();
    if (source && !source->IsEmpty()) {
      TQVBitmap thumb;
      thumb.Assign(const_cast<TQVBitmap*>(source));
      TIOParams page;
      page.SetTIFF_ImageIndex(1);
      page.SetTIFF_Compression(ioTIFF_OLDJPEG);
      // Insertion reads the header where the stream stands.
      tiff.Seek(0, soBeginning);
      if (TIFFWriteStream(tiff, true, &thumb, page, silent) == 0 || failed.load()) return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  const uint8_t header[6] = {'E', 'x', 'i', 'f', 0, 0};
  // Without the header the buffer is the bare TIFF, starting with its byte-order mark.
  if (withHeader) buffer.assign(header, header + 6);
  buffer.insert(buffer.end(), tiff.Memory(), tiff.Memory() + tiff.Size());
  return true;
}

bool LoadEXIFFromStandardBuffer(const uint8_t* buffer, int64_t length, TIOParams& params) {
  if (!CheckEXIFFromStandardBuffer(buffer, length)) return false;
  // The TIFF starts after the 6-byte "Exif" header; a length under 6 gives an empty stream rather
  // than a negative one.
  TQVMemStream tiff(buffer + 6, std::max<int64_t>(0, length - 6));
  TIOParams fresh;
  std::atomic<bool> failed{false};
  TProgressRec silent = NullProgressRec(failed, false);
  std::unique_ptr<TQVMask> alpha;
  int32_t numi = 0;
  try {
    TIFFReadStream(nullptr, tiff, numi, fresh, silent, true, alpha, true, true, false, true, nullptr);
    // Page 1 is where SaveEXIFToStandardBuffer puts the thumbnail; the thumbnail is turned by the
    // orientation just read.
    fresh.SetEXIF_Bitmap(DecodeThumb(tiff, 0, 1, fresh.TIFF_Orientation()));
  } catch (const std::exception&) {
    // A block that cannot be read further keeps what was read.
  }
  // Only the EXIF part of the fresh parameters reaches the caller, even when reading stopped
  // early.
  QVCopyEXIF(fresh, params);
  params.SetEXIF_HasEXIFData(true);
  return true;
}

void QVCopyEXIF(const TIOParams& source, TIOParams& dest) { dest.AssignEXIF(source); }

bool IsValidEXIFIFD(TQVStream& stream, int64_t position, bool littleEndian) {
  const int64_t size = stream.Size();
  uint8_t count[2];
  if (position < 0 || position > size - 2 || QVTIFFReadAt(stream, position, count, 2) != 2) return false;
  const int64_t n = static_cast<int64_t>(QVTIFFLoadUInt(count, 2, littleEndian));
  // An IFD with n entries needs 2 + 12n + 4 bytes from its position; n = 3 needs 42, so a 3-entry
  // IFD at 100 needs a stream of at least 142 bytes.
  return n >= 1 && n <= 0x7FFF && 2 + 12 * n + 4 <= size - position;
}

int64_t QVSearchEXIFInfo(TQVStream& stream) {
  TQVStreamPositionGuard guard(stream);
  const int64_t size = stream.Size();
  // At most 128 KiB is scanned; fewer than 8 bytes cannot hold a TIFF header.
  std::vector<uint8_t> head(static_cast<size_t>(std::clamp<int64_t>(size, 0, 131072)));
  if (head.size() < 8 || QVTIFFReadAt(stream, 0, head.data(), static_cast<int64_t>(head.size())) != static_cast<int64_t>(head.size()))
    return -1;
  const uint8_t exif[4] = {'E', 'x', 'i', 'f'};
  const auto found = std::search(head.begin(), head.end(), exif, exif + 4);
  // Scanning starts at the first "Exif" found, or at 0 when there is none.
  const size_t from = found == head.end() ? 0 : static_cast<size_t>(found - head.begin());
  for (size_t k = from; k + 8 <= head.size(); ++k) {
    const bool ii = head[k] == 'I' && head[k + 1] == 'I', mm = head[k] == 'M' && head[k + 1] == 'M';
    if (!ii && !mm) continue;
    const uint64_t version = QVTIFFLoadUInt(&head[k + 2], 2, ii);
    // Only three version values are accepted after the byte-order mark.
    if (version != 42 && version != 20306 && version != 21330) continue;
    const int64_t first = static_cast<int64_t>(QVTIFFLoadUInt(&head[k + 4], 4, ii));
    // The offset may count from the file or from the header.
    if (IsValidEXIFIFD(stream, first, ii) || IsValidEXIFIFD(stream, static_cast<int64_t>(k) + first, ii))
      return static_cast<int64_t>(k);
  }
  return -1;
}

bool QVLoadParamsFromTIFF(TQVStream& stream, TIOParams& params, int32_t) {
  TQVStreamPositionGuard guard(stream);
  // Cleared first so a bitmap from an earlier load does not survive this one.
  params.SetEXIF_Bitmap(nullptr);
  std::atomic<bool> failed{false};
  TProgressRec silent = NullProgressRec(failed, false);
  std::unique_ptr<TQVMask> alpha;
  int32_t numi = 0;
  TIFFReadStream(nullptr, stream, numi, params, silent, true, alpha, true, true, false, false, nullptr);
  return true;
}

bool QVLoadEXIFFromTIFF(TQVStream& stream, TIOParams& params, bool loadXMP) {
  TQVStreamPositionGuard guard(stream);
  // Taken before reading, since DecodeThumb needs the TIFF's own start as its base while the guard
  // restores the position only on return.
  const int64_t start = stream.Position();
  TIOParams fresh;
  std::atomic<bool> failed{false};
  TProgressRec silent = NullProgressRec(failed, false);
  std::unique_ptr<TQVMask> alpha;
  int32_t numi = 0;
  TIFFReadStream(nullptr, stream, numi, fresh, silent, true, alpha, true, true, false, true, nullptr);
  QVCopyEXIF(fresh, params);
  params.SetEXIF_HasEXIFData(true);
  if (loadXMP) params.SetXMP_Info(fresh.XMP_Info());
  // The smaller of the first two pages that decodes as a thumbnail and is not all black;
  // two pages of one width give none.
  std::shared_ptr<TQVBitmap> pages[2];
  for (int32_t k = 0; k < 2; ++k) {
    // Orientation 1 leaves both candidate pages as decoded.
    pages[k] = DecodeThumb(stream, start, k, 1);
    if (pages[k] && (pages[k]->Width() <= 0 || pages[k]->IsAllBlack())) pages[k].reset();
  }
  const auto narrower = [](const std::shared_ptr<TQVBitmap>& a, const std::shared_ptr<TQVBitmap>& b) {
    return a && (!b || a->Width() < b->Width());
  };
  // Widths 160 and 120 pick page 1; a single decodable page is picked alone; two of 160 give no
  // bitmap, since neither is narrower.
  params.SetEXIF_Bitmap(narrower(pages[0], pages[1]) ? pages[0] : narrower(pages[1], pages[0]) ? pages[1] : nullptr);
  return true;
}

}  // namespace quarvel
