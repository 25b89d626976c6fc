// The JPEG codec's layer over the library: one record set per call (library record, error
// manager, stream manager), created and released by an owner object, and the library calls
// that can fail wrapped in guards. The error manager's error_exit longjmps back into the
// guard, which answers false; between the guard's setjmp and the library there are only
// frames whose locals are trivially destructible, and the stream managers catch every
// exception of our streams, so no C++ exception ever crosses a library frame.
#pragma once
#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <memory>
#include <string>

#include <jpeglib.h>

namespace quarvel {

class TQVStream;
class TIOParams;
class TQVBitmap;
class TQVFailure;

// Stream access goes through buffers of this size in both directions.
constexpr int32_t kQVJpegBufferSize = 65536;
// The most scans a decode follows. A progressive file needs about a dozen; the library
// accepts repeated scans with a warning, so without a cap a small file could cost a full
// pass over the image per repeat.
constexpr int32_t kQVJpegMaxScans = 500;

// The library's error manager first (the library sees only that part), then ours.
struct TQVJpegErrorMgr {
  jpeg_error_mgr pub;
  std::atomic<bool>* aborting;  // the caller's flag; null while unbound
  TQVFailure* failure;  // where the library's error and warning texts go; may be null
  void (*libraryFormat)(j_common_ptr, char*);  // the library's own message formatter
  std::jmp_buf jump;
  bool armed;  // a guard is waiting in jump
};

struct TQVJPEGSOURCEMGR {
  jpeg_source_mgr pub;
  TQVStream* fs;
  bool start_of_file;
  std::atomic<bool>* aborting;
  int64_t bytes_read;  // from the stream, for the warning at its end
  bool ended;          // the stream gave no more data; its warning is given once
  JOCTET buffer[kQVJpegBufferSize];
};

struct TQVJPEGDESTMGR {
  jpeg_destination_mgr pub;
  TQVStream* fs;
  std::atomic<bool>* aborting;
  TQVFailure* failure;
  bool failed;  // a write fell short or raised: later buffers are dropped, not written after a hole
  JOCTET buffer[kQVJpegBufferSize];
};

struct TQVJpegProgressMgr {
  jpeg_progress_mgr pub;
  int32_t maxScans;
};

// One decompression: the record, its error manager bound to `aborting`, the source manager
// and the scan counter. The library record is destroyed with the object.
class TQVJpegDecompressor {
 public:
  explicit TQVJpegDecompressor(std::atomic<bool>* aborting, TQVFailure* failure = nullptr);
  ~TQVJpegDecompressor();
  TQVJpegDecompressor(const TQVJpegDecompressor&) = delete;
  TQVJpegDecompressor& operator=(const TQVJpegDecompressor&) = delete;

  j_decompress_ptr Info() { return &fRec->cinfo; }
  TQVJpegErrorMgr& Err() { return fRec->err; }
  // The library's memory for whole-image buffers (progressive coefficients); beyond it the
  // library fails instead of allocating, as it has no backing store.
  void SetMaxMemory(int64_t bytes);
  // Unbinds the error manager from the caller's abort flag (errors then give no reason).
  void DisableAbortings() { fRec->err.aborting = nullptr; }
  // The library's text for the error or warning it raised last ("Bogus marker length").
  std::string LastMessage();

  // Each is guarded: false when the library raised an error.
  bool CreateDecompress();
  // Binds the source manager to `stream`, discarding unread bytes of an earlier stream.
  void SetupReadStream(TQVStream& stream, std::atomic<bool>* aborting);
  bool SaveMarkers(int32_t code, uint32_t lengthLimit);
  bool ReadHeader(bool requireImage, int32_t& result);
  bool CalcOutputDimensions();
  bool StartDecompress();
  bool ReadScanlines(uint8_t* row, JDIMENSION& rowsRead);
  bool FinishDecompress();
  // Leaves the decompressor ready for another image without reading the rest of this one.
  void AbortDecompress();

 private:
  struct TRecord {
    jpeg_decompress_struct cinfo;
    TQVJpegErrorMgr err;
    TQVJPEGSOURCEMGR src;
    TQVJpegProgressMgr progress;
    bool created;
  };
  std::unique_ptr<TRecord> fRec;
};

// One compression: the record, its error manager bound to `aborting` and the destination
// manager. The library record is destroyed with the object.
class TQVJpegCompressor {
 public:
  explicit TQVJpegCompressor(std::atomic<bool>* aborting, TQVFailure* failure = nullptr);
  ~TQVJpegCompressor();
  TQVJpegCompressor(const TQVJpegCompressor&) = delete;
  TQVJpegCompressor& operator=(const TQVJpegCompressor&) = delete;

  j_compress_ptr Info() { return &fRec->cinfo; }
  TQVJpegErrorMgr& Err() { return fRec->err; }
  std::string LastMessage();

  // Each is guarded: false when the library raised an error.
  bool CreateCompress();
  void SetupWriteStream(TQVStream& stream, std::atomic<bool>* aborting);
  bool SetDefaults();
  bool SetColorSpace(J_COLOR_SPACE colorSpace);
  bool SetQuality(int32_t quality, bool forceBaseline);
  bool SimpleProgression();
  bool StartCompress(bool writeAllTables);
  bool WriteMarker(int32_t code, const uint8_t* data, uint32_t length);
  bool WriteScanlines(uint8_t* row, JDIMENSION& rowsWritten);
  bool FinishCompress();

 private:
  struct TRecord {
    jpeg_compress_struct cinfo;
    TQVJpegErrorMgr err;
    TQVJPEGDESTMGR dest;
    bool created;
  };
  std::unique_ptr<TRecord> fRec;
};

// ---------------------------------------------------------------------------------------
// Marker segments and metadata, as far as reading and writing a stream need them.

// JPEG_MarkerList := the saved segments in stream order, without the first APP0.
void QVJpegCollectMarkers(j_decompress_ptr cinfo, TIOParams& ioParams);
// The IPTC, EXIF, XMP and annotation segments of the list into the parameters; true when
// the EXIF orientation is to be applied to the decoded image.
bool QVJpegLoadMetaTags(TIOParams& ioParams);
// The input profile from the APP2 chunks of the stream at its position (position kept).
void QVJpegLoadICC(TQVStream& stream, TIOParams& ioParams);
// Turns the decoded image as the EXIF orientation says and resets the orientation to 1.
void QVJpegAdjustOrientation(TQVBitmap& bitmap, TIOParams& ioParams);
// Brings the list into the form and order the writer emits: the metadata segments refreshed
// from the record (resolution and IPTC in the image-resource block, EXIF, XMP, annotations),
// the profile's chunks, the sort. Returns why the list cannot be written ("" when it can):
// a segment longer than a JPEG segment holds, or a profile needing over 255 chunks.
std::string QVJpegPrepareMarkersForWrite(TIOParams& ioParams);

}  // namespace quarvel
