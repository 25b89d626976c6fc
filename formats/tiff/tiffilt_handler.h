// The page editor: every page of a TIFF with its tags, out-of-line values, strips, tiles and
// sub-directories, so pages and tags can be copied, inserted, moved, deleted and changed and a
// whole TIFF written again without decoding any pixel. Values keep the file's byte order; a
// file is written back in the order and version it was read with.
//
// Tags, values and sub-directories are held in memory. Strips and tiles read from a stream are
// too; those read from a named file (ReadFile, InsertTIFFFile) stay in that file, which is held
// open until no page refers to it any more (pages copied into another handler keep it open),
// and a write copies them from it: into a file by the kernel, in one piece where they lie
// together. So an edit of a large document costs about a copy of the file. A write first
// checks that the file still has the size and modification time it was read with and fails
// otherwise, without writing wrong bytes; WriteFile over the file that was read is fine (the
// new file replaces it by rename while the old one is still read), but a stream opened on that
// file for writing is refused, and truncating it leaves nothing to copy. Past 256 files held
// open at once (fewer under a low descriptor limit) reads keep the strips in memory.
//
// A read either keeps every entry and every strip of the file or fails with the handler
// empty (LastError says why): loops, offsets outside the file, short count tags, BigTIFF and
// reads larger than twice the file are refused. A write that cannot complete answers false;
// WriteFile then leaves the named file as it was. Maker notes move as opaque bytes: notes
// whose offsets count from the TIFF header point elsewhere once their page moves.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace quarvel {

class TQVStream;
class TQuarvelIO;
class TQVTIFFSourceFile;

// One value as GetValue gives it and SetValue takes it: nothing, an integer, a floating
// value or a text.
using TQVTIFFValue = std::variant<std::monostate, int64_t, double, std::string>;

// The description of a tag code ("ImageWidth", ...; "Unknown" for codes not listed).
std::string QVTIFFTagDescription(uint16_t tagCode);

class TQVTIFFHandler {
 public:
  // What a tag record's DataPos holds.
  enum class TDataKind : uint8_t {
    Inline,  // the values themselves (4 bytes or fewer), as stored
    Block,   // the index of the block that holds the values
    Strips,  // the offset tag of a data pair: block indexes, one per strip or tile
    Nested,  // a sub-directory pointer: block indexes, one per nested tag list
  };
  // One IFD entry. IdTag, DataType and DataNum are numbers; DataPos keeps the file's byte
  // order: the in-place values, or a block index written in that order. For Strips and
  // Nested with more than one value DataPos indexes a block of indexes.
  struct TTag {
    uint16_t IdTag = 0;
    uint16_t DataType = 0;
    uint32_t DataNum = 0;
    uint8_t DataPos[4] = {};
    TDataKind Kind = TDataKind::Inline;
  };
  using TTagList = std::vector<TTag>;

  TQVTIFFHandler();
  // Reads the file or stream at once; GetPagesCount() is 0 when that failed.
  explicit TQVTIFFHandler(const std::string& fileName);
  explicit TQVTIFFHandler(TQVStream& stream);
  ~TQVTIFFHandler();
  TQVTIFFHandler(const TQVTIFFHandler&) = delete;
  TQVTIFFHandler& operator=(const TQVTIFFHandler&) = delete;

  // -- reading and writing (previous content is discarded by a read) --
  // Offsets are absolute stream positions; the header is read at the stream's position.
  bool ReadFile(const std::string& fileName);
  bool ReadStream(TQVStream& stream);
  // All pages of another TIFF, inserted at `pageIndex` (outside the list: appended). Refused
  // when its byte order or version differs from a handler that holds pages.
  bool InsertTIFFFile(const std::string& fileName, int32_t pageIndex);
  bool InsertTIFFStream(TQVStream& stream, int32_t pageIndex);
  // Any image format, loaded through a single-image controller and inserted as the TIFF the
  // engine writes for it (little-endian); a JPEG source stays JPEG-compressed.
  bool InsertPageAsFile(const std::string& fileName, int32_t pageIndex);
  bool InsertPageAsStream(TQVStream& stream, int32_t pageIndex);
  // The controller's image as a TIFF page; false when it holds none.
  bool InsertPageAsImage(TQuarvelIO& io, int32_t pageIndex);
  // Page `page`, or every page when it is -1 or outside the list. WriteStream writes at the
  // stream's position with absolute offsets; false on a short write, a file that would pass
  // 4 GiB, or a source file that changed since it was read. WriteFile replaces the file only
  // once the new one is whole.
  bool WriteFile(const std::string& fileName, int32_t page = -1) const;
  bool WriteStream(TQVStream& stream, int32_t page = -1) const;
  void FreeData();
  bool GetLittleEndian() const { return !fBigEndian; }
  uint16_t GetVersion() const { return fVersion; }
  // Why the last read, insert or write failed ("TIFF: ..."), empty after a success.
  const std::string& LastError() const { return fLastError; }

  // -- pages --
  int32_t GetPagesCount() const { return static_cast<int32_t>(fPages.size()); }
  // A new empty page (appended when the index is outside the list); returns its index.
  int32_t InsertPage(int32_t pageIndex);
  // A page holding copies of every tag of `source`'s page; -1 when that page does not exist
  // or the byte orders or versions differ (an empty handler takes the source's).
  int32_t InsertPage(int32_t pageIndex, const TQVTIFFHandler& source, int32_t sourcePage);
  bool DeletePage(int32_t pageIndex);
  // Equal or invalid indexes do nothing.
  void ExchangePage(int32_t index1, int32_t index2);
  void MovePage(int32_t curIndex, int32_t newIndex);

