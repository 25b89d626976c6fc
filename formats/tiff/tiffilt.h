// The TIFF codec: the container layer (header, IFD chains, typed tag access, IFD building,
// page counting, deletion and recognition) and the page decoder. Everything that reads a
// file treats it as hostile: chains are walked with a visited set and a cap, every size
// and offset is checked in 64-bit arithmetic before anything is allocated or read, and a
// bad page ends in the progress record's abort flag, never in an exception.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace quarvel {

class TQVStream;
class TQVWideFileStream;
class TQVBitmap;
class TQVMask;
class TIOParams;
struct TProgressRec;
class TQVFailure;

// ---------------------------------------------------------------------------------------
// Field types and tags.

constexpr uint16_t QVTIFFTYPE_BYTE = 1, QVTIFFTYPE_ASCII = 2, QVTIFFTYPE_SHORT = 3, QVTIFFTYPE_LONG = 4,
                   QVTIFFTYPE_RATIONAL = 5, QVTIFFTYPE_SBYTE = 6, QVTIFFTYPE_UNDEFINED = 7,
                   QVTIFFTYPE_SSHORT = 8, QVTIFFTYPE_SLONG = 9, QVTIFFTYPE_SRATIONAL = 10,
                   QVTIFFTYPE_FLOAT = 11, QVTIFFTYPE_DOUBLE = 12, QVTIFFTYPE_IFDPOINTER = 13,
                   QVTIFFTYPE_UNICODE = 14, QVTIFFTYPE_COMPLEX = 15, QVTIFFTYPE_LONG8 = 16,
                   QVTIFFTYPE_SLONG8 = 17, QVTIFFTYPE_IFD8 = 18;

// Bytes of one value of a field type; 0 for types outside 1..18.
int32_t QVTIFFCalcTagSize(uint16_t dataType);

// Tag numbers, named once for the reader, the writer and the page editor.
constexpr uint16_t QVTIFFTAG_NEWSUBFILETYPE = 254,
                   QVTIFFTAG_IMAGEWIDTH = 256,
                   QVTIFFTAG_IMAGELENGTH = 257,
                   QVTIFFTAG_BITSPERSAMPLE = 258,
                   QVTIFFTAG_COMPRESSION = 259,
                   QVTIFFTAG_PHOTOMETRIC = 262,
                   QVTIFFTAG_FILLORDER = 266,
                   QVTIFFTAG_DOCUMENTNAME = 269,
                   QVTIFFTAG_IMAGEDESCRIPTION = 270,
                   QVTIFFTAG_STRIPOFFSETS = 273,
                   QVTIFFTAG_ORIENTATION = 274,
                   QVTIFFTAG_SAMPLESPERPIXEL = 277,
                   QVTIFFTAG_ROWSPERSTRIP = 278,
                   QVTIFFTAG_STRIPBYTECOUNTS = 279,
                   QVTIFFTAG_XRESOLUTION = 282,
                   QVTIFFTAG_YRESOLUTION = 283,
                   QVTIFFTAG_PLANARCONFIG = 284,
                   QVTIFFTAG_PAGENAME = 285,
                   QVTIFFTAG_XPOSITION = 286,
                   QVTIFFTAG_YPOSITION = 287,
                   QVTIFFTAG_T4OPTIONS = 292,
                   QVTIFFTAG_T6OPTIONS = 293,
                   QVTIFFTAG_RESOLUTIONUNIT = 296,
                   QVTIFFTAG_PAGENUMBER = 297,
                   QVTIFFTAG_SOFTWARE = 305,
                   QVTIFFTAG_PREDICTOR = 317,
                   QVTIFFTAG_TILEWIDTH = 322,
                   QVTIFFTAG_TILELENGTH = 323,
                   QVTIFFTAG_TILEOFFSETS = 324,
                   QVTIFFTAG_TILEBYTECOUNTS = 325,
                   QVTIFFTAG_CLEANFAXDATA = 327,
                   QVTIFFTAG_EXTRASAMPLES = 338,
                   QVTIFFTAG_SAMPLEFORMAT = 339,
                   QVTIFFTAG_JPEGTABLES = 347,
                   QVTIFFTAG_JPEGPROC = 512,
                   QVTIFFTAG_JPEGIFOFFSET = 513,
                   QVTIFFTAG_JPEGIFBYTECOUNT = 514,
                   QVTIFFTAG_JPEGRESTARTINTERVAL = 515,
                   QVTIFFTAG_JPEGLOSSLESSPREDICTORS = 517,
                   QVTIFFTAG_YCBCRSUBSAMPLING = 530,
                   QVTIFFTAG_IMAGESOURCEDATA = 37724;
