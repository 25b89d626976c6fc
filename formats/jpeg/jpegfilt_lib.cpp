// The library layer of the JPEG codec: message texts, the error manager, the stream
// managers over our streams, the scan counter and the guarded library calls.
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>

#include "formats/jpeg/jpegfilt.h"
#include "formats/jpeg/jpegfilt_internal.h"
#include "platform/progress.h"
#include "platform/stream.h"

#include <jerror.h>

namespace quarvel {

namespace {

// Release-6b texts by code; printf conversions are shown, never filled.
constexpr const char* kMessageTexts[] = {
    "Bogus message code ?",  // 0 JMSG_NOMESSAGE
    "Sorry, there are legal restrictions on arithmetic coding",  // 1 JERR_ARITH_NOTIMPL
    "ALIGN_TYPE is wrong, please fix",  // 2 JERR_BAD_ALIGN_TYPE
    "MAX_ALLOC_CHUNK is wrong, please fix",  // 3 JERR_BAD_ALLOC_CHUNK
    "Bogus buffer control mode",  // 4 JERR_BAD_BUFFER_MODE
    "Invalid component ID ? in SOS",  // 5 JERR_BAD_COMPONENT_ID
    "DCT coefficient out of range",  // 6 JERR_BAD_DCT_COEF
    "IDCT output block size ? not supported",  // 7 JERR_BAD_DCTSIZE
    "Bogus Huffman table definition",  // 8 JERR_BAD_HUFF_TABLE
    "Bogus input colorspace",  // 9 JERR_BAD_IN_COLORSPACE
    "Bogus JPEG colorspace",  // 10 JERR_BAD_J_COLORSPACE
    "Bogus marker length",  // 11 JERR_BAD_LENGTH
    "Wrong JPEG library version: library is ?, caller expects ?",  // 12 JERR_BAD_LIB_VERSION
    "Sampling factors too large for interleaved scan",  // 13 JERR_BAD_MCU_SIZE
    "Invalid memory pool code ?",  // 14 JERR_BAD_POOL_ID
    "Unsupported JPEG data precision ?",  // 15 JERR_BAD_PRECISION
    "Invalid progressive parameters Ss=? Se=? Ah=? Al=?",  // 16 JERR_BAD_PROGRESSION
    "Invalid progressive parameters at scan script entry ?",  // 17 JERR_BAD_PROG_SCRIPT
    "Bogus sampling factors",  // 18 JERR_BAD_SAMPLING
    "Invalid scan script at entry ?",  // 19 JERR_BAD_SCAN_SCRIPT
    "Improper call to JPEG library in state ?",  // 20 JERR_BAD_STATE
    "JPEG parameter struct mismatch: library thinks size is ?, caller expects ?",  // 21 JERR_BAD_STRUCT_SIZE
    "Bogus virtual array access",  // 22 JERR_BAD_VIRTUAL_ACCESS
    "Buffer passed to JPEG library is too small",  // 23 JERR_BUFFER_SIZE
    "Suspension not allowed here",  // 24 JERR_CANT_SUSPEND
    "CCIR601 sampling not implemented yet",  // 25 JERR_CCIR601_NOTIMPL
    "Too many color components: ?, max ?",  // 26 JERR_COMPONENT_COUNT
    "Unsupported color conversion request",  // 27 JERR_CONVERSION_NOTIMPL
    "Bogus DAC index ?",  // 28 JERR_DAC_INDEX
    "Bogus DAC value 0x?",  // 29 JERR_DAC_VALUE
    "Bogus DHT index ?",  // 30 JERR_DHT_INDEX
    "Bogus DQT index ?",  // 31 JERR_DQT_INDEX
    "Empty JPEG image (DNL not supported)",  // 32 JERR_EMPTY_IMAGE
    "Read from EMS failed",  // 33 JERR_EMS_READ
    "Write to EMS failed",  // 34 JERR_EMS_WRITE
    "Didn't expect more than one scan",  // 35 JERR_EOI_EXPECTED
    "Input file read error",  // 36 JERR_FILE_READ
    "Output file write error --- out of disk space?",  // 37 JERR_FILE_WRITE
    "Fractional sampling not implemented yet",  // 38 JERR_FRACT_SAMPLE_NOTIMPL
    "Huffman code size table overflow",  // 39 JERR_HUFF_CLEN_OVERFLOW
    "Missing Huffman code table entry",  // 40 JERR_HUFF_MISSING_CODE
    "Maximum supported image dimension is ? pixels",  // 41 JERR_IMAGE_TOO_BIG
    "Empty input file",  // 42 JERR_INPUT_EMPTY
    "Premature end of input file",  // 43 JERR_INPUT_EOF
    "Cannot transcode due to multiple use of quantization table ?",  // 44 JERR_MISMATCHED_QUANT_TABLE
    "Scan script does not transmit all data",  // 45 JERR_MISSING_DATA
    "Invalid color quantization mode change",  // 46 JERR_MODE_CHANGE
    "Not implemented yet",  // 47 JERR_NOTIMPL
    "Requested feature was omitted at compile time",  // 48 JERR_NOT_COMPILED
    "Backing store not supported",  // 49 JERR_NO_BACKING_STORE
    "Huffman table was not defined",  // 50 JERR_NO_HUFF_TABLE
    "JPEG datastream contains no image",  // 51 JERR_NO_IMAGE
    "Quantization table was not defined",  // 52 JERR_NO_QUANT_TABLE
    "Not a JPEG file: starts with ?",  // 53 JERR_NO_SOI
    "Insufficient memory (case ?)",  // 54 JERR_OUT_OF_MEMORY
    "Cannot quantize more than ? color components",  // 55 JERR_QUANT_COMPONENTS
    "Cannot quantize to fewer than ? colors",  // 56 JERR_QUANT_FEW_COLORS
    "Cannot quantize to more than ? colors",  // 57 JERR_QUANT_MANY_COLORS
    "Invalid JPEG file structure: two SOF markers",  // 58 JERR_SOF_DUPLICATE
    "Invalid JPEG file structure: missing SOS marker",  // 59 JERR_SOF_NO_SOS
    "Unsupported JPEG process: SOF type ?",  // 60 JERR_SOF_UNSUPPORTED
    "Invalid JPEG file structure: two SOI markers",  // 61 JERR_SOI_DUPLICATE
    "Invalid JPEG file structure: SOS before SOF",  // 62 JERR_SOS_NO_SOF
    "Failed to create temporary file ?",  // 63 JERR_TFILE_CREATE
    "Read failed on temporary file",  // 64 JERR_TFILE_READ
    "Seek failed on temporary file",  // 65 JERR_TFILE_SEEK
    "Write failed on temporary file --- out of disk space?",  // 66 JERR_TFILE_WRITE
    "Application transferred too few scanlines",  // 67 JERR_TOO_LITTLE_DATA
    "Unsupported marker type ?",  // 68 JERR_UNKNOWN_MARKER
    "Virtual array controller messed up",  // 69 JERR_VIRTUAL_BUG
    "Image too wide for this implementation",  // 70 JERR_WIDTH_OVERFLOW
    "Read from XMS failed",  // 71 JERR_XMS_READ
    "Write to XMS failed",  // 72 JERR_XMS_WRITE
    "",  // 73 JMSG_COPYRIGHT
    "",  // 74 JMSG_VERSION
    "Caution: quantization tables are too coarse for baseline JPEG",  // 75 JTRC_16BIT_TABLES
    "Adobe APP14 marker: version ?, flags 0x? 0x?, transform ?",  // 76 JTRC_ADOBE
    "Unknown APP0 marker (not JFIF), length ?",  // 77 JTRC_APP0
    "Unknown APP14 marker (not Adobe), length ?",  // 78 JTRC_APP14
    "Define Arithmetic Table 0x?: 0x?",  // 79 JTRC_DAC
    "Define Huffman Table 0x?",  // 80 JTRC_DHT
    "Define Quantization Table ?  precision ?",  // 81 JTRC_DQT
    "Define Restart Interval ?",  // 82 JTRC_DRI
    "Freed EMS handle ?",  // 83 JTRC_EMS_CLOSE
    "Obtained EMS handle ?",  // 84 JTRC_EMS_OPEN
    "End Of Image",  // 85 JTRC_EOI
    "        ? ? ? ? ? ? ? ?",  // 86 JTRC_HUFFBITS
    "JFIF APP0 marker: version ?.?, density ?x?  ?",  // 87 JTRC_JFIF
    "Warning: thumbnail image size does not match data length ?",  // 88 JTRC_JFIF_BADTHUMBNAILSIZE
    "JFIF extension marker: type 0x?, length ?",  // 89 JTRC_JFIF_EXTENSION
    "    with ? x ? thumbnail image",  // 90 JTRC_JFIF_THUMBNAIL
    "Miscellaneous marker 0x?, length ?",  // 91 JTRC_MISC_MARKER
    "Unexpected marker 0x?",  // 92 JTRC_PARMLESS_MARKER
    "        ? ? ? ? ? ? ? ?",  // 93 JTRC_QUANTVALS
    "Quantizing to ? = ?*?*? colors",  // 94 JTRC_QUANT_3_NCOLORS
    "Quantizing to ? colors",  // 95 JTRC_QUANT_NCOLORS
    "Selected ? colors for quantization",  // 96 JTRC_QUANT_SELECTED
    "At marker 0x?, recovery action ?",  // 97 JTRC_RECOVERY_ACTION
    "RST?",  // 98 JTRC_RST
    "Smoothing not supported with nonstandard sampling ratios",  // 99 JTRC_SMOOTH_NOTIMPL
    "Start Of Frame 0x?: width=?, height=?, components=?",  // 100 JTRC_SOF
    "    Component ?: ?hx?v q=?",  // 101 JTRC_SOF_COMPONENT
    "Start of Image",  // 102 JTRC_SOI
    "Start Of Scan: ? components",  // 103 JTRC_SOS
    "    Component ?: dc=? ac=?",  // 104 JTRC_SOS_COMPONENT
    "  Ss=?, Se=?, Ah=?, Al=?",  // 105 JTRC_SOS_PARAMS
    "Closed temporary file ?",  // 106 JTRC_TFILE_CLOSE
    "Opened temporary file ?",  // 107 JTRC_TFILE_OPEN
    "JFIF extension marker: JPEG-compressed thumbnail image, length ?",  // 108 JTRC_THUMB_JPEG
    "JFIF extension marker: palette thumbnail image, length ?",  // 109 JTRC_THUMB_PALETTE
    "JFIF extension marker: RGB thumbnail image, length ?",  // 110 JTRC_THUMB_RGB
    "Unrecognized component IDs ? ? ?, assuming YCbCr",  // 111 JTRC_UNKNOWN_IDS
    "Freed XMS handle ?",  // 112 JTRC_XMS_CLOSE
    "Obtained XMS handle ?",  // 113 JTRC_XMS_OPEN
    "Unknown Adobe color transform code ?",  // 114 JWRN_ADOBE_XFORM
    "Inconsistent progression sequence for component ? coefficient ?",  // 115 JWRN_BOGUS_PROGRESSION
    "Corrupt JPEG data: ? extraneous bytes before marker 0x?",  // 116 JWRN_EXTRANEOUS_DATA
    "Corrupt JPEG data: premature end of data segment",  // 117 JWRN_HIT_MARKER
    "Corrupt JPEG data: bad Huffman code",  // 118 JWRN_HUFF_BAD_CODE
    "Warning: unknown JFIF revision number ?.?",  // 119 JWRN_JFIF_MAJOR
    "Premature end of JPEG file",  // 120 JWRN_JPEG_EOF
    "Corrupt JPEG data: found marker 0x? instead of RST?",  // 121 JWRN_MUST_RESYNC
    "Invalid SOS parameters for sequential JPEG",  // 122 JWRN_NOT_SEQUENTIAL
    "Application transferred too many scanlines",  // 123 JWRN_TOO_MUCH_DATA
};
constexpr int32_t kMessageCount = static_cast<int32_t>(sizeof(kMessageTexts) / sizeof(kMessageTexts[0]));
static_assert(kMessageCount == 124);
// The library build keeps the 6b numbering for these codes; the table relies on it.
static_assert(JERR_TOO_LITTLE_DATA == 67 && JMSG_COPYRIGHT == 73 && JTRC_EOI == 85 && JWRN_TOO_MUCH_DATA == 123);

TQVJpegErrorMgr* ErrOf(j_common_ptr cinfo) { return reinterpret_cast<TQVJpegErrorMgr*>(cinfo->err); }

// Never returns: the library cannot continue after a fatal error, so control goes back to
// the guard that made the call. A call without a guard is a bug in this unit.
// The library's callbacks must not throw; a text lost for want of memory changes nothing.
template <class Work>
void Quietly(const Work& work) noexcept {
  try {
    work();
  } catch (...) {
  }
}

// The library's message for the code it stored last, with its numbers filled in.
std::string LibraryText(j_common_ptr cinfo) {
  const TQVJpegErrorMgr* err = ErrOf(cinfo);
  char text[JMSG_LENGTH_MAX] = {};
  if (err->libraryFormat) err->libraryFormat(cinfo, text);
  if (!text[0]) return "error " + std::to_string(cinfo->err->msg_code);
  return text;
}

[[noreturn]] void JpegError(j_common_ptr cinfo) {
  TQVJpegErrorMgr* err = ErrOf(cinfo);
  // Only a bound error stops the caller's operation, so only a bound one says why.
  if (err->aborting && err->failure) Quietly([&] { err->failure->SetReason("JPEG: " + LibraryText(cinfo)); });
  if (err->aborting) err->aborting->store(true);
  if (!err->armed) std::abort();
  err->armed = false;
  std::longjmp(err->jump, 1);
}

// Warnings (level -1) are counted and, for a caller that asks why, kept as text; the
// library has stored the code before calling.
void EmitMessage(j_common_ptr cinfo, int msgLevel) {
  if (msgLevel != -1) return;
  ++cinfo->err->num_warnings;
  if (TQVFailure* failure = ErrOf(cinfo)->failure) Quietly([&] { failure->AddWarning("JPEG: " + LibraryText(cinfo)); });
}

// Nothing is ever printed; texts are made only for the failure record.
void OutputMessage(j_common_ptr) {}
void FormatMessage(j_common_ptr, char* buffer) {
  if (buffer) buffer[0] = 0;
}

void ResetErrorMgr(j_common_ptr cinfo) {
  cinfo->err->num_warnings = 0;
  cinfo->err->msg_code = 0;
}

void InitErrorManager(TQVJpegErrorMgr& err, std::atomic<bool>* aborting, TQVFailure* failure) {
  jpeg_std_error(&err.pub);  // fills the fields this library build adds
  err.libraryFormat = err.pub.format_message;
  err.failure = failure;
  err.pub.error_exit = JpegError;
  err.pub.emit_message = EmitMessage;
  err.pub.output_message = OutputMessage;
  err.pub.format_message = FormatMessage;
  err.pub.reset_error_mgr = ResetErrorMgr;
  err.pub.msg_code = 0;
  err.pub.trace_level = 0;
  err.pub.num_warnings = 0;
  err.aborting = aborting;
  err.armed = false;
}

// Runs one library call; false when it raised an error. setjmp needs a frame that outlives
// the call, and everything between it and the library must be trivially destructible.
template <class Call>
[[gnu::noinline]] bool Guarded(j_common_ptr cinfo, const Call& call) {
  TQVJpegErrorMgr* err = ErrOf(cinfo);
  err->armed = true;
  if (setjmp(err->jump)) return false;
  call();
  err->armed = false;
  return true;
}

// ---- source manager ----

TQVJPEGSOURCEMGR* SrcOf(j_decompress_ptr cinfo) { return reinterpret_cast<TQVJPEGSOURCEMGR*>(cinfo->src); }

void InitSource(j_decompress_ptr cinfo) noexcept {
  SrcOf(cinfo)->start_of_file = true;
  SrcOf(cinfo)->ended = false;
}

// At the end of the data the library gets an EOI, so a cut stream decodes with the
// library's fill for the rest. A stream error is an abort, never an exception in the library.
boolean FillInputBuffer(j_decompress_ptr cinfo) noexcept {
  TQVJPEGSOURCEMGR* src = SrcOf(cinfo);
  int64_t got = 0;
  TQVFailure* failure = ErrOf(reinterpret_cast<j_common_ptr>(cinfo))->failure;
  try {
    got = std::clamp<int64_t>(src->fs->Read(src->buffer, kQVJpegBufferSize), 0, kQVJpegBufferSize);
    src->bytes_read += got;
  } catch (const std::exception& e) {
    got = 0;
    if (src->aborting) {
      if (failure) Quietly([&] { failure->SetReason(std::string("JPEG: reading the stream failed: ") + e.what()); });
      src->aborting->store(true);
    }
  } catch (...) {
    got = 0;
    if (src->aborting) {
      if (failure) Quietly([&] { failure->SetReason("JPEG: reading the stream failed"); });
      src->aborting->store(true);
    }
  }
  // Past the end the library may ask again and again (a long skip gets two bytes a call):
  // the end is reported once, and each further call only hands out another EOI.
  if (got == 0 && !src->ended) {
    src->ended = true;
    if (src->start_of_file && src->aborting) {
      if (failure) Quietly([&] { failure->SetReason("JPEG: the stream holds no data"); });
      src->aborting->store(true);
    } else if (!src->start_of_file && failure) {
      // What the library's own file source warns of; the decode goes on with a filled remainder.
      Quietly([&] {
        failure->AddWarning("JPEG: premature end of data: the stream ends after " + std::to_string(src->bytes_read) +
                            " bytes");
      });
    }
  }
  if (got == 0) {
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    got = 2;
  }
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = static_cast<size_t>(got);
  src->start_of_file = false;
  return TRUE;
}

void SkipInputData(j_decompress_ptr cinfo, long numBytes) noexcept {
  if (numBytes < 1) return;
  TQVJPEGSOURCEMGR* src = SrcOf(cinfo);
  size_t n = static_cast<size_t>(numBytes);
  while (n > src->pub.bytes_in_buffer) {
    n -= src->pub.bytes_in_buffer;
    FillInputBuffer(cinfo);  // always brings at least the two bytes of an EOI
  }
  src->pub.next_input_byte += n;
  src->pub.bytes_in_buffer -= n;
}

void TermSource(j_decompress_ptr) noexcept {}

// ---- destination manager ----

TQVJPEGDESTMGR* DestOf(j_compress_ptr cinfo) { return reinterpret_cast<TQVJPEGDESTMGR*>(cinfo->dest); }

void WriteOut(TQVJPEGDESTMGR* dest, int64_t count) noexcept {
  if (count <= 0 || dest->failed) return;
  int64_t written = 0;
  try {
    written = dest->fs->Write(dest->buffer, count);
  } catch (...) {
    written = -1;
  }
  if (written != count) {
    dest->failed = true;
    if (dest->aborting) {
      if (dest->failure)
        Quietly([&] {
          dest->failure->SetReason("JPEG: the output took " + std::to_string(std::max<int64_t>(written, 0)) + " of " +
                                   std::to_string(count) + " bytes" + dest->fs->LastErrorSuffix());
        });
      dest->aborting->store(true);
    }
  }
}

void InitDestination(j_compress_ptr cinfo) noexcept {
  TQVJPEGDESTMGR* dest = DestOf(cinfo);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = kQVJpegBufferSize;
}

boolean EmptyOutputBuffer(j_compress_ptr cinfo) noexcept {
  TQVJPEGDESTMGR* dest = DestOf(cinfo);
  WriteOut(dest, kQVJpegBufferSize);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = kQVJpegBufferSize;
  return TRUE;
}

void TermDestination(j_compress_ptr cinfo) noexcept {
  TQVJPEGDESTMGR* dest = DestOf(cinfo);
  WriteOut(dest, kQVJpegBufferSize - static_cast<int64_t>(dest->pub.free_in_buffer));
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = kQVJpegBufferSize;
}

// ---- scan counter ----

void ProgressMonitor(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  const auto* monitor = reinterpret_cast<const TQVJpegProgressMgr*>(cinfo->progress);
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > monitor->maxScans) {
    cinfo->err->msg_code = JERR_BAD_PROGRESSION;
    cinfo->err->error_exit(cinfo);
  }
}

}  // namespace

