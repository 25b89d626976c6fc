// The Windows bitmap codec: BMP files (Windows and OS/2 headers, 1 to 32 bits, RLE4, RLE8,
// bit fields, top-down rows) read and written; icon (ICO) and cursor (CUR) entries read, and
// icon files with one or several images written. Everything read is hostile: header sizes,
// palettes, offsets and runs are checked against the stream before anything is allocated
// or written, and a bad file ends in the progress record's abort flag with a reason.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "io/io_params.h"

namespace quarvel {

class TQVStream;
class TQVBitmap;
class TQVMask;
class TIOParams;
struct TProgressRec;

// Reads a BMP from the current position. blockDim > 0: the bytes that belong to it.
// missingFileHead: the data starts at the info header. With preview only the parameters are
// filled. A 32-bit file's alpha comes back in `alpha` (created when null) unless ignoreAlpha;
// it is reset when the file carries none.
void BMPReadStream(TQVStream& stream, TQVBitmap* bitmap, int64_t blockDim, TIOParams& params, TProgressRec& progress,
                   bool preview, bool missingFileHead, std::unique_ptr<TQVMask>& alpha, bool ignoreAlpha);

// Writes a complete BMP from the current position; the bit count comes from params
// (BitsPerSample, SamplesPerPixel), the header from BMP_Version, RLE from BMP_Compression.
// save32BitAsAlpha: an alpha channel makes a 32-bit file; otherwise it is merged over white.
// The caller's bitmap is never changed.
void BMPWriteStream(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress,
                    bool save32BitAsAlpha);

// One row of indices (one byte a pixel, also for 4 bits) run-length encoded, end-of-line
// included; appended to `out`. Returns the bytes appended.
int32_t CompressRLE8row(const uint8_t* row, int32_t width, std::vector<uint8_t>& out);
int32_t CompressRLE4row(const uint8_t* row, int32_t width, std::vector<uint8_t>& out);

// The icon directory's image count at the current position (position restored); 1 for a
// plain bitmap ("BM"), which the icon reader reads as one image.
int32_t _EnumICOImStream(TQVStream& stream);

// Reads entry ICO_ImageIndex (CUR_ImageIndex) of the icon (cursor) at the current position.
// An index outside the directory returns without reading and without a failure. A plain
// bitmap read as an icon goes to the BMP reader. Entries stored as PNG go to the registered
// PNG reader; without one they fail ("PNG entry in icon not supported").
// Raises EQVException "Unsupported pixel format" for a native read of a bit count other than
// 1, 4, 8, 24, 32, and "Not valid 256x256 Icon" (exceptionOnInvalidSize) as described in the
// reader.
void ICOReadStream(TQVStream& stream, TQVBitmap* bitmap, TIOParams& params, bool preview, TProgressRec& progress,
                   std::unique_ptr<TQVMask>& alpha, bool ignoreAlpha, bool exceptionOnInvalidSize);
void CURReadStream(TQVStream& stream, TQVBitmap* bitmap, TIOParams& params, bool preview, TProgressRec& progress,
                   std::unique_ptr<TQVMask>& alpha, bool ignoreAlpha);

// Writes an icon with one entry per size, each a resampled copy of `bitmap` in the layout of
// the matching bit count (0: from params). Sizes must lie in 1..256.
void ICOWriteStream(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress,
                    const std::vector<TQVIconSize>& sizes, const std::vector<int32_t>& bitCounts);

// One image of ICOWriteStream2: a bitmap at its own size and its parameters.
struct TQVIconHolder {
  TQVBitmap* Bitmap = nullptr;
  TIOParams* Params = nullptr;
};
// Writes an icon with one entry per holder, each at the holder's own size and layout.
void ICOWriteStream2(TQVStream& stream, const std::vector<TQVIconHolder>& holders, TProgressRec& progress);

// The multi-image controller's icon save, one image at a time: a new icon (insert false), or
// the icon at the stream position rewritten with the image as entry params.ImageIndex()
// (out of range: appended), each entry in its own layout as ICOWriteStream2 makes it.
// Returns the entries the icon then has; 0 on failure.
int32_t ICOWritePage(TQVStream& stream, bool insert, TQVBitmap* bitmap, TIOParams& params, TProgressRec& progress);

// Start-up step (bmp_register.cpp): BMP, ICO and CUR readers, BMP and ICO writers, the icon
// frame counter and the icon and cursor page readers of the multi-image controller.
void QVRegisterBMP();

}  // namespace quarvel
