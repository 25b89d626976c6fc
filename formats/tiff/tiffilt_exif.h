// The EXIF block as JPEG's APP1 segment carries it: "Exif", two zero bytes, then a small TIFF
// whose IFD0 holds the EXIF, GPS and Interop directories and whose IFD1, when present, is the
// thumbnail as an old-style JPEG page. Shared by the TIFF and JPEG codecs.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace quarvel {

class TIOParams;
class TQVStream;

// Builds the block from the parameters' EXIF fields (EXIF_Bitmap, when set, becomes IFD1).
// With `withHeader` the buffer starts with "Exif" and two zero bytes, otherwise it is the
// TIFF alone. Answers false, with `buffer` empty, when no block could be built.
bool SaveEXIFToStandardBuffer(const TIOParams& params, std::vector<uint8_t>& buffer, bool withHeader);

// Reads a block that starts with "Exif" and a zero byte into `params` (EXIF fields,
// EXIF_HasEXIFData, the thumbnail into EXIF_Bitmap). True when the header matched.
bool LoadEXIFFromStandardBuffer(const uint8_t* buffer, int64_t length, TIOParams& params);

// Replaces the EXIF data of page `pageIndex` of a classic little-endian TIFF with the block
// of `params`: the block's main-IFD EXIF tags and directory pointers replace the page's, and
// those of them the block lacks are removed. The file is rebuilt in memory first; false,
// with the target untouched, for a big-endian or BigTIFF target, a missing page or a failed
// read or write. With the same stream as source and destination it is rewritten where it
// was read from; a named destination is replaced only once the new file is whole.
bool QVInjectTIFFEXIF(TQVStream& source, TQVStream& dest, const TIOParams& params, int32_t pageIndex);
bool QVInjectTIFFEXIF(const std::string& sourceFile, const std::string& destFile, const TIOParams& params,
                      int32_t pageIndex);

}  // namespace quarvel