std::string QVJpegMessageText(int32_t code) {
  if (code < 0 || code >= kMessageCount) return "Corrupted";
  return kMessageTexts[code];
}

// ---------------------------------------------------------------------------------------

TQVJpegDecompressor::TQVJpegDecompressor(std::atomic<bool>* aborting, TQVFailure* failure)
    : fRec(std::make_unique<TRecord>()) {
  InitErrorManager(fRec->err, aborting, failure);
  fRec->cinfo.err = &fRec->err.pub;
}

TQVJpegDecompressor::~TQVJpegDecompressor() {
  if (fRec->created) jpeg_destroy_decompress(&fRec->cinfo);
}

void TQVJpegDecompressor::SetMaxMemory(int64_t bytes) {
  if (fRec->created) fRec->cinfo.mem->max_memory_to_use = static_cast<long>(bytes);
}

bool TQVJpegDecompressor::CreateDecompress() {
  j_decompress_ptr cinfo = &fRec->cinfo;
  fRec->created = Guarded(reinterpret_cast<j_common_ptr>(cinfo), [cinfo] { jpeg_create_decompress(cinfo); });
  if (!fRec->created) return false;
  // jpeg_create_decompress clears the record but keeps err; the scan counter is ours.
  fRec->progress.pub.progress_monitor = ProgressMonitor;
  fRec->progress.maxScans = kQVJpegMaxScans;
  cinfo->progress = &fRec->progress.pub;
  return true;
}

