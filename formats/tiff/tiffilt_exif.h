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

// Every EXIF and GPS field, the EXIF tag list, the maker note and the thumbnail from `source`
// to `dest` (the resolution and orientation through their setters, so linked fields follow).
void QVCopyEXIF(const TIOParams& source, TIOParams& dest);

// Whether an IFD of 1..0x7FFF entries lies wholly in the stream at `position`.
bool IsValidEXIFIFD(TQVStream& stream, int64_t position, bool littleEndian);
// The offset of the first TIFF header (after "Exif" when the first 128 KiB hold it) whose
// first IFD is valid, taken from the file or from the header; -1 when none. The position is
// restored.
int64_t QVSearchEXIFInfo(TQVStream& stream);
// For readers of TIFF-structured files: page TIFF_ImageIndex of the TIFF at the stream's
// position into `params`, parameters only; the position is restored. Always true.
bool QVLoadParamsFromTIFF(TQVStream& stream, TIOParams& params, int32_t unused);
// Page 0 of the TIFF at the stream's position as an EXIF block into `params` (and its XMP
// when asked), with the narrower of pages 0 and 1 that decodes as a thumbnail. Always true.
bool QVLoadEXIFFromTIFF(TQVStream& stream, TIOParams& params, bool loadXMP);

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
