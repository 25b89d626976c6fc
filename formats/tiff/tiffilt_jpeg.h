// JPEG inside TIFF: the compression-7 strip writer and the strip/tile decoder. Every stream
// handed to the JPEG codec is a complete memory stream; the page's own parameters never
// steer a strip decode.
#pragma once
#include <cstdint>

namespace quarvel {

class TQVStream;
class TQVBitmap;
class TIOParams;
struct TProgressRec;
class TTIFFReaderContext;

// Writes `bitmap` as one complete JPEG stream (SOI..EOI) at the stream's position, with a
// fresh parameter record holding only the quality and colour space. CMYK goes out as
// 0 = no ink, as TIFF readers expect. Library errors leave as EQVJpegException.
void WriteStripJpeg(TQVStream& stream, TQVBitmap& bitmap, int32_t quality, uint8_t colorSpace,
                    TProgressRec& progress);

// Decodes a compression-7 page (strips or tiles) of `page` into `bitmap`, already allocated
// at the page size in the page's pixel format. Failures only set the progress abort flag.
// Returns the strips or tiles that reached the bitmap.
int64_t QVTIFFReadJpegPage(const TTIFFReaderContext& page, TQVStream& stream, int64_t base, int32_t pageWidth,
                           int32_t pageHeight, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress);

}  // namespace quarvel