constexpr uint16_t QVTIFFTAG_TRANSFERFUNC = 301, QVTIFFTAG_COLORMAP = 320, QVTIFFTAG_SUBIFD = 330,
                   QVTIFFTAG_XMP = 700, QVTIFFTAG_WANGIMAGING = 32932, QVTIFFTAG_COPYRIGHT = 33432,
                   QVTIFFTAG_IPTC = 33723, QVTIFFTAG_PHOTOSHOP = 34377, QVTIFFTAG_EXIFIFD = 34665,
                   QVTIFFTAG_ICC = 34675, QVTIFFTAG_EXIFGPSIFD = 34853, QVTIFFTAG_EPSTANDARD = 37398,
                   QVTIFFTAG_EXIFMAKERNOTE = 37500, QVTIFFTAG_INTEROPIFD = 40965,
                   QVTIFFTAG_DNGVERSION = 50706;

// Longest IFD chain any walk follows; a longer chain counts this many IFDs.
constexpr int32_t QVTIFFMaxIFDs = 65536;
// Extra-sample types kept per page.
constexpr int32_t QVMAXEXTRASAMPLES = 10;

#pragma pack(push, 1)
// One IFD entry as stored. DataPos holds the values themselves when they fit, else their
// offset; in-place values keep the file's byte order and are swapped per value when read.
struct TTIFFTAG {
  uint16_t IdTag;
  uint16_t DataType;
  uint32_t DataNum;
  uint32_t DataPos;
};
struct TBigTIFFTAG {
  uint16_t IdTag;
  uint16_t DataType;
  uint64_t DataNum;
  uint64_t DataPos;
};
#pragma pack(pop)
static_assert(sizeof(TTIFFTAG) == 12 && sizeof(TBigTIFFTAG) == 20);
using TIFD = std::vector<TTIFFTAG>;
using TBigIFD = std::vector<TBigTIFFTAG>;

// A classic header held in memory; the page decoder can take one instead of reading it.
struct TTIFFHeader {
  uint16_t Id = 0;  // 0x4949 or 0x4D4D
  uint16_t Ver = 42;
  uint32_t PosIFD = 0;
};

// ---------------------------------------------------------------------------------------
// Byte order and stream helpers. Callers pass swap = not little-endian.

uint16_t QVCSwapWord(uint16_t value, bool swap);
uint32_t QVCSwapDWord(uint32_t value, bool swap);
uint64_t QVCSwapInt64(uint64_t value, bool swap);
// Short reads give the missing bytes as 0.
uint16_t QVStreamReadWord(TQVStream& stream, bool swap);
uint32_t QVStreamReadDWord(TQVStream& stream, bool swap);
uint64_t QVStreamReadInt64(TQVStream& stream, bool swap);
// Pads to an even position with one zero byte; returns the position. A short write sets aborting.
int64_t QVStreamWordAlign(TQVStream& stream, std::atomic<bool>& aborting);
// Every write of the codec: a short write (or a stream error) sets aborting, and says why
// in `failure` when given.
void SafeStreamWrite(TQVStream& stream, std::atomic<bool>& aborting, const void* buffer, int64_t count,
                     TQVFailure* failure = nullptr);

// Nearest fraction within `accuracy` whose terms fit 32 bits (continued fractions).
void QVDecimalToFraction(double value, double accuracy, uint32_t& numerator, uint32_t& denominator);

