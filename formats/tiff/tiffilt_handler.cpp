// The page editor's store and its page and tag operations; reading and writing live in
// tiffilt_handler_read.cpp and tiffilt_handler_write.cpp.
#include "formats/tiff/tiffilt_handler.h"

#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "formats/tiff/tiffilt_handler_internal.h"
#include "formats/tiff/tiffilt_internal.h"
#include "platform/checked.h"
#include "platform/progress.h"

namespace quarvel {

// Maps an offset tag to the tag that holds its byte counts, or to 0 when the code has no such
// pair. QVTIFFIsStructuralCode relies on that 0 to tell plain tags from offset pairs.
uint16_t QVTIFFPairCountTag(uint16_t tag, uint16_t version) {
  switch (tag) {
    case QVTIFFTAG_STRIPOFFSETS: return QVTIFFTAG_STRIPBYTECOUNTS;
    case QVTIFFTAG_TILEOFFSETS: return QVTIFFTAG_TILEBYTECOUNTS;
    case QVTIFFTAG_JPEGIFOFFSET: return QVTIFFTAG_JPEGIFBYTECOUNT;
    // Codes 48320 and 48322 count as offset tags only when the version is 444. Under any other
    // version they are plain tags and pair with nothing.
    case 48320: return version == 444 ? 48321 : 0;
    case 48322: return version == 444 ? 48323 : 0;
    default: return 0;
  }
}

// A tag counts as a sub-directory pointer by one of the four codes or by its IFD-pointer type, so
// an unknown code stored with that type is still nested. A type of 0, as QVTIFFIsStructuralCode
// passes, tests the codes alone.
bool QVTIFFIsNestedTag(uint16_t tag, uint16_t type) {
  return tag == QVTIFFTAG_EXIFIFD || tag == QVTIFFTAG_EXIFGPSIFD || tag == QVTIFFTAG_INTEROPIFD ||
         tag == QVTIFFTAG_SUBIFD || type == QVTIFFTYPE_IFDPOINTER;
}

// True for codes whose values point at or measure other data: sub-directory codes, offset tags
// that have a pair, and their count partners. SetValueRAW and ChangeTagCode refuse these codes.
// Example: under version 42, code 279 is found in the loop as the pair of 273.
bool QVTIFFIsStructuralCode(uint16_t tag, uint16_t version) {
  if (QVTIFFIsNestedTag(tag, 0) || QVTIFFPairCountTag(tag, version) != 0) return true;
  // The reverse lookup: a code is a count tag when some offset tag pairs with it. The `tag != 0`
  // test stops code 0 from matching the 0 that unpaired entries return, such as 48320 under
  // version 42.
  for (uint16_t offsetTag : {QVTIFFTAG_STRIPOFFSETS, QVTIFFTAG_TILEOFFSETS, QVTIFFTAG_JPEGIFOFFSET, uint16_t{48320},
                             uint16_t{48322}})
    if (tag != 0 && QVTIFFPairCountTag(offsetTag, version) == tag) return true;
  return false;
}

// Reads one value in file order as a number. A rational is read as two 4-byte halves, numerator in
// the low 32 bits and denominator in the high 32, which GetFloat splits again. Other types read
// their own size, and a size of 0 or less gives 0.
uint64_t QVTIFFHandlerLoad(const uint8_t* p, uint16_t type, bool bigEndian) {
  switch (type) {
    case QVTIFFTYPE_RATIONAL:
    case QVTIFFTYPE_SRATIONAL:
      return QVTIFFLoadUInt(p, 4, !bigEndian) | (QVTIFFLoadUInt(p + 4, 4, !bigEndian) << 32);
    default: {
      const int32_t size = QVTIFFCalcTagSize(type);
      return size > 0 ? QVTIFFLoadUInt(p, size, !bigEndian) : 0;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Construction and the block store.

TQVTIFFHandler::TQVTIFFHandler() = default;
// A constructor cannot answer false, so a failed read shows only through GetPagesCount() and
// LastError().
TQVTIFFHandler::TQVTIFFHandler(const std::string& fileName) { ReadFile(fileName); }
TQVTIFFHandler::TQVTIFFHandler(TQVStream& stream) { ReadStream(stream); }
TQVTIFFHandler::~TQVTIFFHandler() = default;

// Pages, blocks and free slots are dropped together, because block indexes in tag records mean
// something only inside fBuffers. fLastError is kept.
void TQVTIFFHandler::FreeData() {
  fPages.clear();
  fBuffers.clear();
  fFreeBlocks.clear();
  fBigEndian = false;
  fVersion = 42;
}

// Converts between host order and the file's order. It is used both when a block index is stored
// in DataPos and when it is read back, so the index comes out as it went in.
uint16_t TQVTIFFHandler::xword(uint16_t v) const { return QVCSwapWord(v, fBigEndian); }
uint32_t TQVTIFFHandler::xdword(uint32_t v) const { return QVCSwapDWord(v, fBigEndian); }

// Only the first reason is kept, so a later failure in the same operation does not hide the cause.
// Operations that can fail clear fLastError first. Returning false lets callers write `return
// Fail(...)`.
bool TQVTIFFHandler::Fail(std::string reason) const {
  if (fLastError.empty()) fLastError = std::move(reason);
  return false;
}

bool TQVTIFFHandler::FailF(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  Fail(QVReasonV(nullptr, format, args));
  va_end(args);
  return false;
}

// Reuses the most recently freed slot first, so fBuffers does not grow after deletes; otherwise it
// appends. Either way the slot gets a new empty block. Appending may reallocate fBuffers, so a
// reference to a slot taken before the call is stale. The blocks themselves stay where they are,
// behind their unique_ptr.
int32_t TQVTIFFHandler::NewBlock() {
  if (!fFreeBlocks.empty()) {
    const int32_t index = fFreeBlocks.back();
    fFreeBlocks.pop_back();
    fBuffers[static_cast<size_t>(index)] = std::make_unique<TBlock>();
    return index;
  }
  fBuffers.push_back(std::make_unique<TBlock>());
  return static_cast<int32_t>(fBuffers.size() - 1);
}

// A block whose List holds one nested tag list, that is, one sub-directory.
int32_t TQVTIFFHandler::NewListBlock() {
  const int32_t index = NewBlock();
  fBuffers[static_cast<size_t>(index)]->List = std::make_unique<TTagList>();
  return index;
}

// Out-of-range or already free indexes are ignored, so freeing twice does nothing. The block is
// moved out and its slot listed as free before its nested list is walked. The block is destroyed
// when `block` leaves scope, after its children have been freed.
void TQVTIFFHandler::FreeBlock(int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= fBuffers.size() || !fBuffers[static_cast<size_t>(index)]) return;
  std::unique_ptr<TBlock> block = std::move(fBuffers[static_cast<size_t>(index)]);
  fFreeBlocks.push_back(index);
  if (block->List) FreeList(*block->List);
}

// Frees the blocks every tag of the list owns, recursing through sub-directories. The records
// themselves stay in the list.
void TQVTIFFHandler::FreeList(const TTagList& list) {
  for (const TTag& t : list) FreeTag(t);
}

// Inline tags own nothing and Block tags own one value block. Strips and Nested tags own each
// child block, plus, when there are two or more, the block holding the index array. Example: a
// Strips tag of 3 strips frees 3 strip blocks and 1 index block.
void TQVTIFFHandler::FreeTag(const TTag& tag) {
  switch (tag.Kind) {
    case TDataKind::Inline: break;
    case TDataKind::Block: FreeBlock(static_cast<int32_t>(xdword(QVTIFFRawField(tag.DataPos)))); break;
    case TDataKind::Strips:
    case TDataKind::Nested:
      for (int32_t b : ChildBlocks(tag)) FreeBlock(b);
      if (tag.DataNum > 1) FreeBlock(static_cast<int32_t>(xdword(QVTIFFRawField(tag.DataPos))));
      break;
  }
}

// With DataNum of 1 or less, ValueBytes returns DataPos, so a single index is read in place; more
// indexes are read from the index block. A count of 0 yields an empty list.
std::vector<int32_t> TQVTIFFHandler::ChildBlocks(const TTag& tag) const {
  std::vector<int32_t> blocks;
  if (tag.Kind != TDataKind::Strips && tag.Kind != TDataKind::Nested) return blocks;
  const uint8_t* p = ValueBytes(tag);
  if (!p) return blocks;
  blocks.reserve(tag.DataNum);
  for (uint32_t i = 0; i < tag.DataNum; ++i) blocks.push_back(static_cast<int32_t>(xdword(QVTIFFRawField(p + 4 * i))));
  return blocks;
}

// The inverse of ChildBlocks. No blocks leave DataPos zero, one block is stored in place, and more
// get a new block of 4-byte indexes that DataPos then names. Whatever DataPos indexed before is
// not freed here.
void TQVTIFFHandler::SetChildBlocks(TTag& tag, const std::vector<int32_t>& blocks) {
  tag.DataNum = static_cast<uint32_t>(blocks.size());
  std::memset(tag.DataPos, 0, 4);
  if (blocks.size() == 1) {
    QVTIFFPutRawField(tag.DataPos, xdword(static_cast<uint32_t>(blocks[0])));
  } else if (blocks.size() > 1) {
    const int32_t index = NewBlock();
    // The reference to Bytes is taken only after NewBlock, because NewBlock may reallocate
    // fBuffers.
    std::vector<uint8_t>& bytes = fBuffers[static_cast<size_t>(index)]->Bytes;
    bytes.resize(4 * blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) QVTIFFPutRawField(bytes.data() + 4 * i, xdword(static_cast<uint32_t>(blocks[i])));
    QVTIFFPutRawField(tag.DataPos, xdword(static_cast<uint32_t>(index)));
  }
}

// Values lie in DataPos for Inline tags and for Strips or Nested tags with at most one child;
// otherwise they lie in the block DataPos names. The result is null when that index is out of
// range, the slot is free, or the block is too short, so callers never read past a block.
const uint8_t* TQVTIFFHandler::ValueBytes(const TTag& tag) const {
  const uint64_t length = static_cast<uint64_t>(QVTIFFCalcTagSize(tag.DataType)) * tag.DataNum;
  const bool inPlace = tag.Kind == TDataKind::Inline ||
                       ((tag.Kind == TDataKind::Strips || tag.Kind == TDataKind::Nested) && tag.DataNum <= 1);
  if (inPlace) return tag.DataPos;
  const uint32_t index = xdword(QVTIFFRawField(tag.DataPos));
  if (index >= fBuffers.size() || !fBuffers[index]) return nullptr;
  const std::vector<uint8_t>& bytes = fBuffers[index]->Bytes;
  // Block indexes are 4 bytes each whatever the tag's type says.
  const uint64_t need = tag.Kind == TDataKind::Block ? length : 4ull * tag.DataNum;
  // Example: a Block tag of 3 SHORTs needs 6 bytes, while a Strips tag of 3 strips needs 12 bytes
  // of indexes.
  return bytes.size() >= need ? bytes.data() : nullptr;
}

// Each value is widened through QVTIFFHandlerLoad in the file's order. A count of 0 with no bytes
// gives an empty vector and true.
bool TQVTIFFHandler::IntegerValues(const TTag& tag, bool offsets, std::vector<uint64_t>& values) const {
  if (tag.DataType != QVTIFFTYPE_BYTE && tag.DataType != QVTIFFTYPE_SHORT && tag.DataType != QVTIFFTYPE_LONG &&
      !(offsets && tag.DataType == QVTIFFTYPE_IFDPOINTER))
    return false;
  const uint8_t* p = ValueBytes(tag);
  if (!p && tag.DataNum > 0) return false;
  const int32_t size = QVTIFFCalcTagSize(tag.DataType);
  values.resize(tag.DataNum);
  for (uint32_t i = 0; i < tag.DataNum; ++i) values[i] = QVTIFFHandlerLoad(p + static_cast<size_t>(i) * size, tag.DataType, fBigEndian);
  return true;
}

// ---------------------------------------------------------------------------------------
// Copies between handlers (or within one): every block is duplicated; a strip left in its file
// is duplicated as the range, sharing the open file.

TQVTIFFHandler::TTag TQVTIFFHandler::CopyTagFrom(const TTag& tag, const TQVTIFFHandler& source) {
  // The copy starts as the source record; only DataPos is changed, to name blocks of this handler.
  TTag copy = tag;
  switch (tag.Kind) {
    case TDataKind::Inline: break;
    case TDataKind::Block: {
      // The index is decoded in the source's byte order and stored in this handler's. The two
      // agree whenever layouts have been checked, as CopyTag and AcceptLayout do.
      const uint32_t from = source.xdword(QVTIFFRawField(tag.DataPos));
      const int32_t to = NewBlock();
      // `source` may be this handler: NewBlock can move the slots, so look the source up after it.
      if (from < source.fBuffers.size() && source.fBuffers[from])
        fBuffers[static_cast<size_t>(to)]->CopyDataOf(*source.fBuffers[from]);
      QVTIFFPutRawField(copy.DataPos, xdword(static_cast<uint32_t>(to)));
      break;
    }
    case TDataKind::Strips:
    case TDataKind::Nested: {
      std::vector<int32_t> copies;
      // ChildBlocks returns a vector by value, so this loop is not disturbed when NewBlock grows
      // fBuffers, even when `source` is this handler.
      for (int32_t from : source.ChildBlocks(tag)) {
        // A child with a List is a sub-directory and is copied tag by tag through recursion. Any
        // other child is a data or strip block, copied by CopyDataOf.
        const bool list = static_cast<size_t>(from) < source.fBuffers.size() && source.fBuffers[static_cast<size_t>(from)] &&
                          source.fBuffers[static_cast<size_t>(from)]->List;
        if (list) {
          // Lists live behind their own pointer, so this reference survives new blocks.
          const TTagList& nested = *source.fBuffers[static_cast<size_t>(from)]->List;
          // The nested list is copied before this level's list block is taken. `nested` stays
          // valid during the recursion's own NewBlock calls because it refers to the heap list,
          // not to the slot.
          TTagList copied = CopyListFrom(nested, source);
          const int32_t to = NewListBlock();
          *fBuffers[static_cast<size_t>(to)]->List = std::move(copied);
          copies.push_back(to);
        } else {
          const int32_t to = NewBlock();
          if (static_cast<size_t>(from) < source.fBuffers.size() && source.fBuffers[static_cast<size_t>(from)])
            fBuffers[static_cast<size_t>(to)]->CopyDataOf(*source.fBuffers[static_cast<size_t>(from)]);
          copies.push_back(to);
        }
      }
      // Copies are collected in source order, so strip i of the copy is copy block i.
      SetChildBlocks(copy, copies);
      break;
    }
  }
  return copy;
}

TQVTIFFHandler::TTagList TQVTIFFHandler::CopyListFrom(const TTagList& list, const TQVTIFFHandler& source) {
  // A copy of the records first: `list` may be a page of this handler that grows below.
  const TTagList records = list;
  TTagList copy;
  copy.reserve(records.size());
  for (const TTag& t : records) copy.push_back(CopyTagFrom(t, source));
  return copy;
}

// An empty handler takes the source's byte order and version. Otherwise both must match, since
// records and blocks keep file order and would be misread under the other layout.
bool TQVTIFFHandler::AcceptLayout(const TQVTIFFHandler& source, const char* what) {
  if (fPages.empty()) {
    fBigEndian = source.fBigEndian;
    fVersion = source.fVersion;
    return true;
  }
  if (source.fBigEndian != fBigEndian || source.fVersion != fVersion)
    return Fail(QVReason("TIFF", "%s is %s version %u, the edited file %s version %u; pages of both cannot be mixed",
                         what, source.fBigEndian ? "big-endian" : "little-endian", source.fVersion,
                         fBigEndian ? "big-endian" : "little-endian", fVersion));
  return true;
}

// ---------------------------------------------------------------------------------------
// Pages.

const TQVTIFFHandler::TTagList* TQVTIFFHandler::Page(int32_t page) const {
  return page >= 0 && page < GetPagesCount() ? &fPages[static_cast<size_t>(page)] : nullptr;
}
TQVTIFFHandler::TTagList* TQVTIFFHandler::Page(int32_t page) {
  return page >= 0 && page < GetPagesCount() ? &fPages[static_cast<size_t>(page)] : nullptr;
}

// Any index outside the list, negative ones included, appends. With 3 pages, InsertPage(7) and
// InsertPage(-1) both return 3.
int32_t TQVTIFFHandler::InsertPage(int32_t pageIndex) {
  if (pageIndex < 0 || pageIndex >= GetPagesCount()) pageIndex = GetPagesCount();
  fPages.insert(fPages.begin() + pageIndex, TTagList());
  return pageIndex;
}

// The page is copied before fPages is changed, because `from` points into `source.fPages`; the
// insert could invalidate it when `source` is this handler.
int32_t TQVTIFFHandler::InsertPage(int32_t pageIndex, const TQVTIFFHandler& source, int32_t sourcePage) {
  fLastError.clear();
  const TTagList* from = source.Page(sourcePage);
  if (!from) {
    Fail(QVReason("TIFF", "the source has no page %d (it has %d)", sourcePage, source.GetPagesCount()));
    return -1;
  }
  if (!AcceptLayout(source, "the inserted page")) return -1;
  TTagList copy = CopyListFrom(*from, source);
  if (pageIndex < 0 || pageIndex >= GetPagesCount()) pageIndex = GetPagesCount();
  fPages.insert(fPages.begin() + pageIndex, std::move(copy));
  return pageIndex;
}

// All copies are made before fPages changes, so the walk over `source.fPages` never sees an
// insert, even when `source` is this handler.
bool TQVTIFFHandler::InsertAllPages(const TQVTIFFHandler& source, int32_t pageIndex) {
  fLastError.clear();
  if (!AcceptLayout(source, "the inserted file")) return false;
  if (pageIndex < 0 || pageIndex >= GetPagesCount()) pageIndex = GetPagesCount();
  std::vector<TTagList> copies;
  copies.reserve(source.fPages.size());
  for (const TTagList& page : source.fPages) copies.push_back(CopyListFrom(page, source));
  fPages.insert(fPages.begin() + pageIndex, std::make_move_iterator(copies.begin()), std::make_move_iterator(copies.end()));
  return true;
}

// The page's blocks are freed first, so their slots return to fFreeBlocks. Later pages shift down
// by one.
bool TQVTIFFHandler::DeletePage(int32_t pageIndex) {
  TTagList* page = Page(pageIndex);
  if (!page) return false;
  FreeList(*page);
  fPages.erase(fPages.begin() + pageIndex);
  return true;
}

// Only the tag lists trade places; blocks sit in the shared store, so no index changes.
void TQVTIFFHandler::ExchangePage(int32_t index1, int32_t index2) {
  if (index1 == index2 || !Page(index1) || !Page(index2)) return;
  std::swap(fPages[static_cast<size_t>(index1)], fPages[static_cast<size_t>(index2)]);
}

// Both indexes must name existing pages, so a move cannot append. newIndex counts in the list
// after the erase: moving 0 to 2 in [A,B,C,D] gives [B,C,A,D].
void TQVTIFFHandler::MovePage(int32_t curIndex, int32_t newIndex) {
  if (curIndex == newIndex || !Page(curIndex) || !Page(newIndex)) return;
  TTagList moved = std::move(fPages[static_cast<size_t>(curIndex)]);
  fPages.erase(fPages.begin() + curIndex);
  fPages.insert(fPages.begin() + newIndex, std::move(moved));
}

// ---------------------------------------------------------------------------------------
// Tags.

const TQVTIFFHandler::TTag* TQVTIFFHandler::Tag(int32_t page, int32_t tag) const {
  const TTagList* list = Page(page);
  if (!list || tag < 0 || static_cast<size_t>(tag) >= list->size()) return nullptr;
  return &(*list)[static_cast<size_t>(tag)];
}

int32_t TQVTIFFHandler::GetTagsCount(int32_t page) const {
  const TTagList* list = Page(page);
  return list ? static_cast<int32_t>(list->size()) : 0;
}

// Returns the first tag of the code in list order.
int32_t TQVTIFFHandler::FindTag(int32_t page, uint16_t tagCode) const {
  const TTagList* list = Page(page);
  if (!list) return -1;
  for (size_t i = 0; i < list->size(); ++i)
    if ((*list)[i].IdTag == tagCode) return static_cast<int32_t>(i);
  return -1;
}

// An int32 holds every 16-bit code as well as -1 for an invalid index.
int32_t TQVTIFFHandler::GetTagCode(int32_t page, int32_t tag) const {
  const TTag* t = Tag(page, tag);
  return t ? t->IdTag : -1;
}
uint16_t TQVTIFFHandler::GetTagType(int32_t page, int32_t tag) const {
  const TTag* t = Tag(page, tag);
  return t ? t->DataType : 0;
}
uint32_t TQVTIFFHandler::GetTagLength(int32_t page, int32_t tag) const {
  const TTag* t = Tag(page, tag);
  return t ? t->DataNum : 0;
}
// The product is 64-bit, so even 0xFFFFFFFF DOUBLE values cannot overflow.
uint64_t TQVTIFFHandler::GetTagLengthInBytes(int32_t page, int32_t tag) const {
  const TTag* t = Tag(page, tag);
  return t ? static_cast<uint64_t>(QVTIFFCalcTagSize(t->DataType)) * t->DataNum : 0;
}
TQVTIFFHandler::TDataKind TQVTIFFHandler::GetTagKind(int32_t page, int32_t tag) const {
  const TTag* t = Tag(page, tag);
  return t ? t->Kind : TDataKind::Inline;
}

// The value is found at arrayIndex times the type's size from the start of the tag's bytes.
const uint8_t* TQVTIFFHandler::GetValueRAW(int32_t page, int32_t tag, int64_t arrayIndex) const {
  const TTag* t = Tag(page, tag);
  if (!t || arrayIndex < 0 || static_cast<uint64_t>(arrayIndex) >= t->DataNum) return nullptr;
  const uint8_t* p = ValueBytes(*t);
  return p ? p + arrayIndex * QVTIFFCalcTagSize(t->DataType) : nullptr;
}

bool TQVTIFFHandler::LoadValue(int32_t page, int32_t tag, int64_t arrayIndex, uint16_t& type, uint64_t& value) const {
  const uint8_t* p = GetValueRAW(page, tag, arrayIndex);
  if (!p) return false;
  type = GetTagType(page, tag);
  value = QVTIFFHandlerLoad(p, type, fBigEndian);
  return true;
}

// Example: an SBYTE stored as 0xFF gives -1 through the int8 cast. An SSHORT stored as 0xFFFF
// stays 65535, because SSHORT shares the unsigned case.
int64_t TQVTIFFHandler::GetInteger(int32_t page, int32_t tag, int64_t arrayIndex) const {
  uint16_t type = 0;
  uint64_t v = 0;
  if (!LoadValue(page, tag, arrayIndex, type, v)) return 0;
  switch (type) {
    case QVTIFFTYPE_BYTE:
    case QVTIFFTYPE_ASCII:
    case QVTIFFTYPE_UNDEFINED:
    case QVTIFFTYPE_SHORT:
    case QVTIFFTYPE_SSHORT:
    case QVTIFFTYPE_LONG: return static_cast<int64_t>(v);
    case QVTIFFTYPE_SBYTE: return static_cast<int8_t>(v);
    case QVTIFFTYPE_SLONG: return static_cast<int32_t>(v);
    default: return 0;
  }
}

// A missing tag and a stored 0 both give 0.
int64_t TQVTIFFHandler::GetIntegerByCode(int32_t page, uint16_t tagCode, int64_t arrayIndex) const {
  const int32_t tag = FindTag(page, tagCode);
  return tag < 0 ? 0 : GetInteger(page, tag, arrayIndex);
}

std::string TQVTIFFHandler::GetString(int32_t page, int32_t tag) const {
  const TTag* t = Tag(page, tag);
  if (!t) return {};
  const uint8_t* p = ValueBytes(*t);
  if (!p) return {};
  // Inline values hold at most 4 bytes, so the length is capped there. Trailing zeros are then
  // dropped: "AB" followed by two NULs gives "AB". NULs before the last non-zero byte remain.
  size_t length = std::min<uint64_t>(GetTagLengthInBytes(page, tag), t->Kind == TDataKind::Inline ? 4 : UINT64_MAX);
  while (length > 0 && p[length - 1] == 0) --length;
  return std::string(reinterpret_cast<const char*>(p), length);
}

// For SRATIONAL both halves are read as signed: numerator 0xFFFFFFFF over 2 gives -0.5. A zero
// denominator divides by 1, so 7/0 gives 7.
double TQVTIFFHandler::GetFloat(int32_t page, int32_t tag, int64_t arrayIndex) const {
  uint16_t type = 0;
  uint64_t v = 0;
  if (!LoadValue(page, tag, arrayIndex, type, v)) return 0;
  switch (type) {
    case QVTIFFTYPE_RATIONAL: {
      const uint32_t num = static_cast<uint32_t>(v), den = static_cast<uint32_t>(v >> 32);
      return static_cast<double>(num) / (den == 0 ? 1.0 : static_cast<double>(den));
    }
    case QVTIFFTYPE_SRATIONAL: {
      const int32_t num = static_cast<int32_t>(v), den = static_cast<int32_t>(v >> 32);
      return static_cast<double>(num) / (den == 0 ? 1.0 : static_cast<double>(den));
    }
    case QVTIFFTYPE_FLOAT: {
      const uint32_t bits = static_cast<uint32_t>(v);
      float f;
      std::memcpy(&f, &bits, 4);
      return f;
    }
    case QVTIFFTYPE_DOUBLE: {
      double d;
      std::memcpy(&d, &v, 8);
      return d;
    }
    default: return 0;
  }
}

// Text for ASCII, a double for the rational and floating types, and an integer otherwise. Type 0
// and types from the IFD-pointer type upward give monostate.
TQVTIFFValue TQVTIFFHandler::GetValue(int32_t page, int32_t tag, int64_t arrayIndex) const {
  const TTag* t = Tag(page, tag);
  if (!t) return {};
  switch (t->DataType) {
    case QVTIFFTYPE_ASCII: return GetString(page, tag);
    case QVTIFFTYPE_RATIONAL:
    case QVTIFFTYPE_SRATIONAL:
    case QVTIFFTYPE_FLOAT:
    case QVTIFFTYPE_DOUBLE: return GetFloat(page, tag, arrayIndex);
    default:
      if (t->DataType == 0 || t->DataType >= QVTIFFTYPE_IFDPOINTER) return {};
      return GetInteger(page, tag, arrayIndex);
  }
}

// Removes every record of the code and frees their blocks, then appends the new one. The list ends
// with exactly one tag of that code, placed last, so tag indexes held by callers may shift.
void TQVTIFFHandler::ReplaceTag(TTagList& list, TTag tag) {
  for (size_t i = 0; i < list.size();) {
    if (list[i].IdTag == tag.IdTag) {
      FreeTag(list[i]);
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  list.push_back(tag);
}

// All checks come before any change, so a refusal leaves the page as it was. The length is
// multiplied with overflow checking and capped at INT32_MAX. Up to 4 bytes are stored inline: 2
// SHORTs inline, 3 SHORTs in a block. A null buffer leaves the bytes zero.
bool TQVTIFFHandler::SetValueRAW(int32_t page, uint16_t tagCode, const void* buffer, uint32_t dataNum,
                                 uint16_t tagType) {
  TTagList* list = Page(page);
  const int32_t size = QVTIFFCalcTagSize(tagType);
  if (!list || size == 0 || tagType == QVTIFFTYPE_IFDPOINTER || tagType == QVTIFFTYPE_IFD8 ||
      QVTIFFIsStructuralCode(tagCode, fVersion))
    return false;
  uint64_t length = 0;
  if (!QVCheckedMul<uint64_t>(length, static_cast<uint64_t>(size), uint64_t{dataNum}) || length > static_cast<uint64_t>(INT32_MAX)) return false;
  TTag tag;
  tag.IdTag = tagCode;
  tag.DataType = tagType;
  tag.DataNum = dataNum;
  if (length <= 4) {
    tag.Kind = TDataKind::Inline;
    if (buffer) std::memcpy(tag.DataPos, buffer, static_cast<size_t>(length));
  } else {
    tag.Kind = TDataKind::Block;
    const int32_t index = NewBlock();
    std::vector<uint8_t>& bytes = fBuffers[static_cast<size_t>(index)]->Bytes;
    bytes.assign(static_cast<size_t>(length), 0);
    if (buffer) std::memcpy(bytes.data(), buffer, static_cast<size_t>(length));
    QVTIFFPutRawField(tag.DataPos, xdword(static_cast<uint32_t>(index)));
  }
  ReplaceTag(*list, tag);
  return true;
}

namespace {
// ⌊value × d⌋ / d with the largest d of 10000, 1000, 100, 10, 1 whose numerator fits.
bool ToRational(double value, bool isSigned, int64_t& num, uint32_t& den) {
  // Example: unsigned 1.23456 gives 12345/10000. 500000.5 × 10000 passes UINT32_MAX, so it becomes
  // 500000500/1000. Negative values are refused when unsigned.
  if (!std::isfinite(value) || (!isSigned && value < 0)) return false;
  const int64_t lo = isSigned ? INT32_MIN : 0, hi = isSigned ? INT32_MAX : UINT32_MAX;
  for (uint32_t d : {10000u, 1000u, 100u, 10u, 1u}) {
    const double n = std::floor(value * d);
    if (n >= static_cast<double>(lo) && n <= static_cast<double>(hi)) {
      num = static_cast<int64_t>(n);
      den = d;
      return true;
    }
  }
  return false;
}
}  // namespace

// ASCII takes only text, stored with its terminating NUL and counted; every other type needs a
// number. Bytes are put in file order here, and SetValueRAW copies them unchanged. Narrow types
// keep the low bytes, so 300 stored as BYTE becomes 44.
bool TQVTIFFHandler::SetValue(int32_t page, uint16_t tagCode, const TQVTIFFValue& value, uint16_t tagType) {
  const bool isText = std::holds_alternative<std::string>(value);
  const bool isNumber = std::holds_alternative<int64_t>(value) || std::holds_alternative<double>(value);
  if (tagType == QVTIFFTYPE_ASCII) {
    if (!isText) return false;
    const std::string& s = std::get<std::string>(value);
    // The count is the size plus one in 32 bits, so a text of UINT32_MAX bytes or more cannot be
    // counted.
    if (s.size() >= UINT32_MAX) return false;
    return SetValueRAW(page, tagCode, s.c_str(), static_cast<uint32_t>(s.size() + 1), tagType);
  }
  if (!isNumber) return false;
  const double real = std::holds_alternative<double>(value) ? std::get<double>(value)
                                                             : static_cast<double>(std::get<int64_t>(value));
  int64_t integer = 0;
  if (std::holds_alternative<int64_t>(value)) {
    integer = std::get<int64_t>(value);
  } else {
    // A double is truncated toward zero. The 9.2e18 bound keeps that cast inside int64 range.
    if (!std::isfinite(real) || std::fabs(real) >= 9.2e18) return false;
    integer = static_cast<int64_t>(real);
  }
  uint8_t bytes[8] = {};
  switch (tagType) {
    case QVTIFFTYPE_BYTE:
    case QVTIFFTYPE_SBYTE:
    case QVTIFFTYPE_UNDEFINED: bytes[0] = static_cast<uint8_t>(integer); break;
    case QVTIFFTYPE_SHORT:
    case QVTIFFTYPE_SSHORT: {
      const uint16_t v = xword(static_cast<uint16_t>(integer));
      std::memcpy(bytes, &v, 2);
      break;
    }
    case QVTIFFTYPE_LONG:
    case QVTIFFTYPE_SLONG: QVTIFFPutRawField(bytes, xdword(static_cast<uint32_t>(integer))); break;
    case QVTIFFTYPE_RATIONAL:
    case QVTIFFTYPE_SRATIONAL: {
      int64_t num = 0;
      uint32_t den = 1;
      // Rationals use `real`, so an integer value converts too: 2.5 becomes 25000/10000 and 3
      // becomes 30000/10000.
      if (!ToRational(real, tagType == QVTIFFTYPE_SRATIONAL, num, den)) return false;
      QVTIFFPutRawField(bytes, xdword(static_cast<uint32_t>(num)));
      QVTIFFPutRawField(bytes + 4, xdword(den));
      break;
    }
    case QVTIFFTYPE_FLOAT: {
      if (std::isnan(real)) return false;
      const float f = static_cast<float>(real);
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      QVTIFFPutRawField(bytes, xdword(bits));
      break;
    }
    case QVTIFFTYPE_DOUBLE: {
      if (std::isnan(real)) return false;
      uint64_t bits;
      std::memcpy(&bits, &real, 8);
      bits = QVCSwapInt64(bits, fBigEndian);
      std::memcpy(bytes, &bits, 8);
      break;
    }
    default: return false;
  }
  return SetValueRAW(page, tagCode, bytes, 1, tagType);
}

// The tag's blocks are freed first. Later tag indexes shift down by one.
bool TQVTIFFHandler::DeleteTag(int32_t page, int32_t tag) {
  TTagList* list = Page(page);
  if (!list || tag < 0 || static_cast<size_t>(tag) >= list->size()) return false;
  FreeTag((*list)[static_cast<size_t>(tag)]);
  list->erase(list->begin() + tag);
  return true;
}

// Only the code changes; type, count and data stay. Both the old and the new code are checked.
bool TQVTIFFHandler::ChangeTagCode(int32_t page, int32_t tag, uint16_t newCode) {
  TTagList* list = Page(page);
  if (!list || tag < 0 || static_cast<size_t>(tag) >= list->size()) return false;
  TTag& t = (*list)[static_cast<size_t>(tag)];
  // A renamed offset would point into unrelated bytes once the file is rewritten.
  if (t.Kind == TDataKind::Strips || t.Kind == TDataKind::Nested || QVTIFFIsStructuralCode(t.IdTag, fVersion) ||
      QVTIFFIsStructuralCode(newCode, fVersion))
    return false;
  t.IdTag = newCode;
  return true;
}

// Unlike InsertPage, an empty handler does not take the source's layout here; the byte order and
// version must already match. The record is copied first, so nothing depends on `from` once
// ReplaceTag changes the page. Copying a tag onto its own page frees the original only after its
// copy exists.
bool TQVTIFFHandler::CopyTag(int32_t srcPage, int32_t srcTag, int32_t dstPage, const TQVTIFFHandler& source) {
  const TTag* from = source.Tag(srcPage, srcTag);
  if (!from || !Page(dstPage) || source.fBigEndian != fBigEndian || source.fVersion != fVersion) return false;
  const TTag record = *from;
  TTag copy = CopyTagFrom(record, source);
  ReplaceTag(*Page(dstPage), copy);
  return true;
}

std::string TQVTIFFHandler::GetTagDescription(int32_t page, int32_t tag) const {
  const TTag* t = Tag(page, tag);
  return t ? QVTIFFTagDescription(t->IdTag) : std::string();
}

// A linear search of a fixed table; codes not in it give "Unknown".
std::string QVTIFFTagDescription(uint16_t tagCode) {
  static const std::pair<uint16_t, const char*> kNames[] = {
      {254, "NewSubfileType"}, {255, "SubfileType"}, {256, "ImageWidth"}, {257, "ImageLength"},
      {258, "BitsPerSample"}, {259, "Compression"}, {262, "PhotometricInterpretation"}, {263, "Thresholding"},
      {264, "CellWidth"}, {265, "CellHeight"}, {266, "FillOrder"}, {269, "DocumentName"},
      {270, "ImageDescription"}, {271, "Manufacturer"}, {272, "Model"}, {273, "StripOffsets"},
      {274, "Orientation"}, {277, "SamplesPerPixel"}, {278, "RowsPerStrip"}, {279, "StripByteCounts"},
      {280, "MinSampleValue"}, {281, "MaxSampleValue"}, {282, "XResolution"}, {283, "YResolution"},
      {284, "PlanarConfiguration"}, {285, "PageName"}, {286, "XPosition"}, {287, "YPosition"},
      {288, "FreeOffsets"}, {289, "FreeByteCounts"}, {290, "GratResponseUnit"}, {291, "GrayResponseCurve"},
      {292, "T4Options"}, {293, "T6Options"}, {296, "ResolutionUnit"}, {297, "PageNumber"},
      {301, "TransferFunction"}, {305, "Software"}, {306, "DateTime"}, {315, "Artist"},
      {316, "HostComputer"}, {317, "Predictor"}, {318, "WhitePoint"}, {319, "PrimaryChromaticities"},
      {320, "ColorMap"}, {321, "HalftoneHints"}, {322, "TileWidth"}, {323, "TileLength"},
      {324, "TileOffsets"}, {325, "TileByteCounts"}, {326, "BadFaxLines"}, {327, "CleanFaxData"},
      {328, "ConsecutiveBadFaxLines"}, {330, "SubIFDs"}, {332, "InkSet"}, {333, "InkNames"},
      {334, "NumberOfInks"}, {336, "DotRange"}, {337, "TargetPrinter"}, {338, "ExtraSamples"},
      {339, "SampleFormat"}, {340, "SMinSampleValue"}, {341, "SMaxSampleValue"}, {342, "TransferRange"},
      {347, "JPEGTables"}, {512, "JPEGProc"}, {513, "JPEGInterchangeFormat"},
      {514, "JPEGInterchangeFormatLength"}, {515, "JPEGRestartInterval"}, {517, "JPEGLosslessPredictors"},
      {518, "JPEGPointTransforms"}, {519, "JPEGQTables"}, {520, "JPEGDCTables"}, {521, "JPEGACTables"},
      {529, "YCbCrCoefficients"}, {530, "YCbCrSubSampling"}, {531, "YCbCrPositioning"},
      {532, "ReferenceBlackWhite"}, {700, "XMP"}, {32932, "Imaging Wang annot."}, {33432, "Copyright"},
      {33723, "IPTC info"}, {34377, "PhotoshopTags"}, {34665, "Sub EXIF"}, {34675, "ICC Color Profile"},
      {34853, "GPS IFD"}, {37398, "EP Standard"}, {40965, "Interoperability IFD"}, {50706, "DNGVersion"},
  };
  for (const auto& [code, name] : kNames)
    if (code == tagCode) return name;
  return "Unknown";
}

}  // namespace quarvel
