// Content tests of the formats, as format detection needs them. Each reads from the current
// position and leaves the position where it found it; none raises. The codecs use these
// rather than keeping copies of their own. The TIFF and HD Photo tests belong to the TIFF
// codec, which hands them to detection at its registration.
#pragma once
#include <cstdint>
#include <vector>

#include "io/file_types.h"

namespace quarvel {

class TQVStream;

// Icons and cursors: a directory of non-empty entries whose data lies after the directory.
bool ICOTryStream(TQVStream& stream);
bool CURTryStream(TQVStream& stream);
// The entry count of the icon directory at the current position (no validation).
int32_t EnumICOImStream(TQVStream& stream);

bool IsPNGStream(TQVStream& stream);
bool TryTGA(TQVStream& stream);
// A PNM header with positive width and height. Comments are skipped, not kept, and one
// longer than QVPXMMaxCommentLength ends the test (false).
constexpr int64_t QVPXMMaxCommentLength = 65536;
bool TryPXM(TQVStream& stream);

// DCX: the page offsets that follow the magic (up to the first 0, at most 1024).
std::vector<uint32_t> QVDCXReadOffsets(TQVStream& stream, int32_t& count);
bool QVDCXTryStream(TQVStream& stream);
int32_t QVDCXCountStream(TQVStream& stream);

// The position of FF D8 FF at the current position or, with `find`, at one of the next
// 149; -1 when there is none.
int64_t JpegTryStream(TQVStream& stream, bool find);

bool AVITryStream(TQVStream& stream);
// TIFF-structured camera raw files (decides between TIFF and camera raw).
bool IsRAWStream(TQVStream& stream);

// Formats that are only named: tests as far as detection needs them.
bool QVDICOMTryStream(TQVStream& stream);
bool QVJP2TryStream(TQVStream& stream);
bool QVJ2KTryStream(TQVStream& stream);
bool QVWMFTryStream(TQVStream& stream);
bool QVEMFTryStream(TQVStream& stream);
bool QVPSDTryStream(TQVStream& stream);
bool QVVectorObjectsTryStream(TQVStream& stream);
bool QVLayersTryStream(TQVStream& stream);
bool QVLayersObjectsTryStream(TQVStream& stream);
// The camera-raw reader's own test; there is no camera-raw reader, so it answers false.
bool QVCameraRawTryStream(TQVStream& stream);

// Used by the registry: replaces the content test of a format in the fixed detection order
// (at TIFF's place: HD Photo, TIFF; after it: PNG, DICOM, ICO, CUR, TGA, PXM, JP2, J2K, AVI,
// DCX, WMF, EMF, PSD, QVV, LYR, ALL). False for other formats. A null test restores the
// built-in one (none, for HD Photo and TIFF).
bool QVSetContentTest(TQVFileType fileType, bool (*test)(TQVStream& stream, int32_t tryingFormat));

}  // namespace quarvel