void TQVJpegDecompressor::SetupReadStream(TQVStream& stream, std::atomic<bool>* aborting) {
  TQVJPEGSOURCEMGR& src = fRec->src;
  fRec->cinfo.src = &src.pub;
  src.pub.init_source = InitSource;
  src.pub.fill_input_buffer = FillInputBuffer;
  src.pub.skip_input_data = SkipInputData;
  src.pub.resync_to_restart = jpeg_resync_to_restart;
  src.pub.term_source = TermSource;
  src.pub.bytes_in_buffer = 0;
  src.pub.next_input_byte = nullptr;
  src.fs = &stream;
  src.aborting = aborting;
  src.bytes_read = 0;
  src.ended = false;
}

bool TQVJpegDecompressor::SaveMarkers(int32_t code, uint32_t lengthLimit) {
  j_decompress_ptr cinfo = &fRec->cinfo;
  return Guarded(reinterpret_cast<j_common_ptr>(cinfo), [=] { jpeg_save_markers(cinfo, code, lengthLimit); });
}

bool TQVJpegDecompressor::ReadHeader(bool requireImage, int32_t& result) {
  j_decompress_ptr cinfo = &fRec->cinfo;
  return Guarded(reinterpret_cast<j_common_ptr>(cinfo),
                 [&] { result = jpeg_read_header(cinfo, requireImage ? TRUE : FALSE); });
}