// Reads the header at the current position (or takes `provided`). True when the byte order
// is valid, the first IFD offset is not 0 (unless provided) and streamBase + that offset
// lies inside the stream.
bool TIFFReadHeader(TQVStream& stream, const TTIFFHeader* provided, bool& littleEndian, bool& bigTIFF,
                    int32_t& dataPosSize, uint64_t& ifdPosition, int64_t streamBase = 0);

// The one way every IFD walk ends: an offset met before, or the cap reached.
class TQVTIFFChainWalker {
 public:
  explicit TQVTIFFChainWalker(int32_t maxIFDs = QVTIFFMaxIFDs) : fMax(maxIFDs) {}
  // True (and remembered) when `offset` was not seen and the cap is not reached.
  bool Visit(uint64_t offset);
  int32_t Visited() const { return static_cast<int32_t>(fSeen.size()); }

 private:
  std::unordered_set<uint64_t> fSeen;
  int32_t fMax;
};

// While one lives on this thread, whole-chain IFD walks over `stream` reuse the first
// walk: a controller reading every page of a long file walks the chain once instead of once
// a page (quadratic on a hostile file with tens of thousands of IFDs). The stream's bytes
// must not change while it lives. Scopes nest; the innermost wins.
class TQVTIFFChainCache {
 public:
  explicit TQVTIFFChainCache(const TQVStream& stream);
  ~TQVTIFFChainCache();
  TQVTIFFChainCache(const TQVTIFFChainCache&) = delete;
  TQVTIFFChainCache& operator=(const TQVTIFFChainCache&) = delete;

  // One IFD of a walked chain: where its entries start and how many the stream holds.
  struct TStep {
    int64_t entries;
    uint64_t keep;
  };
  struct TKey {
    int64_t base = 0, size = 0;
    uint64_t first = 0;
    bool bigTIFF = false, littleEndian = true;
    bool operator==(const TKey&) const = default;
  };
  // The active cache for `stream` on this thread, or nullptr.
  static TQVTIFFChainCache* For(const TQVStream* stream);
  bool Find(const TKey& key, const std::vector<TStep>*& steps, int32_t& count, uint64_t& cutAt) const;
  void Store(const TKey& key, std::vector<TStep> steps, int32_t count, uint64_t cutAt);
  // Whole-chain walks actually made (for tests).
  int32_t Walks() const { return fWalks; }

 private:
  const TQVStream* fStream;
  TQVTIFFChainCache* fOuter;
  bool fValid = false;
  TKey fKey;
  std::vector<TStep> fSteps;
  int32_t fCount = 0;
  uint64_t fCutAt = 0;
  int32_t fWalks = 0;
};

// ---------------------------------------------------------------------------------------
// One loaded IFD with typed access to its values.
class TQVTIFFIFDReader {
 public:
  TQVTIFFIFDReader() = default;
  TQVTIFFIFDReader(const TQVTIFFIFDReader&) = delete;
  TQVTIFFIFDReader& operator=(const TQVTIFFIFDReader&) = delete;

  void Clear();
  // Every field, with copies of the entry arrays.
  void Assign(const TQVTIFFIFDReader& source);
  // Same stream, base, byte order and layout as `source`, no entries.
  void InheritLayout(const TQVTIFFIFDReader& source);

  // Walks the chain from `ifdPosition`, keeps the entries of IFD number `pageIndex` and
  // counts the IFDs in `count`. With `wholeChain` false the walk ends after that IFD (the
  // count is then incomplete). False when no entries were kept.
  // A chain whose last next offset lies past the end of the stream (a file cut short)
  // counts the IFD it names too, which cannot be read: CutAt() then gives that offset.
  bool ReadIFD(int32_t pageIndex, uint64_t ifdPosition, int32_t& count, bool wholeChain = true);
  uint64_t CutAt() const { return fCutAt; }

  int32_t FindTAG(uint16_t tag) const;
  uint16_t GetTag(int32_t index) const;
  uint64_t GetDataNum(int32_t index) const;
  uint16_t GetDataType(int32_t index) const;
  // The offset of the values (host order), or the raw in-place bytes as a number.
  uint64_t GetDataPos(int32_t index) const;
  // Type size x count; saturates instead of overflowing.
  uint64_t GetDataLengthInBytes(int32_t index) const;
  // Whether the values sit in the entry itself.
  bool IsInPlace(int32_t index) const;

