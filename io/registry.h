// The format registry: one entry per file format the engine knows (names, extensions, whether
// it can be read and written, its functions), the extension helpers that open and save
// dialogs use, content detection and the frame counters of multi-image files.
// The registry has no lock: it is built at start-up and read afterwards; removing an entry
// invalidates the pointers QVFileFormatGetInfo returned for it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/file_types.h"
#include "platform/export.h"

namespace quarvel {

class TQVStream;
class TQVBitmap;
class TQVMask;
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

// Page-level access to a multi-page format, for the multi-image controller's page loop and
// the single-image controller's per-format methods (insert, replace, load a page).
//
// Reads page params.ImageIndex() of the file at the stream's position into `bitmap` (null
// reads the parameters only, with `preview`) and reports the pages of the file in
// `pageCount` (0: not this format, or no page could be counted). `translateBase`: the file's
// offsets count from the stream position instead of from the stream's start. A decoded alpha
// mask is handed back in `alpha` for the caller to attach; `ignoreAlpha` decodes none.
using TQVPageReadFunction = void (*)(TQVStream& stream, TQVBitmap* bitmap, TIOParams& params, TProgressRec& progress,
                                     bool preview, bool translateBase, bool ignoreAlpha, int32_t& pageCount,
                                     std::unique_ptr<TQVMask>& alpha);
// Writes `bitmap` as a new file (`insert` false) or inserts it as page params.ImageIndex()
// into the file at the stream position (negative or past the end: appended). Returns the
// pages the file then has; 0 when the page was refused or the write failed.
using TQVPageWriteFunction = int32_t (*)(TQVStream& stream, bool insert, TQVBitmap* bitmap, TIOParams& params,
                                         TProgressRec& progress);
// Removes page `index` of the file at the stream position; returns the pages left (on any
// failure the file is unchanged and the old count is returned).
using TQVPageDeleteFunction = int32_t (*)(TQVStream& stream, int32_t index);
// State kept while the pages of one stream are read one after another (a cache of the
// file's page chain, say); it lives as long as the returned handle.
using TQVPageSessionFunction = std::shared_ptr<void> (*)(TQVStream& stream);

// Which metadata block an injector replaces.
enum TQVMetaBlock : uint8_t { qvmbIPTC = 0, qvmbEXIF = 1 };
// Copies the file at `input`'s position to `output` with one metadata block replaced by the
// one `params` holds, without decoding the image. True when the copy is whole; otherwise
// `why` (when given) says why and `output` holds what was copied. Never sets the abort flag.
using TQVInjectFunction = bool (*)(TQVStream& input, TQVStream& output, const TIOParams& params, TQVMetaBlock block,
                                   TProgressRec& progress, std::string* why);

struct TQVPageFunctions {
  TQVPageReadFunction ReadPage = nullptr;
  TQVPageWriteFunction WritePage = nullptr;
  TQVPageDeleteFunction DeletePage = nullptr;
  TQVPageSessionFunction BeginPages = nullptr;  // may stay null
  // A page reads alike whatever was read before it (nothing carries over from page to page
  // but a cache), so a load may read two pages at once, each on its own stream.
  bool IndependentPages = false;
};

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
QUARVEL_EXPORT void QVPlaceholderRead(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress, bool preview);
QUARVEL_EXPORT void QVPlaceholderWrite(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress);
QUARVEL_EXPORT bool QVPlaceholderTry(TQVStream& stream, int32_t tryingFormat);

// The registry's entries, in detection order; owned here (QVInitFileFormats / QVFreeFileFormats).
QUARVEL_EXPORT std::vector<std::unique_ptr<TQVFileFormatInfo>>& QVFileFormats();

// Start-up (run by QVInitEngine, after the LZW hooks): builds the built-in table of entries
// with placeholder functions. Running it again rebuilds the table from scratch; the codecs'
// functions come back with their registration calls (QVRegisterFormats).
QUARVEL_EXPORT void QVInitFileFormats();
QUARVEL_EXPORT void QVFreeFileFormats();
// The GIF entry can read when the default GIF LZW decoder is set and write when the encoder is.
QUARVEL_EXPORT void QVUpdateGIFStatus();

// Appends an entry; a later entry with an id already present is never found by the lookups.
QUARVEL_EXPORT void QVFileFormatAdd(std::unique_ptr<TQVFileFormatInfo> info);
QUARVEL_EXPORT void QVFileFormatRemove(TQVFileType fileType);
// The first entry with that id, or nullptr.
QUARVEL_EXPORT TQVFileFormatInfo* QVFileFormatGetInfo(TQVFileType fileType);
// The first entry one of whose extensions equals `extension` (one leading dot ignored,
// ASCII case folded), or nullptr.
QUARVEL_EXPORT TQVFileFormatInfo* QVFileFormatGetInfo2(const std::string& extension);
QUARVEL_EXPORT int32_t QVFileFormatGetExtCount(TQVFileType fileType);
QUARVEL_EXPORT std::string QVFileFormatGetExt(TQVFileType fileType, int32_t index);

// How a codec plugs into its entry: a non-null reader or writer replaces the placeholder; a
// non-null tester replaces the built-in content test of the format at its fixed place in
// the detection order. The R/W flags are not changed. False when the format has no entry,
// or a tester is given for a format without a place in the detection order.
QUARVEL_EXPORT bool QVSetFormatFunctions(TQVFileType fileType, TQVReadFunction reader, TQVWriteFunction writer,
                          TQVTryFunction tester = nullptr);
// The frame counter used by QVGetFileFramesCount (ICO and DCX have built-in counters). A
// null counter removes it.
QUARVEL_EXPORT void QVSetFormatFrameCounter(TQVFileType fileType, TQVFrameCounter counter);
// The frame counter of a format, or nullptr.
QUARVEL_EXPORT TQVFrameCounter QVFormatFrameCounter(TQVFileType fileType);
// The page functions of a multi-page format; with a page reader, the multi-image controller
// loads the format page by page. Empty functions remove them.
QUARVEL_EXPORT void QVSetFormatPages(TQVFileType fileType, const TQVPageFunctions& pages);
// The page functions of a format, or nullptr when it has no page reader.
QUARVEL_EXPORT const TQVPageFunctions* QVFormatPages(TQVFileType fileType);
// The metadata injector of a format, or nullptr. A null injector removes it.
QUARVEL_EXPORT void QVSetFormatInjector(TQVFileType fileType, TQVInjectFunction inject);
QUARVEL_EXPORT TQVInjectFunction QVFormatInjector(TQVFileType fileType);

// Everything one codec hands the registry at start-up; null members are left as they are.
struct TQVCodecRegistration {
  TQVReadFunction Reader = nullptr;
  TQVWriteFunction Writer = nullptr;
  // Built-in formats: replaces the test at the format's fixed place in the detection order;
  // plug-in entries: their own test, tried after the built-in ones.
  TQVTryFunction ContentTest = nullptr;
  TQVFrameCounter FrameCounter = nullptr;
  TQVPageFunctions Pages;  // multi-page formats
  TQVInjectFunction Inject = nullptr;  // formats whose metadata can be replaced in place
};
// A codec's one registration call (formats/<codec>/<codec>_register.cpp), made from the
// engine's start-up in formats/formats.cpp after QVInitFileFormats. False when the format
// has no entry or its content test has no place.
QUARVEL_EXPORT bool QVRegisterCodec(TQVFileType fileType, const TQVCodecRegistration& codec);

// Filters: "*.tif;*.tiff;..." for one type, and for every readable and/or writable format.
QUARVEL_EXPORT std::string GetFileExtensionsOfType(TQVFileType fileType);
QUARVEL_EXPORT std::string GetAllSupportedFileExtensions(bool bLoadFormats, bool bSaveFormats, bool bVideoFormats);

// The text after the last '.' of the last '/'-separated component, ASCII lower case.
QUARVEL_EXPORT std::string QVExtractFileExtW(const std::string& fileName, bool includeDot);
// Substring match of ".ext;" in the lower-cased "*.a;*.b;" list ("*.*" matches everything).
QUARVEL_EXPORT bool QVFileExtInExtensions(const std::string& ext, const std::string& extensions);

QUARVEL_EXPORT TQVFileType QVExtToFileFormat(const std::string& extension);
QUARVEL_EXPORT TQVFileType QVFilenameToFileFormat(const std::string& fileName);
// The internal format used to save a file of that name, from a fixed list.
QUARVEL_EXPORT TQVFileType QVFilenameToInternalFileType(const std::string& fileName, bool includeMultiOnly);
QUARVEL_EXPORT bool IsKnownFormat(const std::string& fileName, bool bIncludeVideoFiles);

// Content detection; never raises and always restores the position.
QUARVEL_EXPORT TQVFileType FindStreamFormat(TQVStream& stream);

enum TQVFindFormatMethod : int32_t { ffContentOnly = 0, ffVerifyByExtension = 1, ffFallbackToExtension = 2 };
// Content and extension of a file combined by `mode`. Only regular files are read.
QUARVEL_EXPORT TQVFileType FindFileFormat(const std::string& fileName, TQVFindFormatMethod mode);

// Images or frames in a file, chosen by its extension, from the format's registered frame
// counter. Without one: 0 for media files and for the multi-image formats (TIFF, GIF, ICO,
// DCX, PDF, DICOM, HD Photo), 1 for the others.
QUARVEL_EXPORT int32_t QVGetFileFramesCount(const std::string& fileName);
// These raise the file-open error, except EnumGIFIm, which answers 0 on any error.
QUARVEL_EXPORT int32_t EnumTIFFIm(const std::string& fileName);
QUARVEL_EXPORT int32_t EnumGIFIm(const std::string& fileName);
QUARVEL_EXPORT int32_t EnumDCXIm(const std::string& fileName);
QUARVEL_EXPORT int32_t EnumICOIm(const std::string& fileName);

}  // namespace quarvel