bool TQVJpegDecompressor::CalcOutputDimensions() {
  j_decompress_ptr cinfo = &fRec->cinfo;
  return Guarded(reinterpret_cast<j_common_ptr>(cinfo), [cinfo] { jpeg_calc_output_dimensions(cinfo); });
}

bool TQVJpegDecompressor::StartDecompress() {
  j_decompress_ptr cinfo = &fRec->cinfo;
  return Guarded(reinterpret_cast<j_common_ptr>(cinfo), [cinfo] { jpeg_start_decompress(cinfo); });
}

bool TQVJpegDecompressor::ReadScanlines(uint8_t* row, JDIMENSION& rowsRead) {
  j_decompress_ptr cinfo = &fRec->cinfo;
  rowsRead = 0;
  return Guarded(reinterpret_cast<j_common_ptr>(cinfo), [&] {
    JSAMPROW rows[1] = {row};
    rowsRead = jpeg_read_scanlines(cinfo, rows, 1);
  });
}

bool TQVJpegDecompressor::FinishDecompress() {
  j_decompress_ptr cinfo = &fRec->cinfo;
  return Guarded(reinterpret_cast<j_common_ptr>(cinfo), [cinfo] { jpeg_finish_decompress(cinfo); });
}

std::string TQVJpegDecompressor::LastMessage() { return LibraryText(reinterpret_cast<j_common_ptr>(&fRec->cinfo)); }

