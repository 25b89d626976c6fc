// JPEG compression inside TIFF pages (compression 7). Each strip or tile is a JPEG stream of
// its own (abbreviated when the page has JPEGTables) and is decoded through a temporary
// bitmap. The codec's own frame is never trusted: only the part of the decoded bitmap that
// lies inside both the strip and the page is copied, after converting to the page's format.
#include "formats/tiff/tiffilt_jpeg.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <vector>

#include "formats/jpeg/jpegfilt.h"
#include "formats/tiff/tiffilt.h"
#include "formats/tiff/tiffilt_internal.h"
#include "image/bitmap.h"
#include "io/io_params.h"
#include "io/streams.h"
#include "platform/progress.h"
#include "platform/size_gate.h"

namespace quarvel {

void WriteStripJpeg(TQVStream& stream, TQVBitmap& bitmap, int32_t quality, uint8_t colorSpace,
                    TProgressRec& progress) {
  // A fresh record means that DPI, EXIF or scaling settings of the caller's parameters cannot
  // reach the strip's JPEG stream.
  TIOParams fresh;
  fresh.SetJPEG_Quality(quality);
  fresh.SetJPEG_ColorSpace(colorSpace);
  TQVJpegWriteOptions options;
  options.CMYKZeroIsNoInk = true;
  WriteJpegStreamWith(stream, bitmap, fresh, progress, options);
}

namespace {

// The page's fields a strip decode may overwrite, and the reading options that must not
// reach it (scaling, thumbnail mode, a requested size).
class TStripParamsGuard {
 public:
  // Saves every field a nested JPEG decode can rewrite, then forces full-size decoding with no
  // thumbnail and no requested size (Width and Height 0), so each block decodes at its stored size
  // whatever the caller asked for the page.
  explicit TStripParamsGuard(TIOParams& p)
      : fP(p), fDpiX(p.DpiX()), fDpiY(p.DpiY()), fWidth(p.Width()), fHeight(p.Height()),
        fOrigW(p.OriginalWidth()), fOrigH(p.OriginalHeight()), fCount(p.ImageCount()), fScale(p.JPEG_Scale()),
        fThumb(p.JPEG_GetExifThumbnail()) {
    p.SetJPEG_Scale(ioJPEG_FULLSIZE);
    p.SetJPEG_GetExifThumbnail(false);
    p.SetWidth(0);
    p.SetHeight(0);
  }
  // Restoring in the destructor keeps the page's image count, resolution and sizes even when the
  // decode throws or returns early; one guard spans exactly one block decode.
  ~TStripParamsGuard() {
    fP.SetImageCount(fCount);
    fP.SetDpiX(fDpiX);
    fP.SetDpiY(fDpiY);
    fP.SetWidth(fWidth);
    fP.SetHeight(fHeight);
    fP.SetOriginalWidth(fOrigW);
    fP.SetOriginalHeight(fOrigH);
    fP.SetJPEG_Scale(fScale);
    fP.SetJPEG_GetExifThumbnail(fThumb);
  }
  TStripParamsGuard(const TStripParamsGuard&) = delete;
  TStripParamsGuard& operator=(const TStripParamsGuard&) = delete;

 private:
  TIOParams& fP;
  int32_t fDpiX, fDpiY, fWidth, fHeight, fOrigW, fOrigH, fCount;
  uint8_t fScale;
  bool fThumb;
};

// Decodes one page block by block. ReadBlock fills fData from the file, DecodeBlock runs the JPEG
// codec on it into a temporary bitmap, and Paste copies the clipped result into the page bitmap.
// fPasted counts the blocks that wrote at least one row.
class TJpegPageReader {
 public:
  TJpegPageReader(const TTIFFReaderContext& page, TQVStream& stream, int64_t base, TQVBitmap& bitmap,
                  TIOParams& params, TProgressRec& progress)
      : fPage(page), fStream(stream), fBase(base), fSize(stream.Size()), fBitmap(bitmap), fParams(params),
        fProgress(progress), fBudget(fSize) {}

  void Run(int32_t pageWidth, int32_t pageHeight);
  int64_t Pasted() const { return fPasted; }

 private:
  bool Aborting() const { return fProgress.IsAborting(); }
  // The block's bytes, clamped to the stream; false when none lie in it or the page has
  // read more than its stream (blocks that all claim one large range).
  bool ReadBlock(int64_t index, uint64_t offset, uint64_t count);
  void DecodeBlock(int64_t index, int32_t x0, int32_t y0, int32_t width, int32_t rows, bool single, int64_t blocks);
  const char* BlockName() const { return fPage.TileWidth > 0 || fPage.TileLength > 0 ? "tile" : "strip"; }
  void Paste(TQVBitmap& decoded, int32_t x0, int32_t y0, int32_t width, int32_t rows);