  // Value `valueIndex` of entry `index`, zero-extended (RATIONAL: numerator low, denominator
  // high); 0 past the count, for an unknown type or outside the stream.
  uint64_t GetItem(int32_t index, uint64_t valueIndex);
  int64_t ReadInteger(uint16_t tag, int64_t defaultValue, uint64_t valueIndex = 0);
  double ReadRational(uint16_t tag, uint64_t valueIndex, double defaultValue);
  // The values of a tag; 0 (array untouched) when absent or when they do not lie in the stream.
  int64_t ReadArrayIntegers(std::vector<uint64_t>& array, uint16_t tag);
  // DataNum bytes of a tag; none when absent or outside the stream.
  std::unique_ptr<uint8_t[]> ReadRawData(uint16_t tag, int64_t& size);
  std::vector<uint8_t> ReadRawDataAsArrayOfByte(uint16_t tag);
  std::string ReadString(uint16_t tag, bool truncToEZ);
  // UTF-16LE text of a BYTE tag (the Windows "XP" tags), without its terminator.
  std::u16string ReadWideString(uint16_t tag);

  // The `length` bytes of entry `index` starting at its values (in place or at the offset);
  // false when they do not lie in the stream. Byte order as stored.
  bool ReadEntryBytes(int32_t index, uint64_t length, std::vector<uint8_t>& bytes);

  bool LittleEndian = true;
  TQVStream* Stream = nullptr;  // not owned
  std::unique_ptr<TIFD> IFD;
  std::unique_ptr<TBigIFD> BigIFD;
  int32_t NumTags = 0;
  int64_t StreamBase = 0;
  bool IsBigTIFF = false;
  int32_t DataPosSize = 4;

 private:
  uint64_t fCutAt = 0;  // the last walk's next offset past the end, or 0
  struct TEntry {
    uint16_t tag;
    uint16_t type;
    uint64_t num;
    uint8_t pos[8];  // as stored for in-place values, host order for offsets
  };
  TEntry Entry(int32_t index) const;
  // The absolute stream position of byte `byteOffset` of the entry's out-of-line values,
  // after checking that `length` bytes from there lie inside the stream.
  bool DataRange(const TEntry& e, uint64_t byteOffset, uint64_t length, int64_t& position);
  uint64_t DecodeValue(const uint8_t* p, uint16_t type, int32_t size) const;
};

// ---------------------------------------------------------------------------------------
// Builds one classic little-endian IFD. Out-of-line data is written to the output stream
// as each entry is added, so DataPos is an absolute stream position.
class TQVTIFFIFDWriter {
 public:
  using TTagList = std::vector<uint16_t>;

  void AddTag(uint16_t idTag, uint16_t dataType, uint32_t dataPos, uint32_t dataNum);
  int32_t GetCount() const { return static_cast<int32_t>(Items.size()); }
  TTIFFTAG& GetTag(int32_t index) { return Items[static_cast<size_t>(index)]; }
  void ReorderTags();

  void WriteSingleLong(uint16_t tag, uint32_t value);
  void WriteSingleShort(uint16_t tag, uint16_t value, const TTagList* writeIfInList = nullptr);
  void WriteSingleByte(uint16_t tag, uint8_t value);
  void WriteSingleUndefined(uint16_t tag, uint8_t value, const TTagList* writeIfInList = nullptr);
  void WriteMiniString(uint16_t tag, const std::string& s);
  void WriteMiniByteString(uint16_t tag, const std::string& s);
  void WriteSingleRational(TQVStream& stream, uint16_t tag, const TTagList* writeIfInList,
                           std::atomic<bool>& aborting, double value);
  void WriteMultiRational(TQVStream& stream, uint16_t tag, std::atomic<bool>& aborting,
                          const std::vector<double>& values);
  // SRATIONAL: the fraction of the magnitude (at most 2^31 - 1) with the sign on the numerator.
  void WriteSingleSRational(TQVStream& stream, uint16_t tag, const TTagList* writeIfInList,
                            std::atomic<bool>& aborting, double value);
  void WriteString(TQVStream& stream, uint16_t tag, std::atomic<bool>& aborting, const std::string& s);
  void WriteWideString(TQVStream& stream, uint16_t tag, std::atomic<bool>& aborting, const std::u16string& ws);
  void WriteArrayOfByte(TQVStream& stream, uint16_t tag, std::atomic<bool>& aborting,
                        const std::vector<uint8_t>& bytes, uint16_t dataType);
  void WriteMultiLongEx(TQVStream& stream, uint16_t tag, std::atomic<bool>& aborting, int32_t count,
                        const uint32_t* values);
  void WriteMultiShort(TQVStream& stream, uint16_t tag, std::atomic<bool>& aborting,
                       const std::vector<uint16_t>& values);

