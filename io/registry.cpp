/*
 * Keeps the engine's list of file-format entries and the lookups built on it. QVInitFileFormats
 * fills the list from kBuiltin with placeholder functions. Codecs then plug in through
 * QVRegisterCodec or the QVSet* calls, which also fill three maps keyed by file type (frame
 * counters, page functions, injectors); these maps live apart from the list and survive its
 * rebuild. Public lookups call EnsureRegistry first, so a lookup on an empty list builds
 * everything through QVInitEngine, while the start-up paths use FindByType so they do not re-enter
 * it. FindFileFormat and QVGetFileFramesCount combine the extension helpers with content detection
 * and the counters.
 */
#include "io/registry.h"

#include <sys/stat.h>

#include <unordered_map>

#include "io/detect.h"
#include "io/io_params.h"
#include "io/streams.h"
#include "platform/progress.h"
#include "platform/settings.h"

namespace quarvel {

namespace {

std::vector<std::unique_ptr<TQVFileFormatInfo>>& Formats() { return QVFileFormats(); }

// The registry is built by QVInitEngine. Once it has entries no call goes back there, so
// codecs and plug-ins may register from a start-up step that runs after QVInitFileFormats.
void EnsureRegistry() {
  // The list is also empty after QVFreeFileFormats, or once every entry has been removed, so the
  // next public lookup runs QVInitEngine again.
  if (Formats().empty()) QVInitEngine();
}

// Lookups for the start-up steps, which must not re-enter QVInitEngine.
TQVFileFormatInfo* FindByType(TQVFileType fileType) {
  // ioUnknown never matches, even if some entry carried that id.
  if (fileType == ioUnknown) return nullptr;
  // The first entry with the id wins, so a later entry with the same id stays unreachable until
  // the earlier one is removed.
  for (auto& e : Formats())
    if (e->FileType == fileType) return e.get();
  return nullptr;
}

// Only 'A'..'Z' change; any other byte, including those of multi-byte UTF-8 sequences, passes
// through as it is.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string AsciiLower(std::string s) {
  for (char& c : s) c = AsciiLower(c);
  return s;
}

bool AsciiEqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// The non-empty ";"-separated parts of an extension list.
std::vector<std::string_view> SplitExtensions(std::string_view list) {
  // The views point into `list`'s buffer, so they are valid only while the string passed in lives.
  // Example: "TIF;;TIFF;" gives {"TIF","TIFF"}; the empty middle part and the empty tail are
  // dropped.
  std::vector<std::string_view> out;
  while (!list.empty()) {
    const size_t semi = list.find(';');
    const std::string_view part = list.substr(0, semi);
    if (!part.empty()) out.push_back(part);
    // A last part without a trailing ';' ends the loop here, because find returned npos.
    if (semi == std::string_view::npos) break;
    list.remove_prefix(semi + 1);
  }
  return out;
}

// Builds a dialog filter from the stored upper-case list, for example "TIF;TIFF" becomes
// "*.tif;*.tiff". An entry with no extensions gives "".
std::string ExtensionsFilter(const TQVFileFormatInfo& e) {
  std::string out;
  for (std::string_view ext : SplitExtensions(e.Extensions)) {
    if (!out.empty()) out += ';';
    out += "*.";
    out += AsciiLower(std::string(ext));
  }
  return out;
}

// One built-in entry. A row with an empty extension list, such as Raw Bitmap, can be found only by
// id: extension lookups and the filters skip it.
struct BuiltinRow {
  TQVFileType type;
  const char* name;
  const char* extensions;
  const char* suitable;
  TPreviewParams page;
  bool reader, writer;
};

constexpr const char* kRawExtensions =
    "CRW;CR2;DNG;NEF;RAW;RAF;X3F;ORF;SRF;MRW;DCR;BAY;PEF;SR2;ARW;KDC;MEF;3FR;K25;ERF;CAM;CS1;DC2;DCS;FFF;MDC;MOS;NRW;"
    "PTX;PXN;RDC;RW2;RWL;IIQ;SRW";

// Registration order. There is no HD Photo entry: the component that decodes it is absent.
const BuiltinRow kBuiltin[] = {
    {ioTIFF, "TIFF Image", "TIF;TIFF;FAX;G3N;G3F;XIF", "tiff", QVPreviewSet(ppTIFF), true, true},
    {ioGIF, "GIF Image", "GIF", "gif", QVPreviewSet(ppGIF), true, true},
    {ioJPEG, "JPEG Image", "JPG;JPEG;JPE;JIF", "jpeg", QVPreviewSet(ppJPEG), true, true},
    {ioPCX, "PaintBrush", "PCX", "pcx", QVPreviewSet(ppPCX), true, true},
    {ioBMP, "Windows Bitmap", "BMP;DIB;RLE", "bmp", QVPreviewSet(ppBMP), true, true},
    {ioBMPRAW, "Raw Bitmap", "", "", 0, true, true},
    {ioICO, "Windows Icon", "ICO", "ico", 0, true, true},
    {ioCUR, "Windows Cursor", "CUR", "cur", 0, true, false},
    {ioPNG, "Portable Network Graphics", "PNG", "png", QVPreviewSet(ppPNG), true, true},
    {ioDICOM, "DICOM Medical Image", "DCM;DIC;DICOM;V2", "dicom", 0, true, true},
    {ioWMF, "Windows Metafile", "WMF", "wmf", 0, true, false},
    {ioEMF, "Enhanced Windows Metafile", "EMF", "emf", 0, true, false},
    {ioTGA, "Targa Image", "TGA;TARGA;VDA;ICB;VST;PIX", "targa", QVPreviewSet(ppTGA), true, true},
    {ioPXM, "Portable Pixmap, Graymap, Bitmap", "PXM;PPM;PGM;PBM", "pxm", 0, true, true},
    {ioWBMP, "Wireless Bitmap", "WBMP", "wbmp", 0, true, true},
    {ioJP2, "JPEG2000", "JP2", "jp2", QVPreviewSet(ppJ2000), true, true},
    {ioJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", "j2k", QVPreviewSet(ppJ2000), true, true},
    {ioPS, "PostScript", "PS;EPS", "eps", 0, true, true},
    {ioPDF, "Adobe PDF", "PDF", "pdf", 0, true, true},
    {ioDCX, "Multipage PCX", "DCX", "dcx", 0, true, true},
    {ioRAW, "Camera Raw Image", kRawExtensions, "raw", 0, true, false},
    {ioPSD, "Photoshop PSD", "PSD;PSB", "psd", 0, true, true},
    {ioQVV, "Vectorial Objects", "QVV", "qvv", 0, true, true},
    {ioLYR, "Layers", "LYR", "lyr", 0, true, true},
    {ioALL, "Layers and Objects", "ALL", "all", 0, true, true},
};

// The trailing ';' lets QVFileExtInExtensions match the last item. GetAllSupportedFileExtensions
// removes it again as the final character of its result.
constexpr const char* kVideoExtensions = "*.avi;*.mpe;*.mpg;*.mpeg;*.wmv;";

// Id of the PDF format of the optional extra plug-in.
constexpr TQVFileType kPluginPDF = 8196;

// The map is a function-local static, so it exists on first use whatever the order of static
// initialisation. ICO and DCX are seeded here, and a codec's registration overwrites them.
std::unordered_map<TQVFileType, TQVFrameCounter>& FrameCounters() {
  static std::unordered_map<TQVFileType, TQVFrameCounter> counters{
      {ioICO, EnumICOImStream},
      {ioDCX, QVDCXCountStream},
  };
  return counters;
}

std::unordered_map<TQVFileType, TQVPageFunctions>& PageFunctions() {
  // Empty until a codec registers page functions.
  static std::unordered_map<TQVFileType, TQVPageFunctions> pages;
  return pages;
}

std::unordered_map<TQVFileType, TQVInjectFunction>& Injectors() {
  // Empty until a codec registers an injector.
  static std::unordered_map<TQVFileType, TQVInjectFunction> injectors;
  return injectors;
}

// Opens the file for shared reading and counts with the format's counter; 0 without one.
int32_t CountFramesOfFile(TQVFileType fileType, const std::string& fileName) {
  EnsureRegistry();  // the codecs register their counters at start-up
  const auto it = FrameCounters().find(fileType);
  // The file is opened before the counter lookup, so an open error comes out even where the answer
  // would be 0.
  TQVWideFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
  // A stored null counter counts as no counter.
  if (it == FrameCounters().end() || !it->second) return 0;
  return it->second(file);
}

}  // namespace

std::vector<std::unique_ptr<TQVFileFormatInfo>>& QVFileFormats() {
  // Never destroyed, like the settings object, so no unit depends on destruction order.
  static auto* formats = new std::vector<std::unique_ptr<TQVFileFormatInfo>>();
  return *formats;
}

// An internal entry whose codec never registered fails through the abort flag instead of returning
// an empty bitmap as if it had been read.
void QVPlaceholderRead(TQVStream&, TQVBitmap&, TIOParams&, TProgressRec& progress, bool) { progress.Abort(); }
void QVPlaceholderWrite(TQVStream&, TQVBitmap&, TIOParams&, TProgressRec& progress) { progress.Abort(); }
bool QVPlaceholderTry(TQVStream&, int32_t) { return false; }

void QVInitFileFormats() {
  // Clearing first makes a rerun rebuild from scratch. Pointers from earlier lookups then dangle,
  // and the three maps keep their contents.
  Formats().clear();
  for (const BuiltinRow& row : kBuiltin) {
    auto e = std::make_unique<TQVFileFormatInfo>();
    e->FileType = row.type;
    e->FullName = row.name;
    e->Extensions = row.extensions;
    e->SuitableExtension = row.suitable;
    // Every built-in entry is internal, so FindFileFormat lets content decide for them. Only
    // non-internal entries win by extension alone.
    e->InternalFormat = true;
    e->DialogPage = row.page;
    e->HasReader = row.reader;
    e->HasWriter = row.writer;
    e->ReadFunction = QVPlaceholderRead;
    e->WriteFunction = QVPlaceholderWrite;
    e->TryFunction = QVPlaceholderTry;
    Formats().push_back(std::move(e));
  }
  // The parameter record names its file type from the registry.
  QVSetFileTypeInfoLookup([](TQVFileType type, std::string& fullName, std::string& extension) {
    // This goes through QVFileFormatGetInfo, so the callback rebuilds an emptied list through
    // EnsureRegistry.
    const TQVFileFormatInfo* info = QVFileFormatGetInfo(type);
    if (!info) return false;
    fullName = info->FullName;
    extension = info->SuitableExtension;
    return true;
  });
}

// Only the entries go; the maps and the file-type callback stay.
void QVFreeFileFormats() { Formats().clear(); }

void QVUpdateGIFStatus() {
  // FindByType does not call EnsureRegistry, so this can run during start-up.
  TQVFileFormatInfo* gif = FindByType(ioGIF);
  if (!gif) return;
  const auto& settings = QVGlobalSettings();
  // The flags follow the current settings each time this is called, so it must run again after the
  // LZW hooks change.
  gif->HasReader = settings.DefGIF_LZWDECOMPFUNC != nullptr;
  gif->HasWriter = settings.DefGIF_LZWCOMPFUNC != nullptr;
}

void QVFileFormatAdd(std::unique_ptr<TQVFileFormatInfo> info) {
  // Building first matters: pushing onto an empty list would make it non-empty, and then
  // EnsureRegistry would never add the built-in entries.
  EnsureRegistry();
  if (!info) return;
  // Example: "ABC;XYZ" gives "ABC". It keeps the stored case, unlike the lower-cased filters.
  if (info->SuitableExtension.empty()) {
    const auto exts = SplitExtensions(info->Extensions);
    if (!exts.empty()) info->SuitableExtension = std::string(exts.front());
  }
  // Appended last, so lookups by id or extension find earlier entries first.
  Formats().push_back(std::move(info));
}

void QVFileFormatRemove(TQVFileType fileType) {
  EnsureRegistry();
  auto& formats = Formats();
  for (auto it = formats.begin(); it != formats.end(); ++it) {
    if ((*it)->FileType == fileType) {
      // Only the first match is erased, so a shadowed duplicate becomes visible. An unknown id
      // changes nothing.
      formats.erase(it);
      return;
    }
  }
}

TQVFileFormatInfo* QVFileFormatGetInfo(TQVFileType fileType) {
  EnsureRegistry();
  return FindByType(fileType);
}

TQVFileFormatInfo* QVFileFormatGetInfo2(const std::string& extension) {
  EnsureRegistry();
  std::string_view ext = extension;
  // ".tif" and "tif" look up alike; "..tif" keeps one dot and matches nothing.
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  // An empty name or a bare "." finds no entry.
  if (ext.empty()) return nullptr;
  // Entries are searched in order, then their extensions in order, so "jpg" returns the first
  // entry listing JPG.
  for (auto& e : Formats())
    for (std::string_view candidate : SplitExtensions(e->Extensions))
      if (AsciiEqualNoCase(candidate, ext)) return e.get();
  return nullptr;
}

int32_t QVFileFormatGetExtCount(TQVFileType fileType) {
  const TQVFileFormatInfo* e = QVFileFormatGetInfo(fileType);
  // Empty parts are not counted, so the count agrees with the indexes QVFileFormatGetExt accepts.
  return e ? static_cast<int32_t>(SplitExtensions(e->Extensions).size()) : 0;
}

std::string QVFileFormatGetExt(TQVFileType fileType, int32_t index) {
  const TQVFileFormatInfo* e = QVFileFormatGetInfo(fileType);
  if (!e || index < 0) return {};
  const auto exts = SplitExtensions(e->Extensions);
  // An index past the end gives an empty string, the same as a missing entry.
  return static_cast<size_t>(index) < exts.size() ? std::string(exts[static_cast<size_t>(index)]) : std::string();
}

bool QVSetFormatFunctions(TQVFileType fileType, TQVReadFunction reader, TQVWriteFunction writer,
                          TQVTryFunction tester) {
  TQVFileFormatInfo* e = QVFileFormatGetInfo(fileType);
  if (!e) return false;
  // The tester is set first, so on failure the reader and writer stay untouched. Unlike
  // QVRegisterCodec, every tester here goes through QVSetContentTest, plug-in entries included.
  if (tester && !QVSetContentTest(fileType, tester)) return false;
  if (reader) e->ReadFunction = reader;
  if (writer) e->WriteFunction = writer;
  return true;
}

// operator[] stores a null counter instead of erasing it; each reader in this file treats null as
// no counter. There is no EnsureRegistry call, so codecs can call this during start-up.
void QVSetFormatFrameCounter(TQVFileType fileType, TQVFrameCounter counter) { FrameCounters()[fileType] = counter; }

TQVFrameCounter QVFormatFrameCounter(TQVFileType fileType) {
  EnsureRegistry();
  const auto it = FrameCounters().find(fileType);
  return it != FrameCounters().end() ? it->second : nullptr;
}

void QVSetFormatPages(TQVFileType fileType, const TQVPageFunctions& pages) {
  // A set holding only BeginPages is erased, because without read, write or delete it is treated
  // as empty.
  if (pages.ReadPage || pages.WritePage || pages.DeletePage) PageFunctions()[fileType] = pages;
  else PageFunctions().erase(fileType);
}

const TQVPageFunctions* QVFormatPages(TQVFileType fileType) {
  EnsureRegistry();
  const auto it = PageFunctions().find(fileType);
  // An entry that has writer or delete functions but no page reader still gives nullptr.
  return it != PageFunctions().end() && it->second.ReadPage ? &it->second : nullptr;
}

void QVSetFormatInjector(TQVFileType fileType, TQVInjectFunction inject) {
  if (inject) Injectors()[fileType] = inject;
  else Injectors().erase(fileType);
}

TQVInjectFunction QVFormatInjector(TQVFileType fileType) {
  EnsureRegistry();
  const auto it = Injectors().find(fileType);
  return it != Injectors().end() ? it->second : nullptr;
}

bool QVRegisterCodec(TQVFileType fileType, const TQVCodecRegistration& codec) {
  // This uses FindByType without EnsureRegistry, so it fails for any format until
  // QVInitFileFormats has built the entries.
  TQVFileFormatInfo* e = FindByType(fileType);
  if (!e) return false;
  // Internal entries keep their test at its fixed place in the detection order; plug-in entries
  // store their own TryFunction.
  if (codec.ContentTest && e->InternalFormat) {
    // Returning here leaves the entry and the maps unchanged; none of the later steps can fail.
    if (!QVSetContentTest(fileType, codec.ContentTest)) return false;
  } else if (codec.ContentTest) {
    e->TryFunction = codec.ContentTest;
  }
  if (codec.Reader) e->ReadFunction = codec.Reader;
  if (codec.Writer) e->WriteFunction = codec.Writer;
  if (codec.FrameCounter) QVSetFormatFrameCounter(fileType, codec.FrameCounter);
  // This repeats the QVSetFormatPages check, so a registration without page functions keeps page
  // functions registered earlier.
  if (codec.Pages.ReadPage || codec.Pages.WritePage || codec.Pages.DeletePage) QVSetFormatPages(fileType, codec.Pages);
  if (codec.Inject) QVSetFormatInjector(fileType, codec.Inject);
  return true;
}

std::string GetFileExtensionsOfType(TQVFileType fileType) {
  const TQVFileFormatInfo* e = QVFileFormatGetInfo(fileType);
  return e ? ExtensionsFilter(*e) : std::string();
}

std::string GetAllSupportedFileExtensions(bool bLoadFormats, bool bSaveFormats, bool bVideoFormats) {
  EnsureRegistry();
  std::string out;
  for (const auto& e : Formats()) {
    // Entries without extensions, such as Raw Bitmap, would add an empty item.
    if (SplitExtensions(e->Extensions).empty()) continue;
    // Each filter is followed by ';'. Duplicates across entries are kept. Example, loading:
    // "*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif;*.gif;...".
    if ((e->HasWriter && bSaveFormats) || (e->HasReader && bLoadFormats)) out += ExtensionsFilter(*e) + ";";
  }
  // Loading offers all the video extensions; saving offers only AVI.
  if (bVideoFormats) out += bLoadFormats ? kVideoExtensions : "*.avi;";
  // Drops the final ';'; an empty result stays empty.
  if (!out.empty()) out.pop_back();
  return out;
}

std::string QVExtractFileExtW(const std::string& fileName, bool includeDot) {
  // Only '/' separates components. Example: "/a/b.c/file" gives "" because its last dot lies
  // before the name, and "/x/IMG.TIF" gives ".tif".
  const size_t slash = fileName.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = fileName.rfind('.');
  if (dot == std::string::npos || dot < nameStart) return {};
  return AsciiLower(fileName.substr(includeDot ? dot : dot + 1));
}

bool QVFileExtInExtensions(const std::string& ext, const std::string& extensions) {
  // Only these two exact spellings count as the wildcard.
  if (extensions == "*.*" || extensions == "*.*;") return true;
  std::string e = AsciiLower(ext);
  // A missing dot is added. An empty ext becomes "." and is refused here instead of matching every
  // ".".
  if (e.empty() || e.front() != '.') {
    e.insert(e.begin(), '.');
    if (e.size() < 2) return false;
  }
  // The appended ';' lets the last item match, and the ';' after `e` stops ".tif" from matching
  // "*.tiff". Example: "TIF" becomes ".tif;", found in "*.tif;*.tiff;".
  const std::string list = AsciiLower(extensions) + ";";
  return list.find(e + ";") != std::string::npos;
}

TQVFileType QVExtToFileFormat(const std::string& extension) {
  // Registry entries take precedence. AVI is in neither list below, so it gives ioUnknown unless
  // an entry lists it.
  if (const TQVFileFormatInfo* e = QVFileFormatGetInfo2(extension)) return e->FileType;
  if (QVFileExtInExtensions(extension, "*.mpe;*.mpg;*.mpeg;")) return ioMPEG;
  if (QVFileExtInExtensions(extension, "*.wmv;")) return ioWMV;
  return ioUnknown;
}

TQVFileType QVFilenameToFileFormat(const std::string& fileName) {
  // The dot is kept here; QVFileFormatGetInfo2 strips it.
  return QVExtToFileFormat(QVExtractFileExtW(fileName, true));
}

TQVFileType QVFilenameToInternalFileType(const std::string& fileName, bool includeMultiOnly) {
  static const struct {
    const char* extensions;
    TQVFileType type;
  } kTable[] = {
      {"*.jpg;*.jpeg;*.jpe;*.jif", ioJPEG},
      {"*.jp2", ioJP2},
      {"*.j2k;*.jpc;*.j2c", ioJ2K},
      {"*.pcx", ioPCX},
      {"*.dcx", ioDCX},
      {"*.gif", ioGIF},
      {"*.tif;*.tiff;*.fax;*.g3f;*.g3n", ioTIFF},
      {"*.png", ioPNG},
      {"*.bmp;*.dib;*.rle", ioBMP},
      {"*.tga;*.targa;*.vda;*.icb;*.vst;*.win", ioTGA},
      {"*.pxm;*.pbm;*.pgm;*.ppm", ioPXM},
      {"*.ico", ioICO},
      {"*.wbmp", ioWBMP},
      {"*.ps;*.eps", ioPS},
      {"*.pdf", ioPDF},
      {"*.psd;*.psb", ioPSD},
      {"*.hdp;*.wdp;*.jxr", ioHDP},
      {"*.dcm;*.dic;*.dicom;*.v2", ioDICOM},
      {"*.all", ioALL},
      {"*.lyr", ioLYR},
      {"*.cur", ioCUR},
      {"*.emf", ioEMF},
      {"*.wmf", ioWMF},
      {"*.qvv", ioQVV},
      {"*.CRW;*.CR2;*.DNG;*.NEF;*.RAW;*.RAF;*.X3F;*.ORF;*.SRF;*.MRW;*.DCR;*.BAY;*.PEF;*.SR2;*.ARW;*.KDC;*.MEF;*.3FR;"
       "*.K25;*.ERF;*.CAM;*.CS1;*.DC2;*.DCS;*.FFF;*.MDC;*.MOS;*.NRW;*.PTX;*.PXN;*.RDC;*.RW2;*.RWL;*.IIQ;*.SRW",
       ioRAW},
  };
  // The table does not use the registry. Matching is case-insensitive, so the upper-case RAW row
  // works, and the first matching row wins.
  const std::string ext = QVExtractFileExtW(fileName, true);
  for (const auto& row : kTable)
    if (QVFileExtInExtensions(ext, row.extensions)) return row.type;
  // AVI counts only when the caller asks for multi-image-only types.
  if (includeMultiOnly && QVFileExtInExtensions(ext, "*.avi")) return ioAVI;
  return ioUnknown;
}

bool IsKnownFormat(const std::string& fileName, bool bIncludeVideoFiles) {
  const std::string ext = QVExtractFileExtW(fileName, true);
  // Video extensions are decided by the flag alone, before any registry entry is consulted.
  if (QVFileExtInExtensions(ext, kVideoExtensions)) return bIncludeVideoFiles;
  const TQVFileFormatInfo* e = QVFileFormatGetInfo2(ext);
  // An entry that can only be written does not count.
  return e && e->HasReader;
}

TQVFileType FindFileFormat(const std::string& fileName, TQVFindFormatMethod mode) {
  EnsureRegistry();
  TQVFileType c = ioUnknown;
  if (!fileName.empty() && QVFileExists(fileName)) {
    try {
      // One read-ahead buffer serves all the header reads of the tests.
      TQVWideFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
      // A single 8192-byte read-ahead buffer serves every header read.
      TQVBufferedReadStream buffered(file, 8192, false);
      c = FindStreamFormat(buffered);
    } catch (...) {
      c = ioUnknown;  // not openable (or not a regular file): the extension rules alone decide
    }
  }
  const std::string ext = QVExtractFileExtW(fileName, true);
  const TQVFileFormatInfo* entry = QVFileFormatGetInfo2(ext);
  // This rule and the next one apply in every mode, ffContentOnly included.
  if (entry && entry->FileType == ioRAW && c == ioTIFF) return ioRAW;
  // Plug-in entries win by extension alone, whatever the content said.
  if (entry && !entry->InternalFormat) return entry->FileType;
  switch (mode) {
    case ffVerifyByExtension:
      if (c == ioUnknown) break;
      if (entry) {
        const bool icon = c == ioICO || c == ioCUR;
        const bool iconEntry = entry->FileType == ioICO || entry->FileType == ioCUR;
        // Icons and cursors share their structure; only their extension tells them apart.
        if (icon && iconEntry) c = entry->FileType;
        else if (entry->FileType != c) c = ioUnknown;
      } else if (!(c == ioAVI && ext == ".avi")) {
        c = ioUnknown;
      }
      break;
    case ffFallbackToExtension:
      // Example: an unreadable "x.png" gives ioPNG here, while ffContentOnly would give ioUnknown.
      if (c == ioUnknown && entry) c = entry->FileType;
      break;
    default: break;
  }
  return c;
}

int32_t EnumTIFFIm(const std::string& fileName) { return CountFramesOfFile(ioTIFF, fileName); }
int32_t EnumDCXIm(const std::string& fileName) { return CountFramesOfFile(ioDCX, fileName); }
int32_t EnumICOIm(const std::string& fileName) { return CountFramesOfFile(ioICO, fileName); }

// No GIF counter is seeded, so without a codec's counter this answers 0. The catch turns open
// errors into 0 as well.
int32_t EnumGIFIm(const std::string& fileName) {
  try {
    return CountFramesOfFile(ioGIF, fileName);
  } catch (...) {
    return 0;
  }
}

int32_t QVGetFileFramesCount(const std::string& fileName) {
  // The format is chosen from the extension alone; the content is never checked here.
  const TQVFileFormatInfo* e = QVFileFormatGetInfo2(QVExtractFileExtW(fileName, true));
  const TQVFileType t = e ? e->FileType : ioUnknown;
  switch (t) {
    case ioTIFF: return EnumTIFFIm(fileName);
    case ioGIF: return EnumGIFIm(fileName);
    case ioICO: return EnumICOIm(fileName);
    case ioDCX: return EnumDCXIm(fileName);
    case ioPDF:
    case kPluginPDF:
    case ioDICOM:
    // Without a registered counter these give 0. ioHDP has no built-in entry, so it arrives here
    // only through an added entry.
    case ioHDP: return CountFramesOfFile(t, fileName);
    case ioUnknown:
    case ioAVI: return 0;  // media files: there is no media service to count their frames
    default: {
      // Other formats hold one image, unless their codec registered a counter.
      const auto it = FrameCounters().find(t);
      // Single-image formats answer 1 without the file being opened.
      return it != FrameCounters().end() && it->second ? CountFramesOfFile(t, fileName) : 1;
    }
  }
}

}  // namespace quarvel
