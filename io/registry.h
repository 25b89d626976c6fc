// The format registry: one entry per file format the engine knows (names, extensions, whether
// it can be read and written, its functions), the extension helpers that open and save
// dialogs use, content detection and the frame counters of multi-image files.
// The registry has no lock: it is built at start-up and read afterwards; removing an entry
// invalidates the pointers QVFileFormatGetInfo returned for it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "io/file_types.h"

namespace quarvel {

class TQVStream;
class TQVBitmap;
class TIOParams;
struct TProgressRec;

// Pages of the save-options dialog; TPreviewParams is a set of them (bit 1 << page).
enum TPreviewParam : int32_t { ppALL, ppAUTO, ppJPEG, ppTIFF, ppGIF, ppBMP, ppPCX, ppPNG, ppTGA, ppJ2000 };
using TPreviewParams = uint16_t;
constexpr TPreviewParams QVPreviewSet(TPreviewParam page) { return static_cast<TPreviewParams>(1u << page); }

// Codec entry points. Failures are reported through the abort flag of the progress record.
using TQVReadFunction = void (*)(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress,
                                 bool preview);
using TQVWriteFunction = void (*)(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress);
using TQVTryFunction = bool (*)(TQVStream& stream, int32_t tryingFormat);
// Counts the images of a stream from its current position (position restored).
using TQVFrameCounter = int32_t (*)(TQVStream& stream);

struct TQVFileFormatInfo {
  TQVFileType FileType = ioUnknown;
  std::string FullName;
  std::string Extensions;         // upper case, no dots, separated by ";"
  std::string SuitableExtension;  // for saving; empty at registration: the first of Extensions
  bool InternalFormat = false;    // the controllers implement it; the functions are placeholders
  TPreviewParams DialogPage = 0;
  // Whether the format can be read and written. Set explicitly, never derived from the
  // function fields, which for internal formats hold placeholders.
  bool HasReader = false;
  bool HasWriter = false;
  TQVReadFunction ReadFunction = nullptr;
  TQVWriteFunction WriteFunction = nullptr;
  TQVTryFunction TryFunction = nullptr;
};

// Placeholders of internal entries: the reader and writer set the abort flag (nothing was
// read or written), the content test answers false.
void QVPlaceholderRead(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress, bool preview);
void QVPlaceholderWrite(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress);
bool QVPlaceholderTry(TQVStream& stream, int32_t tryingFormat);

// Start-up (run by QVInitEngine, after the LZW hooks): builds the built-in table. Running it
// again rebuilds the table from scratch.
void QVInitFileFormats();
void QVFreeFileFormats();
// The GIF entry can read when the default GIF LZW decoder is set and write when the encoder is.
void QVUpdateGIFStatus();

// Appends an entry; a later entry with an id already present is never found by the lookups.
void QVFileFormatAdd(std::unique_ptr<TQVFileFormatInfo> info);
void QVFileFormatRemove(TQVFileType fileType);
// The first entry with that id, or nullptr.
TQVFileFormatInfo* QVFileFormatGetInfo(TQVFileType fileType);
// The first entry one of whose extensions equals `extension` (one leading dot ignored,
// ASCII case folded), or nullptr.
TQVFileFormatInfo* QVFileFormatGetInfo2(const std::string& extension);
int32_t QVFileFormatGetExtCount(TQVFileType fileType);
std::string QVFileFormatGetExt(TQVFileType fileType, int32_t index);

// How a codec that lands plugs into its entry: a non-null reader or writer replaces the
// placeholder; a non-null tester replaces the built-in content test of the format at its
// fixed place in the detection order. The R/W flags are not changed. False when the format
// has no entry, or a tester is given for a format without a content test of its own.
// Codecs call it from a start-up step placed after QVInitFileFormats (engine_init.cpp).
bool QVSetFormatFunctions(TQVFileType fileType, TQVReadFunction reader, TQVWriteFunction writer,
                          TQVTryFunction tester = nullptr);
// The frame counter used by QVGetFileFramesCount for TIFF, GIF, ICO, DCX, PDF (also the
// plug-in PDF id 8196), DICOM and HD Photo files. TIFF, ICO and DCX have built-in counters.
void QVSetFormatFrameCounter(TQVFileType fileType, TQVFrameCounter counter);

// Filters: "*.tif;*.tiff;..." for one type, and for every readable and/or writable format.
std::string GetFileExtensionsOfType(TQVFileType fileType);
std::string GetAllSupportedFileExtensions(bool bLoadFormats, bool bSaveFormats, bool bVideoFormats);

// The text after the last '.' of the last '/'-separated component, ASCII lower case.
std::string QVExtractFileExtW(const std::string& fileName, bool includeDot);
// Substring match of ".ext;" in the lower-cased "*.a;*.b;" list ("*.*" matches everything).
bool QVFileExtInExtensions(const std::string& ext, const std::string& extensions);

TQVFileType QVExtToFileFormat(const std::string& extension);
TQVFileType QVFilenameToFileFormat(const std::string& fileName);
// The internal format used to save a file of that name, from a fixed list.
TQVFileType QVFilenameToInternalFileType(const std::string& fileName, bool includeMultiOnly);
bool IsKnownFormat(const std::string& fileName, bool bIncludeVideoFiles);

// Content detection; never raises and always restores the position.
TQVFileType FindStreamFormat(TQVStream& stream);

enum TQVFindFormatMethod : int32_t { ffContentOnly = 0, ffVerifyByExtension = 1, ffFallbackToExtension = 2 };
// Content and extension of a file combined by `mode`. Only regular files are read.
TQVFileType FindFileFormat(const std::string& fileName, TQVFindFormatMethod mode);

// Images or frames in a file, chosen by its extension; 0 for media files and for formats
// whose counter has not been registered.
int32_t QVGetFileFramesCount(const std::string& fileName);
// These raise the file-open error, except EnumGIFIm, which answers 0 on any error.
int32_t EnumTIFFIm(const std::string& fileName);
int32_t EnumGIFIm(const std::string& fileName);
int32_t EnumDCXIm(const std::string& fileName);
int32_t EnumICOIm(const std::string& fileName);

}  // namespace quarvel