void TQVJpegDecompressor::AbortDecompress() {
  if (fRec->created) jpeg_abort_decompress(&fRec->cinfo);
}

// ---------------------------------------------------------------------------------------

TQVJpegCompressor::TQVJpegCompressor(std::atomic<bool>* aborting, TQVFailure* failure)
    : fRec(std::make_unique<TRecord>()) {
  InitErrorManager(fRec->err, aborting, failure);
  fRec->cinfo.err = &fRec->err.pub;
}

TQVJpegCompressor::~TQVJpegCompressor() {
  if (fRec->created) jpeg_destroy_compress(&fRec->cinfo);
}

std::string TQVJpegCompressor::LastMessage() { return LibraryText(reinterpret_cast<j_common_ptr>(&fRec->cinfo)); }

bool TQVJpegCompressor::CreateCompress() {
  j_compress_ptr cinfo = &fRec->cinfo;
  fRec->created = Guarded(reinterpret_cast<j_common_ptr>(cinfo), [cinfo] { jpeg_create_compress(cinfo); });
  return fRec->created;
}

void TQVJpegCompressor::SetupWriteStream(TQVStream& stream, std::atomic<bool>* aborting) {
  TQVJPEGDESTMGR& dest = fRec->dest;
  fRec->cinfo.dest = &dest.pub;
  dest.pub.init_destination = InitDestination;
  dest.pub.empty_output_buffer = EmptyOutputBuffer;
  dest.pub.term_destination = TermDestination;
  dest.fs = &stream;
  dest.aborting = aborting;
  dest.failure = fRec->err.failure;
  dest.failed = false;
}

