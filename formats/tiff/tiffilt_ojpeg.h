// Old-style JPEG inside TIFF (compression 6, or a stray JPEGInterchangeFormat): the page
// reader and the writer of such pages. Not part of the codec's interface.
#pragma once
#include <cstdint>

namespace quarvel {

class TQVStream;
class TQVBitmap;
class TQVTIFFIFDWriter;
struct TProgressRec;
class TTIFFReaderContext;

// Decodes an old-style page into `bitmap`, allocated here as qv24RGB at the page size and
// cleared first. With StripByteCounts every strip is decoded as the interchange header plus
// the strip; without, the one stream at JPEGInterchangeFormat (or the first strip) is. No
// JPEG frame may be larger than the page. Failures only set the progress abort flag.
// Returns the strips (or streams) that reached the bitmap.
int64_t LoadSimpleJpegV6(const TTIFFReaderContext& page, TQVStream& stream, int64_t base, TQVBitmap& bitmap,
                         TProgressRec& progress);

// Appends `bitmap` as one complete JPEG stream at the stream's position and records the
// page's old-style tags (513, 514, 273 at the start-of-scan marker, 279, 278, 512, 530) in
// `ifd`. Library errors leave as EQVJpegException; other failures set the abort flag.
void WriteOldJpeg(TQVStream& stream, TQVBitmap& bitmap, TQVTIFFIFDWriter& ifd, int32_t quality, uint8_t colorSpace,
                  TProgressRec& progress);

// Offset of the start-of-scan marker, found by walking the marker segments from SOI; -1
// when the stream does not reach one.
int64_t QVJpegScanOffset(const uint8_t* data, int64_t size);

}  // namespace quarvel