  const TTIFFReaderContext& fPage;
  TQVStream& fStream;
  int64_t fBase, fSize;
  TQVBitmap& fBitmap;
  TIOParams& fParams;
  TProgressRec& fProgress;
  // Bytes the page may still read, starting at the stream's size. Each block subtracts its clamped
  // length, so blocks that all point at one range cannot make the page read more than the file's
  // size in total.
  int64_t fBudget;
  std::vector<uint8_t> fData;
  int32_t fLastPercent = -1;
  int64_t fPasted = 0;
};

bool TJpegPageReader::ReadBlock(int64_t index, uint64_t offset, uint64_t count) {
  fData.clear();
  int64_t at;
  // Offsets count from fBase. An overflowing sum or a start at or past the end only warns and
  // skips the block, and the page goes on.
  if (!QVTIFFAddOffset(fBase, offset, at) || at >= fSize) {
    fProgress.Warn(QVReason("TIFF", "JPEG %s %lld starts at byte %llu, past the end of the %lld-byte stream; it is left black",
                   BlockName(), static_cast<long long>(index), static_cast<unsigned long long>(offset),
                   static_cast<long long>(fSize)));
    return false;
  }
  // Clamps the declared count to what the stream holds. Example: a count of 5000 at byte 9000 of a
  // 10000-byte stream reads 1000 bytes; Run's UINT64_MAX for a zero count reads to the stream's
  // end.
  const int64_t length = static_cast<int64_t>(std::min<uint64_t>(count, static_cast<uint64_t>(fSize - at)));
  if (length <= 0) return false;
  fBudget -= length;
  // Exceeding the budget ends the page through Fail, unlike a block that starts past the end,
  // which only warns.
  if (fBudget < 0) {
    fProgress.Fail("TIFF", "JPEG %s %lld: %lld bytes at byte %lld go past what a page may read, the %lld-byte stream",
                   BlockName(), static_cast<long long>(index), static_cast<long long>(length),
                   static_cast<long long>(at), static_cast<long long>(fSize));
    return false;
  }
  fData.resize(static_cast<size_t>(length));
  fStream.Seek(at, soBeginning);
  // A negative read result counts as nothing. fData shrinks to the bytes actually read, and an
  // empty read makes the block count as unreadable.
  const int64_t got = std::max<int64_t>(fStream.Read(fData.data(), length), 0);
  fData.resize(static_cast<size_t>(got));
  return got > 0;
}

void TJpegPageReader::Paste(TQVBitmap& decoded, int32_t x0, int32_t y0, int32_t width, int32_t rows) {
  if (decoded.IsEmpty()) return;
  // The decoded block may come in another pixel format than the page's; it is converted first, and
  // a conversion that fails ends the page.
  if (decoded.PixelFormat() != fBitmap.PixelFormat()) {
    decoded.SetPixelFormat(fBitmap.PixelFormat());
    if (decoded.IsEmpty() || decoded.PixelFormat() != fBitmap.PixelFormat()) {
      fProgress.Fail("TIFF", "a decoded %d x %d JPEG block cannot be converted to the page's pixel format %d",
                     decoded.Width(), decoded.Height(), static_cast<int>(fBitmap.PixelFormat()));
      return;
    }
  }
  // Clips to the smallest of the decoded size, the block's nominal size and the room left in the
  // page, so an oversized JPEG frame or a last tile hanging past the page edge never writes
  // outside the bitmap.
  const int32_t cols = std::min({decoded.Width(), width, fBitmap.Width() - x0});
  const int32_t n = std::min({decoded.Height(), rows, fBitmap.Height() - y0});
  if (cols <= 0 || n <= 0) return;
  ++fPasted;
  const int64_t bits = fBitmap.BitCount();
  const int64_t firstBit = bits * x0, bitCount = bits * cols;
  // Tiles start on whole bytes for every format of 8 or more bits; 1-bit pages copy by pixel.
  const bool bytewise = firstBit % 8 == 0 && (bitCount % 8 == 0 || x0 + cols == fBitmap.Width());
  for (int32_t y = 0; y < n; ++y) {
    const uint8_t* s = decoded.ScanLine(y);
    uint8_t* d = fBitmap.ScanLine(y0 + y);
    if (!s || !d) continue;
    if (bytewise) {
      std::memcpy(d + firstBit / 8, s, static_cast<size_t>((bitCount + 7) / 8));
    } else {
      for (int32_t x = 0; x < cols; ++x) {
        // Each bit is set or cleared on its own with the MSB-first mask, so pixels of a
        // neighbouring tile that share the byte keep their value.
        const bool on = (s[x >> 3] & qvbitmask1[x & 7]) != 0;
        const int32_t dx = x0 + x;
        if (on) d[dx >> 3] |= qvbitmask1[dx & 7];
        else d[dx >> 3] &= static_cast<uint8_t>(~qvbitmask1[dx & 7]);
      }
    }
  }
}

void TJpegPageReader::DecodeBlock(int64_t index, int32_t x0, int32_t y0, int32_t width, int32_t rows, bool single,
                                  int64_t blocks) {
  // The tables stream is passed only when the page has JPEGTables, and abbreviated strips take
  // their tables from it.
  TQVMemStream strip(fData.data(), static_cast<int64_t>(fData.size()));
  const bool withTables = !fPage.JPEGTables.empty();
  TQVMemStream tables(fPage.JPEGTables.data(), static_cast<int64_t>(fPage.JPEGTables.size()));
  // Components of an RGB page with shared tables come unconverted and in stored order.
  const bool raw = withTables && fPage.PhotometricInterpretation == 2;
  TQVBitmap decoded;
  // The temporary bitmap is allocated at the block's nominal size in the page's format before
  // decoding.
  if (!decoded.Allocate(width, rows, fBitmap.PixelFormat())) {
    fProgress.Fail("TIFF", "no memory for a %d x %d JPEG %s", width, rows, BlockName());
    return;
  }
  // The codec's reason and warnings come back with the block they belong to.
  TQVFailure blockFailure;
  // The page's failure record is swapped for a block-local one during the decode, so the codec's
  // reasons land in blockFailure. They are merged back, prefixed with the block, only after the
  // guard has restored the parameters.
  TQVFailure* const pageFailure = fProgress.Failure;
  TProgressRec silent = NullProgressRec(fProgress.Aborting, false, &blockFailure);
  // A page of one block decodes with the page's own progress, so the codec reports percentages
  // itself. With several blocks the codec gets a silent record sharing the abort flag, and
  // progress is reported per block below.
  TProgressRec& codecProgress = single ? fProgress : silent;
  fProgress.Failure = &blockFailure;
  {
    TStripParamsGuard guard(fParams);
    try {
      TQVJpegReadOptions options;
      options.Raw = raw;
      options.ReadMetaTags = false;
      options.InvertCMYK = true;  // TIFF's CMYK is 0 = no ink
      options.FreeICC = false;
      options.NativeFormat = fParams.IsNativePixelFormat();
      ReadJpegStreamWith(strip, withTables ? &tables : nullptr, decoded, fParams, codecProgress, options);
    } catch (const std::exception& e) {
      // Bad JPEGTables: the page ends through the abort flag like any other decoding failure.
      fProgress.Fail("JPEG", "%s", e.what());
    }
  }
  fProgress.Failure = pageFailure;
  if (pageFailure)
    pageFailure->Merge(blockFailure, QVReason("TIFF", "JPEG %s %lld (%zu bytes): ", BlockName(),
                                              static_cast<long long>(index), fData.size()));
  // Example: with 8 blocks, after the third val is 3 and percent is 37; Report fires only when the
  // whole-number percent changes.
  if (!single && fProgress.fOnProgress && blocks > 0) {
    ++fProgress.val;
    const int32_t percent = static_cast<int32_t>(fProgress.val * (100.0 / static_cast<double>(blocks)));
    if (percent != fLastPercent) {
      fLastPercent = percent;
      fProgress.Report(percent);
    }
  }
  // An abort set by the codec, by Fail or by the user stops the block before anything reaches the
  // page bitmap.
  if (Aborting()) return;
  // For raw RGB, the first and third byte of each 3-byte pixel are swapped so the stored component
  // order becomes the bitmap's; only 24-bit results are touched.
  if (raw && decoded.PixelFormat() == qv24RGB) {
    for (int32_t y = 0; y < decoded.Height(); ++y) {
      uint8_t* p = decoded.ScanLine(y);
      if (!p) continue;
      for (int32_t x = 0; x < decoded.Width(); ++x, p += 3) std::swap(p[0], p[2]);
    }
  }
  Paste(decoded, x0, y0, width, rows);
}

void TJpegPageReader::Run(int32_t pageWidth, int32_t pageHeight) {
  const int32_t width = fBitmap.Width(), height = fBitmap.Height();
  const bool tiled = fPage.TileWidth > 0 || fPage.TileLength > 0;
  fProgress.val = 0;
  if (!tiled) {
    // A RowsPerStrip of 0 or less counts as 1. Example: height 100 with 32 rows per strip gives 4
    // strips at y 0, 32, 64 and 96, the last with 4 rows; fewer offsets lower that count.
    const int32_t rowsPerStrip = std::max(fPage.RowsPerStrip, 1);
    const int64_t strips = std::min<int64_t>(static_cast<int64_t>(fPage.StripOffsets.size()),
                                             (static_cast<int64_t>(height) + rowsPerStrip - 1) / rowsPerStrip);
    fProgress.per2 = 100.0 / static_cast<double>(std::max<int64_t>(strips, 1));
    for (int64_t i = 0; i < strips && !Aborting(); ++i) {
      const int32_t y = static_cast<int32_t>(i * rowsPerStrip);
      const int32_t rows = std::min(rowsPerStrip, height - y);
      // A missing or zero byte count becomes UINT64_MAX, so ReadBlock takes everything from the
      // offset to the stream's end.
      const uint64_t count = static_cast<size_t>(i) < fPage.StripByteCounts.size() ? fPage.StripByteCounts[i] : 0;
      if (ReadBlock(i, fPage.StripOffsets[i], count == 0 ? UINT64_MAX : count))
        DecodeBlock(i, 0, y, width, rows, strips == 1, strips);
    }
    return;
  }
  const int32_t tw = fPage.TileWidth, tl = fPage.TileLength;
  if (!QVImageSizeGate("TIFF", tw, tl)) {
    fProgress.Fail("TIFF", "JPEG tiles of %d x %d pixels: the limit is %lld pixels", tw, tl,
                   static_cast<long long>(QVTIFFPixelLimit()));
    return;
  }
  // Tiled pages that store their offsets under the strip tags fall back to StripOffsets and
  // StripByteCounts.
  const std::vector<uint64_t>& offsets = fPage.TileOffsets.empty() ? fPage.StripOffsets : fPage.TileOffsets;
  const std::vector<uint64_t>& counts = fPage.TileOffsets.empty() ? fPage.StripByteCounts : fPage.TileByteCounts;
  // Example: a 300 x 200 page with 128 x 128 tiles gives 3 across and 2 down, so 6 tiles, limited
  // to the offsets present.
  const int64_t across = (static_cast<int64_t>(pageWidth) + tw - 1) / tw;
  const int64_t down = (static_cast<int64_t>(pageHeight) + tl - 1) / tl;
  const int64_t tiles = std::min<int64_t>(across * down, static_cast<int64_t>(offsets.size()));
  const int32_t getTile = fParams.TIFF_GetTile();
  // A requested tile past the last one fails the page. Otherwise decoding starts at that index,
  // places the tile at 0,0 and stops after it.
  if (getTile >= 0 && getTile >= tiles) {
    fProgress.Fail("TIFF", "tile %d was asked for; the page has %lld JPEG tiles", getTile, static_cast<long long>(tiles));
    return;
  }
  fProgress.per2 = 100.0 / static_cast<double>(std::max<int64_t>(tiles, 1));
  // Tiles missing from the file leave black, never old pixels.
  fBitmap.Fill(0);
  int32_t x = 0, y = 0;
  // Tiles fill the page one row of tiles at a time; y reaching the bitmap height ends the loop
  // even when offsets remain.
  for (int64_t i = std::max(getTile, 0); i < tiles && y < height && !Aborting(); ++i) {
    const uint64_t count = static_cast<size_t>(i) < counts.size() ? counts[i] : 0;
    if (ReadBlock(i, offsets[i], count == 0 ? UINT64_MAX : count))
      DecodeBlock(i, x, y, tw, tl, tiles == 1 || getTile >= 0, tiles);
    if (getTile >= 0) break;
    x += tw;
    // Wrapping uses the bitmap width, so the last tile of a row may extend past the edge, where
    // Paste clips it.
    if (x >= width) {
      x = 0;
      y += tl;
    }
  }
}

}  // namespace

int64_t QVTIFFReadJpegPage(const TTIFFReaderContext& page, TQVStream& stream, int64_t base, int32_t pageWidth,
                           int32_t pageHeight, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress) {
  // A page where every block was unreadable, failed or clipped away returns 0.
  TJpegPageReader reader(page, stream, base, bitmap, params, progress);
  reader.Run(pageWidth, pageHeight);
  return reader.Pasted();
}

}  // namespace quarvel