bool TQVJpegCompressor::SetDefaults() {
  j_compress_ptr cinfo = &fRec->cinfo;
  return Guarded(reinterpret_cast<j_common_ptr>(cinfo), [cinfo] { jpeg_set_defaults(cinfo); });
}

bool TQVJpegCompressor::SetColorSpace(J_COLOR_SPACE colorSpace) {
  j_compress_ptr cinfo = &fRec->cinfo;
  return Guarded(reinterpret_cast<j_common_ptr>(cinfo), [=] { jpeg_set_colorspace(cinfo, colorSpace); });
}

bool TQVJpegCompressor::SetQuality(int32_t quality, bool forceBaseline) {
  j_compress_ptr cinfo = &fRec->cinfo;
  return Guarded(reinterpret_cast<j_common_ptr>(cinfo),
                 [=] { jpeg_set_quality(cinfo, quality, forceBaseline ? TRUE : FALSE); });
}

bool TQVJpegCompressor::SimpleProgression() {
  j_compress_ptr cinfo = &fRec->cinfo;
  return Guarded(reinterpret_cast<j_common_ptr>(cinfo), [cinfo] { jpeg_simple_progression(cinfo); });
}

bool TQVJpegCompressor::StartCompress(bool writeAllTables) {
  j_compress_ptr cinfo = &fRec->cinfo;
  return Guarded(reinterpret_cast<j_common_ptr>(cinfo),
                 [=] { jpeg_start_compress(cinfo, writeAllTables ? TRUE : FALSE); });
}

bool TQVJpegCompressor::WriteMarker(int32_t code, const uint8_t* data, uint32_t length) {
  j_compress_ptr cinfo = &fRec->cinfo;
  return Guarded(reinterpret_cast<j_common_ptr>(cinfo), [=] { jpeg_write_marker(cinfo, code, data, length); });
}

bool TQVJpegCompressor::WriteScanlines(uint8_t* row, JDIMENSION& rowsWritten) {
  j_compress_ptr cinfo = &fRec->cinfo;
  rowsWritten = 0;
  return Guarded(reinterpret_cast<j_common_ptr>(cinfo), [&] {
    JSAMPROW rows[1] = {row};
    rowsWritten = jpeg_write_scanlines(cinfo, rows, 1);
  });
}

bool TQVJpegCompressor::FinishCompress() {
  j_compress_ptr cinfo = &fRec->cinfo;
  return Guarded(reinterpret_cast<j_common_ptr>(cinfo), [cinfo] { jpeg_finish_compress(cinfo); });
}

}  // namespace quarvel
