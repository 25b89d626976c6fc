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

constexpr int32_t kMaxThumbSide = 400;

// The JPEG stream of an old-style thumbnail page: its frame is measured before anything is
// decoded, so a few bytes can never ask for more than a thumbnail.
bool DecodeJpegThumb(TQVStream& stream, uint64_t offset, uint64_t length, TQVBitmap& thumb) {
  const int64_t size = stream.Size();
  int64_t at;
  if (length == 0 || !QVTIFFAddOffset(0, offset, at) || at >= size || length > static_cast<uint64_t>(size - at))
    return false;
  std::vector<uint8_t> data(static_cast<size_t>(length));
  if (QVTIFFReadAt(stream, at, data.data(), static_cast<int64_t>(length)) != static_cast<int64_t>(length)) return false;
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
    ReadJpegStreamWith(header, nullptr, none, frame, silent, options);
    if (failed.load() || frame.Width() <= 0 || frame.Height() <= 0 || frame.Width() > kMaxThumbSide ||
        frame.Height() > kMaxThumbSide)
      return false;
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
std::shared_ptr<TQVBitmap> DecodeThumb(TQVStream& stream, int32_t page, int32_t orientation) {
  auto thumb = std::make_shared<TQVBitmap>();
  bool littleEndian, bigTIFF;
  int32_t dataPosSize;
  uint64_t first;
  stream.Seek(0, soBeginning);
  if (!TIFFReadHeader(stream, nullptr, littleEndian, bigTIFF, dataPosSize, first, 0)) return nullptr;
  TQVTIFFIFDReader ifd;
  ifd.Stream = &stream;
  ifd.LittleEndian = littleEndian;
  ifd.IsBigTIFF = bigTIFF;
  ifd.DataPosSize = dataPosSize;
  int32_t count = 0;
  if (!ifd.ReadIFD(page, first, count, false)) return nullptr;
  const int64_t jpegAt = ifd.ReadInteger(QVTIFFTAG_JPEGIFOFFSET, 0);
  const int64_t jpegLength = ifd.ReadInteger(QVTIFFTAG_JPEGIFBYTECOUNT, 0);
  if (jpegAt > 0 && jpegLength > 0) {
    if (!DecodeJpegThumb(stream, static_cast<uint64_t>(jpegAt), static_cast<uint64_t>(jpegLength), *thumb))
      return nullptr;
  } else {
    TIOParams fresh;
    fresh.SetImageIndex(page);
    std::atomic<bool> failed{false};
    TProgressRec silent = NullProgressRec(failed, false);
    std::unique_ptr<TQVMask> alpha;
    int32_t numi = 0;
    stream.Seek(0, soBeginning);
    TIFFReadStream(thumb.get(), stream, numi, fresh, silent, false, alpha, true, true, true, false, nullptr);
    if (failed.load() || thumb->IsEmpty()) return nullptr;
  }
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
  if (withHeader) buffer.assign(header, header + 6);
  buffer.insert(buffer.end(), tiff.Memory(), tiff.Memory() + tiff.Size());
  return true;
}

bool LoadEXIFFromStandardBuffer(const uint8_t* buffer, int64_t length, TIOParams& params) {
  if (!CheckEXIFFromStandardBuffer(buffer, length)) return false;
  TQVMemStream tiff(buffer + 6, std::max<int64_t>(0, length - 6));
  TIOParams fresh;
  std::atomic<bool> failed{false};
  TProgressRec silent = NullProgressRec(failed, false);
  std::unique_ptr<TQVMask> alpha;
  int32_t numi = 0;
  try {
    TIFFReadStream(nullptr, tiff, numi, fresh, silent, true, alpha, true, true, false, true, nullptr);
    fresh.SetEXIF_Bitmap(DecodeThumb(tiff, 1, fresh.TIFF_Orientation()));
  } catch (const std::exception&) {
    // A block that cannot be read further keeps what was read.
  }
  params.AssignEXIF(fresh);
  params.SetEXIF_HasEXIFData(true);
  return true;
}

}  // namespace quarvel