  // -- tags, by page index and tag index (invalid indexes: -1, 0, nothing or false) --
  int32_t GetTagsCount(int32_t page) const;
  int32_t FindTag(int32_t page, uint16_t tagCode) const;
  int32_t GetTagCode(int32_t page, int32_t tag) const;
  uint16_t GetTagType(int32_t page, int32_t tag) const;
  uint32_t GetTagLength(int32_t page, int32_t tag) const;
  uint64_t GetTagLengthInBytes(int32_t page, int32_t tag) const;
  TDataKind GetTagKind(int32_t page, int32_t tag) const;
  // Value `arrayIndex` by type: BYTE, ASCII, UNDEFINED unsigned; SBYTE sign-extended; SHORT
  // and SSHORT unsigned 16-bit; LONG unsigned, SLONG signed; 0 for other types. For strip
  // and sub-directory tags the values are block indexes.
  int64_t GetInteger(int32_t page, int32_t tag, int64_t arrayIndex = 0) const;
  int64_t GetIntegerByCode(int32_t page, uint16_t tagCode, int64_t arrayIndex = 0) const;
  // The bytes up to the count, cut after the last non-zero byte.
  std::string GetString(int32_t page, int32_t tag) const;
  // RATIONAL, SRATIONAL (a 0 denominator taken as 1), FLOAT, DOUBLE; 0 for other types.
  double GetFloat(int32_t page, int32_t tag, int64_t arrayIndex = 0) const;
  TQVTIFFValue GetValue(int32_t page, int32_t tag, int64_t arrayIndex = 0) const;
  // The stored bytes of value `arrayIndex` (file order); valid until the handler changes.
  const uint8_t* GetValueRAW(int32_t page, int32_t tag, int64_t arrayIndex = 0) const;
  // Replaces any tag of the code with one value of `tagType` (ASCII: the text and its NUL).
  // False, and the page unchanged, for a value the type cannot hold, for types without a
  // plain value, and for the codes whose values are offsets (strips, sub-directories).
  bool SetValue(int32_t page, uint16_t tagCode, const TQVTIFFValue& value, uint16_t tagType);
  // The same with `dataNum` values of raw bytes in the file's byte order (nullptr: zeros).
  bool SetValueRAW(int32_t page, uint16_t tagCode, const void* buffer, uint32_t dataNum, uint16_t tagType);
  bool DeleteTag(int32_t page, int32_t tag);
  // Refused for strip and sub-directory tags and for their codes.
  bool ChangeTagCode(int32_t page, int32_t tag, uint16_t newCode);
  // A deep copy of `source`'s tag (data, strips, sub-directories) replacing any tag of the
  // same code; false when nothing was copied (bad index, other byte order or version).
  bool CopyTag(int32_t srcPage, int32_t srcTag, int32_t dstPage, const TQVTIFFHandler& source);
  // The tag's data into a file: every strip in turn, the sub-directory as an IFD, or the values.
  bool SaveTagToFile(int32_t page, int32_t tag, const std::string& fileName) const;
  std::string GetTagDescription(int32_t page, int32_t tag) const;

 private:
  struct TBlock;
  class TReader;
  class TWriter;
  friend class TReader;
  friend class TWriter;

  bool ReadFrom(TQVStream& stream, std::shared_ptr<const TQVTIFFSourceFile> source);
  const TTag* Tag(int32_t page, int32_t tag) const;
  const TTagList* Page(int32_t page) const;
  TTagList* Page(int32_t page);
  // Block storage: slots of deleted blocks are reused.
  int32_t NewBlock();
  int32_t NewListBlock();
  void FreeBlock(int32_t index);
  void FreeTag(const TTag& tag);
  void FreeList(const TTagList& list);
  // The block indexes a Strips or Nested tag holds.
  std::vector<int32_t> ChildBlocks(const TTag& tag) const;
  void SetChildBlocks(TTag& tag, const std::vector<int32_t>& blocks);
  // The bytes of a tag's values: in place or in its block.
  const uint8_t* ValueBytes(const TTag& tag) const;
  // The values of a BYTE, SHORT or LONG tag (with `offsets`, IFD too) as numbers; false for
  // other types. Reading and writing judge tags by this one rule.
  bool IntegerValues(const TTag& tag, bool offsets, std::vector<uint64_t>& values) const;
  TTag CopyTagFrom(const TTag& tag, const TQVTIFFHandler& source);
  TTagList CopyListFrom(const TTagList& list, const TQVTIFFHandler& source);
  // Whether `source`'s pages may join these (and takes its byte order when this is empty).
  bool AcceptLayout(const TQVTIFFHandler& source, const char* what);
  bool InsertAllPages(const TQVTIFFHandler& source, int32_t pageIndex);
  void ReplaceTag(TTagList& list, TTag tag);
  uint16_t xword(uint16_t v) const;
  uint32_t xdword(uint32_t v) const;
  bool Fail(std::string reason) const;
  [[gnu::format(printf, 2, 3)]] bool FailF(const char* format, ...) const;
  bool LoadValue(int32_t page, int32_t tag, int64_t arrayIndex, uint16_t& type, uint64_t& value) const;

  bool fBigEndian = false;
  uint16_t fVersion = 42;
  std::vector<TTagList> fPages;
  std::vector<std::unique_ptr<TBlock>> fBuffers;
  std::vector<int32_t> fFreeBlocks;
  mutable std::string fLastError;
};

}  // namespace quarvel