  // Emits the IFD after all out-of-line data: aligns, stores the IFD position at
  // `linkPosition` (when >= 0), writes the sorted entries and a 0 next offset. Returns the
  // IFD position; `nextLinkPosition` receives the position of that next offset.
  int64_t WriteIFD(TQVStream& stream, std::atomic<bool>& aborting, int64_t linkPosition,
                   int64_t& nextLinkPosition);

  std::vector<TTIFFTAG> Items;
};

// ---------------------------------------------------------------------------------------
// Whole-file operations.

// Pages of the TIFF at the current position (offsets relative to it); 0 when the header is
// invalid. The position is restored. This is the registry's TIFF frame counter.
int32_t TIFFEnumImages(TQVStream& stream);
// Classic TIFF only. Remove the pages at the ascending `indexes` and return the pages left;
// on any failure the source is left unchanged and the old page count is returned.
int32_t TIFFDeleteImStream(TQVStream& stream, int32_t index);
int32_t TIFFDeleteImStreamGroup(TQVStream& stream, const int32_t* indexes, int32_t count);
// Classic TIFF only (a BigTIFF header is refused); offsets absolute.
bool TIFFLoadTags(TQVStream& stream, int32_t& numi, int32_t imageIndex, TQVTIFFIFDReader& ifdReader);

// Content tests; each leaves the stream position where it found it and never raises.
bool IsTIFFStream(TQVStream& stream);
bool IsDNGStream(TQVStream& stream);
bool IsHDPStream(TQVStream& stream);

// The page counter under the name the registry's callers know.
inline int32_t QVTIFFCountPages(TQVStream& stream) { return TIFFEnumImages(stream); }

// Tags of one page of a file or stream, or of a sub-IFD of another reader's page.
class TQVTIFTagsReader {
 public:
  // Opens the file for reading (others may read it); raises the file-open error.
  TQVTIFTagsReader(const std::string& fileName, int32_t imageIndex);
  TQVTIFTagsReader(TQVStream& stream, int32_t imageIndex);
  // The IFD that tag `subIFDTag` of `parent`'s page points to (QVTIFFTAG_EXIFIFD, ...).
  TQVTIFTagsReader(TQVTIFTagsReader& parent, uint16_t subIFDTag);
  ~TQVTIFTagsReader();
  TQVTIFTagsReader(const TQVTIFTagsReader&) = delete;
  TQVTIFTagsReader& operator=(const TQVTIFTagsReader&) = delete;

  int64_t GetInteger(uint16_t tag);
  int64_t GetIntegerIndexed(uint16_t tag, int32_t index);
  int64_t GetIntegerArray(uint16_t tag, std::vector<uint64_t>& array);
  double GetRational(uint16_t tag);
  double GetRationalIndexed(uint16_t tag, int32_t index);
  std::string GetString(uint16_t tag);
  // Only the characters stored in the entry itself.
  std::string GetMiniString(uint16_t tag);
  std::unique_ptr<uint8_t[]> GetRawData(uint16_t tag, int64_t& size);
  int64_t TagLength(uint16_t tag);
  bool TagExists(uint16_t tag);

  int32_t Numi() const { return fNumi; }
  TQVTIFFIFDReader& IFD() { return *fIFD; }

