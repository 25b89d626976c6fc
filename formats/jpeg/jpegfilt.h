// The JPEG stream codec: decodes a JPEG interchange stream into a TQVBitmap and encodes a
// bitmap into one on libjpeg-turbo (API 62), filling or honouring the JPEG_ fields of a
// TIOParams. Rows travel in blue-green-red order through the library's JCS_EXT_BGR, so no
// swap copies are made. Library errors never unwind through library frames: they longjmp
// into small guards, which set the abort flag (reading) or raise EQVJpegException after
// clean-up (writing). The content test JpegTryStream lives with the other tests in io/detect.h.
//
// What decodes: baseline, extended 8-bit, progressive and arithmetic-coded streams, in gray,
// YCbCr, RGB, CMYK and YCCK. 12-bit and lossless streams, and streams with a component count
// other than 1, 3 or 4, end in the abort flag.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "io/shared_bytes.h"
#include "platform/errors.h"

namespace quarvel {

class TQVStream;
class TQVBitmap;
class TIOParams;
class TQVIPTCInfoList;
struct TProgressRec;

// A library error raised while writing (or while reading a table stream); the text comes
// from QVJpegMessageText.
class EQVJpegException : public EQVException {
 public:
  using EQVException::EQVException;
};

// The text of a library message code, in the library's release-6b numbering, with every
// printf conversion shown as "?"; "Corrupted" outside 0..123.
std::string QVJpegMessageText(int32_t code);

// How a JPEG stream is read.
struct TQVJpegReadOptions {
  bool Preview = false;       // parameters only
  bool Raw = false;           // the library's colour space, no conversion to RGB
  bool ReadMetaTags = true;   // markers and metadata into the parameters
  bool InvertCMYK = false;    // CMYK stored as 0 = no ink
  bool FreeICC = true;        // drop a profile left from an earlier read
  bool LoadICC = true;        // keep the stream's profile
  int32_t MaxRows = -1;       // < 0: every row
  bool NativeFormat = false;  // keep gray and CMYK in their own pixel formats
};

// Decodes the stream whose SOI lies within 150 bytes of the current position. Returns the
// rows delivered; failures set progress's abort flag. `tableStream` (ignored when null, equal
// to `stream`, or in preview) is an abbreviated tables-only stream read first; its errors
// leave as EQVJpegException.
int32_t ReadJpegStreamWith(TQVStream& stream, TQVStream* tableStream, TQVBitmap& bitmap, TIOParams& ioParams,
                           TProgressRec& progress, const TQVJpegReadOptions& options);
// The same with the options as arguments; maxRows < 0 means every row.
int32_t ReadJpegStream(TQVStream& stream, TQVStream* tableStream, TQVBitmap& bitmap, TIOParams& ioParams,
                       TProgressRec& progress, bool preview, bool raw, bool readMetaTags, bool invertCMYK,
                       bool freeICC, bool loadICC, int32_t maxRows, bool nativeFormat);

// Writer options that standalone JPEG files do not use.
struct TQVJpegWriteOptions {
  // JPEG inside TIFF: hand CMYK to the library as 0 = no ink (TIFF's convention) instead of
  // the Adobe form (255 = no ink) of standalone files.
  bool CMYKZeroIsNoInk = false;
};

// Encodes the whole bitmap at the stream's position. A bitmap without pixels or a failing
// stream sets the abort flag; a library error sets it and raises EQVJpegException after
// clean-up. The bitmap's alpha channel is composed over white and kept.
void WriteJpegStream(TQVStream& stream, TQVBitmap& bitmap, TIOParams& ioParams, TProgressRec& progress);
void WriteJpegStreamWith(TQVStream& stream, TQVBitmap& bitmap, TIOParams& ioParams, TProgressRec& progress,
                         const TQVJpegWriteOptions& options);

// Bytes from the current position to the end of the first EOI (or to where the scan had to
// stop: the end of the stream, a segment length below 2 or a short read). Position restored.
int64_t QVGetJpegLength(TQVStream& inputStream);

// ---------------------------------------------------------------------------------------
// Marker segments and metadata.

// One segment of a stream's header as the walker below meets it.
struct TQVJpegSegment {
  uint8_t Code = 0;
  int64_t Offset = 0;         // of the marker's 0xFF
  int64_t PayloadOffset = 0;  // past the length field (past the code for a marker alone)
  int64_t PayloadSize = 0;    // length - 2, or 0 for a marker alone
};
// Walks the segments from the SOI at `data` to the start of scan, fill bytes allowed, calling
// `visit` (may be empty) for each. Returns the offset of the start-of-scan marker, or -1 when
// the data is no JPEG, ends, or holds a segment that does not fit first.
int64_t QVJpegWalkHeaderSegments(const uint8_t* data, int64_t size,
                                 const std::function<void(const TQVJpegSegment&)>& visit);

// XMP in APP1: the 29-byte namespace identifier with its zero byte, then the packet.
// The packet's start, or null when the data is no XMP segment (or holds no zero byte).
const uint8_t* QVFindXMPFromJpegTag(const uint8_t* data, int64_t length);
// XMP_Info := the packet through the data's end; false when there is none.
bool QVLoadXMPFromJpegTag(const uint8_t* data, int64_t length, TIOParams& params);
// The identifier and XMP_Info as one payload.
void QVSaveXMPToJpegTag(const TIOParams& params, TQVBytes& buffer);

// Replaces every APP2 segment of JPEG_MarkerList by chunks of the input profile, 32000
// profile bytes each. False (the list unchanged) for a profile needing more than 255 chunks.
bool WriteICCIntoJpegMarkers(TIOParams& ioParams);
// Reads the ICC chunks of the APP2 segments before the first frame header, from the
// stream's position, into the input profile; the position is restored. Chunks outside
// 1..count and repeated sequence numbers are dropped.
void QVGetJpegICC(TQVStream& stream, TIOParams& ioParams);

// Copy the JPEG stream at `input`'s position to `output` with its IPTC (an APP13 image-
// resource block whose other resources are kept) or EXIF block (APP1) replaced, without
// decoding the image. True when the whole stream was copied and the new block placed; on
// false `output` holds what was copied so far and `why` (when given) says why. The abort
// flag is never set.
bool QVJpegInjectIPTC(TQVStream& input, TQVStream& output, const TQVIPTCInfoList& iptc, TProgressRec& progress,
                      std::string* why = nullptr);
// Without EXIF_HasEXIFData the stream's EXIF segments are only removed.
bool QVJpegInjectEXIF(TQVStream& input, TQVStream& output, const TIOParams& params, TProgressRec& progress,
                      std::string* why = nullptr);
// The EXIF injection with a ready block ("Exif", two zero bytes, the TIFF); an empty block
// only removes the stream's EXIF segments.
bool QVJpegInjectEXIFBlock(TQVStream& input, TQVStream& output, const TQVBytes& exifBlock, TProgressRec& progress,
                           std::string* why = nullptr);

// The registry's reader: ReadJpegStream with the single-image controller's arguments.
void QVJpegReadFunction(TQVStream& stream, TQVBitmap& bitmap, TIOParams& ioParams, TProgressRec& progress,
                        bool preview);
// Start-up step (jpeg_register.cpp): plugs the reader and WriteJpegStream into the ioJPEG
// entry. Detection is built in (io/detect); a JPEG file holds one image.
void QVRegisterJPEG();

}  // namespace quarvel
