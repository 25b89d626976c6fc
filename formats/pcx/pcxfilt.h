// The PCX codec: single PCX images (1, 4 and 8 bits in one plane, 8 bits in three planes,
// 1 bit in four planes; raw or run-length encoded) read and written, and DCX files, a table
// of page offsets in front of PCX images, counted, read page by page and extended by
// inserting pages. Everything read is hostile: the header, the sizes and the DCX offsets are
// checked against the stream before anything is allocated, and a bad file ends in the
// progress record's abort flag with a reason.
#pragma once
#include <cstdint>
#include <vector>

namespace quarvel {

class TQVStream;
class TQVBitmap;
class TIOParams;
struct TProgressRec;

// Reads the PCX image that starts at the current position. `fsDim`: the bytes that belong to
// it (clamped to what the stream holds from there); a 256-colour image takes its palette from
// the last 768 of them. With preview (or a null bitmap) only the parameters are filled.
// Rows decoded before a failure stay in the bitmap.
void ReadPcxStream(TQVStream& stream, TQVBitmap* bitmap, TIOParams& params, int64_t fsDim, TProgressRec& progress,
                   bool preview);

// Writes one PCX image at the current position: 1, 4 (as 1 bit in 4 planes), 8 or 24 bits
// from params.BitsPerSample() x SamplesPerPixel(); RLE unless PCX_Compression is
// ioPCX_UNCOMPRESSED. The caller's bitmap is never changed.
void WritePcxStream(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress);

// Encodes the `count` bytes src[start], src[start + step], ... as one RLE plane line into
// dst (room for 2 x count + 1 bytes); an odd count gets a 0 pad byte. Returns the bytes made.
int32_t PcxCompressRLE(uint8_t* dst, const uint8_t* src, int32_t count, int32_t step, int32_t start);

// The DCX file at the current position (its start; offsets count from there).
//
// The bytes of each page: up to the nearest larger offset of another page, else to the end.
std::vector<int64_t> QVDCXGetPCXSizes(TQVStream& stream, const std::vector<uint32_t>& offsets);
// Reads page DCX_ImageIndex (clamped to the pages there are, through the index setter);
// ImageCount becomes the page count.
void QVDCXReadStream(TQVStream& stream, TQVBitmap* bitmap, TIOParams& params, TProgressRec& progress, bool preview);
// Inserts the bitmap as page DCX_ImageIndex (0 .. pages) of the DCX at the current position,
// or makes a one-page DCX when the stream is empty from there. The new file is built in
// memory and written over the old one only when whole; on any refusal the stream is
// unchanged. Returns the pages the file then has; 0 on failure.
int32_t QVDCXInsertStream(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress);

// The most pages a DCX table holds.
constexpr int32_t kDCXMaxPages = 1024;

// Start-up step (pcx_register.cpp): the PCX and DCX readers and writers and the DCX page
// functions of the multi-image controller.
void QVRegisterPCX();

}  // namespace quarvel