 private:
  void Load(int32_t imageIndex);
  std::unique_ptr<TQVWideFileStream> fFileStream;
  TQVStream* fStream = nullptr;
  std::unique_ptr<TQVTIFFIFDReader> fIFD;
  int32_t fNumi = 0;
};

// ---------------------------------------------------------------------------------------
// Page decoding.

// How a TIFF page is read.
struct TTIFFReadOptions {
  bool Preview = false;        // parameters only; the bitmap may be null
  bool TranslateBase = true;   // offsets count from the stream's position, not from 0
  bool IgnoreAlpha = false;    // no alpha mask is made or filled
  bool IsExifThumb = false;    // an EXIF thumbnail: at most 400 x 400, no size needed
  bool IsEXIFData = false;     // the directory is an EXIF block's own
  const TTIFFHeader* ProvidedHeader = nullptr;  // a header read already
};

// Decodes page TIFF_ImageIndex of the TIFF at the stream's position into `bitmap`, fills
// `ioParams`, and reports the page count in `numi`. An alpha mask is created in
// `alphaChannel` when the page has alpha and none was given. Failures only set the progress
// record's abort flag, with the reason.
void TIFFReadPageWith(TQVBitmap* bitmap, TQVStream& stream, int32_t& numi, TIOParams& ioParams,
                      TProgressRec& progress, std::unique_ptr<TQVMask>& alphaChannel, const TTIFFReadOptions& options);
// The same with the options as arguments.
void TIFFReadStream(TQVBitmap* bitmap, TQVStream& stream, int32_t& numi, TIOParams& ioParams,
                    TProgressRec& progress, bool preview, std::unique_ptr<TQVMask>& alphaChannel,
                    bool translateBase, bool ignoreAlpha, bool isExifThumb, bool isEXIFData,
                    const TTIFFHeader* providedHeader);

// The registry's reader signature: one page (TIFF_ImageIndex) with offsets relative to the
// stream position; a decoded alpha mask becomes the bitmap's alpha channel.
void TIFFReadFunction(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress,
                      bool preview);

// Turns or mirrors the bitmap (and its alpha channel) by an EXIF orientation 1..8.
void QVAdjustEXIFOrientation(TQVBitmap& bitmap, int32_t orientation);
// The same for a mask (8- or 1-bit), so a decoded alpha mask follows its page.
void QVAdjustEXIFOrientation(TQVMask& mask, int32_t orientation);

// Pixel limit of the decoder (width x height), taken from the engine-wide setting.
int64_t QVTIFFPixelLimit();

// ---------------------------------------------------------------------------------------
// Page encoding (always classic little-endian, offsets absolute in the output stream).

// Writes `bitmap` as one page: a new file at the stream position (`ins` false) or a page
// inserted into the file that starts there (`ins` true), at slot TIFF_ImageIndex (negative
// or past the end: appended). No bitmap writes an IFD of tags only. The parameters are
// corrected in place to what was written. Returns the pages the file then has; 0 when the
// page was refused or the write failed (the abort flag says so; a refused insertion writes
// nothing).
int32_t TIFFWriteStream(TQVStream& stream, bool ins, TQVBitmap* bitmap, TIOParams& ioParams, TProgressRec& progress);
// The registry's writer signature: a new single-page file at the stream position.
void TIFFWriteFunction(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress);
// PackBits of one row (runs of 4 or more become run records); a short write sets aborting.
void _WritePackBits(const uint8_t* row, int64_t count, TQVStream& stream, std::atomic<bool>& aborting);
// Adds `offset` to the out-of-line offsets of the IFD at `ifdPosition` of `stream`, and to the
// EXIF, GPS and Interop pointers after relocating their IFDs, which lie in `tagsStream`.
void RelocateIFD(TQVStream& stream, TQVStream& tagsStream, bool littleEndian, uint32_t offset, int64_t ifdPosition);
// Start-up step (tiff_register.cpp): the TIFF reader, writer, content tests, page counter
// and page functions into the format registry.
void QVRegisterTIFF();

}  // namespace quarvel
