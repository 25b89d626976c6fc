// TIFF container: header, IFD chains, typed values, the IFD builder, recognisers, page
// counting and the tags reader.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "formats/tiff/tiffilt.h"
#include "formats/tiff/tiffilt_internal.h"
#include "image/bitmap.h"
#include "io/io_params.h"
#include "io/streams.h"
#include "platform/byte_reader.h"
#include "platform/progress.h"
#include "platform/settings.h"

namespace quarvel {

// Reads and writes the structure of TIFF files. TIFFReadHeader gets the byte order, the classic or
// BigTIFF layout and the first directory offset. TQVTIFFIFDReader walks the directory chain, which
// a thread-local TQVTIFFChainCache bound to one stream can hold between calls, and keeps one
// directory's entries in host order. It then decodes values from the entry itself or, after range
// checks, from the stream. TQVTIFFIFDWriter writes each value that does not fit in an entry to the
// stream first and keeps its position in a new entry, so every value must be written before
// WriteIFD sorts and emits the directory and patches the previous link. The recognisers and
// TQVTIFTagsReader are built on the reader.
static_assert(std::endian::native == std::endian::little, "the codec keeps host values little-endian");

// ---------------------------------------------------------------------------------------
// Helpers shared by the codec's files.

bool QVTIFFAddOffset(int64_t base, uint64_t offset, int64_t& result) {
  // Offsets above INT64_MAX are refused before the cast, which would otherwise turn them negative.
  if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  if (__builtin_add_overflow(base, static_cast<int64_t>(offset), &result)) return false;
  // A negative base can still give a negative sum, and no position before the stream's start is
  // accepted.
  return result >= 0;
}

int64_t QVTIFFReadAt(TQVStream& stream, int64_t position, void* buffer, int64_t count) {
  return QVReadAt(stream, position, buffer, count);
}

// Builds an unsigned value of `bytes` bytes, with byte i giving bits 8i and up. For {0x01, 0x02}
// this gives 0x0201 in little-endian order and 0x0102 in big-endian order. `bytes` must be 8 or
// less.
uint64_t QVTIFFLoadUInt(const uint8_t* p, int32_t bytes, bool littleEndian) {
  uint64_t v = 0;
  for (int32_t i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[littleEndian ? i : bytes - 1 - i]) << (8 * i);
  return v;
}

// ---------------------------------------------------------------------------------------
// Byte order and stream helpers.

int32_t QVTIFFCalcTagSize(uint16_t dataType) {
  // Byte size of one value of each data type number. Type 0 and any number of 19 or more give 0,
  // which GetItem treats as unreadable and GetDataLengthInBytes as zero length.
  static constexpr int32_t kSizes[19] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 1, 1, 8, 8, 8};
  return dataType < 19 ? kSizes[dataType] : 0;
}

uint16_t QVCSwapWord(uint16_t value, bool swap) { return swap ? __builtin_bswap16(value) : value; }
uint32_t QVCSwapDWord(uint32_t value, bool swap) { return swap ? __builtin_bswap32(value) : value; }
uint64_t QVCSwapInt64(uint64_t value, bool swap) { return swap ? __builtin_bswap64(value) : value; }

namespace {
template <class T>
T ReadSwapped(TQVStream& stream, bool swap) {
  // The buffer starts at zero, so any byte that Read does not fill reads as zero.
  uint8_t b[sizeof(T)] = {};
  stream.Read(b, sizeof(T));
  // `swap` means the file's order is not little-endian, so the bytes are loaded as little-endian
  // exactly when no swap is asked for.
  return static_cast<T>(QVTIFFLoadUInt(b, sizeof(T), !swap));
}
}  // namespace

uint16_t QVStreamReadWord(TQVStream& stream, bool swap) { return ReadSwapped<uint16_t>(stream, swap); }
uint32_t QVStreamReadDWord(TQVStream& stream, bool swap) { return ReadSwapped<uint32_t>(stream, swap); }
uint64_t QVStreamReadInt64(TQVStream& stream, bool swap) { return ReadSwapped<uint64_t>(stream, swap); }

// A failed or short write does not raise here. It puts the reason, prefixed "TIFF: ", in `failure`
// when one is given and sets `aborting`. Callers keep writing and test `aborting` afterwards.
void SafeStreamWrite(TQVStream& stream, std::atomic<bool>& aborting, const void* buffer, int64_t count,
                     TQVFailure* failure) {
  if (count <= 0) return;
  std::string why;
  if (QVWriteChecked(stream, buffer, count, why) == count) return;
  if (failure) failure->SetReason("TIFF: " + why);
  aborting.store(true);
}

// TIFF offsets are word-aligned. An odd position gets one zero byte, and the returned position is
// where the next data starts, even when that write failed.
int64_t QVStreamWordAlign(TQVStream& stream, std::atomic<bool>& aborting) {
  int64_t pos = stream.Position();
  if (pos & 1) {
    const uint8_t zero = 0;
    SafeStreamWrite(stream, aborting, &zero, 1);
    ++pos;
  }
  return pos;
}

// Finds a fraction for a positive value. Values that are not above zero, including NaN, give 0/1.
// Values of 2^32-1 or more give 0xFFFFFFFF/1, and whole numbers give n/1.
void QVDecimalToFraction(double value, double accuracy, uint32_t& numerator, uint32_t& denominator) {
  numerator = 0;
  denominator = 1;
  if (!(value > 0)) return;  // negative, zero or not a number
  constexpr double kMax = 4294967295.0;
  if (value >= kMax) {
    numerator = 0xFFFFFFFFu;
    return;
  }
  if (value == std::floor(value)) {
    numerator = static_cast<uint32_t>(value);
    return;
  }
  // Continued fraction; the last convergent whose terms still fit 32 bits wins.
  long double z = value;
  long double prevDen = 0, den = 1;
  // Starts from the rounded value, so 0.3 begins as 0/1. Each numerator after that is the value
  // times the new denominator, rounded.
  uint32_t bestNum = static_cast<uint32_t>(std::nearbyint(value)), bestDen = 1;
  // Worked case for 0.75: the first step gives denominator 1 and 1/1, which is 0.25 away. The
  // second step (z = 3) gives denominator 1*3+1 = 4 and numerator 3, which is exact and ends the
  // loop.
  for (int32_t i = 0; i < 64; ++i) {
    const long double frac = z - std::floor(z);
    if (frac == 0) break;
    z = 1.0L / frac;
    const long double nextDen = den * std::floor(z) + prevDen;
    const long double nextNum = std::nearbyint(static_cast<long double>(value) * nextDen);
    // When a term passes 32 bits, the loop stops and the previous convergent is kept.
    if (nextDen > kMax || nextNum > kMax) break;
    prevDen = den;
    den = nextDen;
    bestNum = static_cast<uint32_t>(nextNum);
    bestDen = static_cast<uint32_t>(nextDen);
    if (std::fabs(value - static_cast<double>(bestNum) / bestDen) <= accuracy) break;
  }
  numerator = bestNum;
  denominator = bestDen;
}

bool TIFFReadHeader(TQVStream& stream, const TTIFFHeader* provided, bool& littleEndian, bool& bigTIFF,
                    int32_t& dataPosSize, uint64_t& ifdPosition, int64_t streamBase) {
  uint16_t order;
  // A header the caller passes is always taken as classic with a 4-byte offset. A zero IFD offset
  // is allowed only in this case.
  if (provided) {
    order = provided->Id;
    littleEndian = order == 0x4949;
    ifdPosition = QVCSwapDWord(provided->PosIFD, !littleEndian);
    bigTIFF = false;
    dataPosSize = 4;
  } else {
    uint8_t h[2] = {};
    stream.Read(h, 2);
    // The order mark is read as a little-endian word: "II" gives 0x4949 and "MM" gives 0x4D4D.
    // That lets the mark be tested before the order is known.
    order = static_cast<uint16_t>(h[0] | (h[1] << 8));
    littleEndian = order == 0x4949;
    const bool swap = !littleEndian;
    const uint16_t version = QVStreamReadWord(stream, swap);
    // Version 43 is a BigTIFF header, which needs offset size 8 and a zero reserved word. Any
    // other version is read as classic, and 42 is not checked.
    if (version == 43) {
      bigTIFF = true;
      dataPosSize = 8;
      const uint16_t offsetSize = QVStreamReadWord(stream, swap);
      const uint16_t reserved = QVStreamReadWord(stream, swap);
      if (offsetSize != 8 || reserved != 0) return false;
      ifdPosition = QVStreamReadInt64(stream, swap);
    } else {
      bigTIFF = false;
      dataPosSize = 4;
      ifdPosition = QVStreamReadDWord(stream, swap);
    }
  }
  // The output arguments are already set when this returns false.
  if (order != 0x4949 && order != 0x4D4D) return false;
  if (ifdPosition == 0 && !provided) return false;
  int64_t at;
  // The first directory must start inside the stream, counted from `streamBase`.
  return QVTIFFAddOffset(streamBase, ifdPosition, at) && at < stream.Size();
}

// Refuses an offset once fMax offsets have been visited, or when the offset was already visited.
// This ends both looping chains and very long ones.
bool TQVTIFFChainWalker::Visit(uint64_t offset) {
  if (static_cast<int32_t>(fSeen.size()) >= fMax) return false;
  return fSeen.insert(offset).second;
}

// ---------------------------------------------------------------------------------------
// TQVTIFFIFDReader

void TQVTIFFIFDReader::Clear() {
  // Only the entries are dropped; the stream and layout fields stay.
  IFD.reset();
  BigIFD.reset();
  NumTags = 0;
}

void TQVTIFFIFDReader::Assign(const TQVTIFFIFDReader& source) {
  if (&source == this) return;
  InheritLayout(source);
  // Deep copies, so the two readers never share a table.
  IFD = source.IFD ? std::make_unique<TIFD>(*source.IFD) : nullptr;
  BigIFD = source.BigIFD ? std::make_unique<TBigIFD>(*source.BigIFD) : nullptr;
  NumTags = source.NumTags;
}

// Gives this reader the stream, base, byte order and layout of `source` with no entries. It can
// then read another directory of the same file, as the SubIFD constructor does.
void TQVTIFFIFDReader::InheritLayout(const TQVTIFFIFDReader& source) {
  Clear();
  LittleEndian = source.LittleEndian;
  Stream = source.Stream;
  StreamBase = source.StreamBase;
  IsBigTIFF = source.IsBigTIFF;
  DataPosSize = source.DataPosSize;
}

namespace {
// The innermost live cache on this thread. Each constructor pushes itself and each destructor
// restores the outer cache, so caches must be destroyed in the reverse order of their creation.
thread_local TQVTIFFChainCache* gChainCache = nullptr;
}  // namespace

TQVTIFFChainCache::TQVTIFFChainCache(const TQVStream& stream) : fStream(&stream), fOuter(gChainCache) {
  gChainCache = this;
}

TQVTIFFChainCache::~TQVTIFFChainCache() { gChainCache = fOuter; }

// Only the innermost cache is looked at. An outer cache for this stream is not found while an
// inner one for another stream is alive.
TQVTIFFChainCache* TQVTIFFChainCache::For(const TQVStream* stream) {
  return gChainCache && gChainCache->fStream == stream ? gChainCache : nullptr;
}

// The cache holds a single walk. A hit needs all five key fields to match, and `steps` points into
// the cache, so it stays valid until the next Store.
bool TQVTIFFChainCache::Find(const TKey& key, const std::vector<TStep>*& steps, int32_t& count,
                             uint64_t& cutAt) const {
  if (!fValid || !(fKey == key)) return false;
  steps = &fSteps;
  count = fCount;
  cutAt = fCutAt;
  return true;
}

void TQVTIFFChainCache::Store(const TKey& key, std::vector<TStep> steps, int32_t count, uint64_t cutAt) {
  fKey = key;
  fSteps = std::move(steps);
  fCount = count;
  fCutAt = cutAt;
  fValid = true;
  ++fWalks;
}

// Walks the chain from `ifdPosition` and records, for each directory, where its entries start and
// how many of them fit in the stream. It then loads the entries of directory `pageIndex`. The walk
// is shared through the cache only when `wholeChain` is set. Returns false when that page has no
// entries.
bool TQVTIFFIFDReader::ReadIFD(int32_t pageIndex, uint64_t ifdPosition, int32_t& count, bool wholeChain) {
  Clear();
  count = 0;
  if (!Stream) return false;
  const int64_t size = Stream->Size();
  const int32_t countBytes = IsBigTIFF ? 8 : 2;
  const int32_t entrySize = IsBigTIFF ? 20 : 12;
  const int32_t nextBytes = IsBigTIFF ? 8 : 4;
  using TStep = TQVTIFFChainCache::TStep;
  // Step k of the walk is IFD number k; `count` counts the IFDs followed by a readable
  // next offset, so the last IFD of a chain that runs into the end is not counted.
  const std::vector<TStep>* steps = nullptr;
  std::vector<TStep> walked;
  TQVTIFFChainCache* cache = wholeChain ? TQVTIFFChainCache::For(Stream) : nullptr;
  // The start, stream size, base, layout and byte order all form the key, so a change in any of
  // them means a new walk.
  const TQVTIFFChainCache::TKey key{StreamBase, size, ifdPosition, IsBigTIFF, LittleEndian};
  fCutAt = 0;
  if (!cache || !cache->Find(key, steps, count, fCutAt)) {
    TQVTIFFChainWalker walker;
    uint64_t pos = ifdPosition;
    while (pos != 0 && walker.Visit(pos)) {
      int64_t at;
      if (!QVTIFFAddOffset(StreamBase, pos, at) || at >= size) break;
      uint8_t buf[8];
      QVTIFFReadAt(*Stream, at, buf, countBytes);
      const uint64_t n = QVTIFFLoadUInt(buf, countBytes, LittleEndian);
      // A directory with no entries ends the chain and gets no step, so no page exists there.
      if (n == 0) break;
      const int64_t first = at + countBytes;
      // Only entries the stream can hold are looked at, so a huge count costs nothing.
      const uint64_t fit = first < size ? static_cast<uint64_t>(size - first) / entrySize : 0;
      const uint64_t keep = std::min(n, fit);
      walked.push_back(TStep{first, keep});
      // Without `wholeChain` the walk stops at the wanted page, and `count` then equals
      // `pageIndex`.
      if (!wholeChain && count == pageIndex) break;
      // The entries reach the end of the stream: this IFD is the last and is not counted.
      if (keep < n || first + static_cast<int64_t>(n) * entrySize >= size) break;
      const int64_t nextAt = first + static_cast<int64_t>(n) * entrySize;
      QVTIFFReadAt(*Stream, nextAt, buf, nextBytes);
      uint64_t next = QVTIFFLoadUInt(buf, nextBytes, LittleEndian);
      int64_t nextAbs;
      // A next offset counts only when it lands inside the stream after the base is added.
      const bool inside = QVTIFFAddOffset(StreamBase, next, nextAbs) && nextAbs < size;
      // A next directory past the end is a page the file was cut before: it is counted, so
      // that its read fails with the numbers instead of the pages before it passing for all.
      if (next != 0 && next != pos && next >= 8 && !inside) fCutAt = next;
      // A link to itself, or into the 8-byte header, ends the chain the same way as a zero link.
      if (next == pos || next < 8 || !inside) next = 0;
      ++count;
      pos = next;
    }
    if (fCutAt != 0) ++count;
    if (cache) {
      cache->Store(key, std::move(walked), count, fCutAt);
      // `walked` was moved into the cache, so `steps` is taken again from the cache's own copy.
      cache->Find(key, steps, count, fCutAt);
    } else {
      steps = &walked;
    }
  }
  // A negative page, or one past the recorded steps, leaves NumTags at 0 and the call fails.
  if (pageIndex >= 0 && static_cast<size_t>(pageIndex) < steps->size()) {
    const TStep& step = (*steps)[static_cast<size_t>(pageIndex)];
    if (step.keep > 0) {
      std::vector<uint8_t> raw(static_cast<size_t>(step.keep * entrySize), 0);
      QVTIFFReadAt(*Stream, step.entries, raw.data(), static_cast<int64_t>(raw.size()));
      if (IsBigTIFF) {
        BigIFD = std::make_unique<TBigIFD>(static_cast<size_t>(step.keep));
        std::memcpy(BigIFD->data(), raw.data(), raw.size());
      } else {
        IFD = std::make_unique<TIFD>(static_cast<size_t>(step.keep));
        std::memcpy(IFD->data(), raw.data(), raw.size());
      }
      NumTags = static_cast<int32_t>(step.keep);
    }
  }
  if (NumTags == 0) return false;
  // For big-endian files, the tag, type and count are swapped first, because IsInPlace needs the
  // swapped type and count. The data position is swapped only for values stored elsewhere; values
  // held in the entry keep file order, and DecodeValue reverses them per value later.
  if (!LittleEndian) {
    const bool swap = true;
    for (int32_t i = 0; i < NumTags; ++i) {
      if (IsBigTIFF) {
        TBigTIFFTAG& e = (*BigIFD)[static_cast<size_t>(i)];
        e.IdTag = QVCSwapWord(e.IdTag, swap);
        e.DataType = QVCSwapWord(e.DataType, swap);
        e.DataNum = QVCSwapInt64(e.DataNum, swap);
      } else {
        TTIFFTAG& e = (*IFD)[static_cast<size_t>(i)];
        e.IdTag = QVCSwapWord(e.IdTag, swap);
        e.DataType = QVCSwapWord(e.DataType, swap);
        e.DataNum = QVCSwapDWord(e.DataNum, swap);
      }
      if (!IsInPlace(i)) {
        if (IsBigTIFF) (*BigIFD)[static_cast<size_t>(i)].DataPos = QVCSwapInt64((*BigIFD)[static_cast<size_t>(i)].DataPos, swap);
        else (*IFD)[static_cast<size_t>(i)].DataPos = QVCSwapDWord((*IFD)[static_cast<size_t>(i)].DataPos, swap);
      }
    }
  }
  return true;
}

// One view of a classic or BigTIFF entry. An index out of range gives tag 0, type 0 and count 0.
// `pos` holds the entry's raw data field, with a classic field zero-extended to 8 bytes.
TQVTIFFIFDReader::TEntry TQVTIFFIFDReader::Entry(int32_t index) const {
  TEntry e{};
  if (index < 0 || index >= NumTags) return e;
  if (IsBigTIFF && BigIFD) {
    const TBigTIFFTAG& t = (*BigIFD)[static_cast<size_t>(index)];
    e.tag = t.IdTag;
    e.type = t.DataType;
    e.num = t.DataNum;
    std::memcpy(e.pos, &t.DataPos, 8);
  } else if (IFD) {
    const TTIFFTAG& t = (*IFD)[static_cast<size_t>(index)];
    e.tag = t.IdTag;
    e.type = t.DataType;
    e.num = t.DataNum;
    std::memcpy(e.pos, &t.DataPos, 4);
  }
  return e;
}

// A linear search that returns the first entry with this tag, or -1.
int32_t TQVTIFFIFDReader::FindTAG(uint16_t tag) const {
  if (IsBigTIFF && BigIFD) {
    for (int32_t i = 0; i < NumTags; ++i)
      if ((*BigIFD)[static_cast<size_t>(i)].IdTag == tag) return i;
  } else if (IFD) {
    for (int32_t i = 0; i < NumTags; ++i)
      if ((*IFD)[static_cast<size_t>(i)].IdTag == tag) return i;
  }
  return -1;
}

uint16_t TQVTIFFIFDReader::GetTag(int32_t index) const { return Entry(index).tag; }
uint64_t TQVTIFFIFDReader::GetDataNum(int32_t index) const { return Entry(index).num; }
uint16_t TQVTIFFIFDReader::GetDataType(int32_t index) const { return Entry(index).type; }

// For values stored elsewhere this is the offset. For values held in the entry, it is their raw
// bytes read as one number.
uint64_t TQVTIFFIFDReader::GetDataPos(int32_t index) const {
  const TEntry e = Entry(index);
  return QVTIFFLoadUInt(e.pos, 8, true);
}

uint64_t TQVTIFFIFDReader::GetDataLengthInBytes(int32_t index) const {
  const TEntry e = Entry(index);
  uint64_t length;
  // An overflowing product saturates. The entry then never counts as in place, and DataRange fails
  // on it.
  if (__builtin_mul_overflow(e.num, static_cast<uint64_t>(QVTIFFCalcTagSize(e.type)), &length))
    return std::numeric_limits<uint64_t>::max();
  return length;
}

// The value lives in the entry when its bytes fit in the data field: 4 bytes in classic files, 8
// in BigTIFF. In a classic file, two SHORTs (4 bytes) stay in the entry and three (6 bytes) do
// not.
bool TQVTIFFIFDReader::IsInPlace(int32_t index) const {
  return GetDataLengthInBytes(index) <= static_cast<uint64_t>(DataPosSize);
}

// The absolute stream position of `length` bytes starting `byteOffset` into the entry's data. It
// fails on any overflow or when the end passes the stream size.
bool TQVTIFFIFDReader::DataRange(const TEntry& e, uint64_t byteOffset, uint64_t length, int64_t& position) {
  if (!Stream) return false;
  const uint64_t offset = QVTIFFLoadUInt(e.pos, DataPosSize, true);
  uint64_t rel, end;
  int64_t start, stop;
  if (__builtin_add_overflow(offset, byteOffset, &rel) || __builtin_add_overflow(rel, length, &end)) return false;
  if (!QVTIFFAddOffset(StreamBase, rel, start) || !QVTIFFAddOffset(StreamBase, end, stop)) return false;
  if (stop > Stream->Size()) return false;
  position = start;
  return true;
}

// Turns the `size` bytes of one value into a number. In big-endian files, the two 4-byte halves of
// a rational are reversed separately, so the numerator ends in the low 32 bits and the denominator
// in the high 32. Signed types are zero-extended, so an SSHORT of -1 comes back as 65535.
uint64_t TQVTIFFIFDReader::DecodeValue(const uint8_t* p, uint16_t type, int32_t size) const {
  uint8_t v[8] = {};
  std::memcpy(v, p, static_cast<size_t>(size));
  if (!LittleEndian) {
    switch (type) {
      case QVTIFFTYPE_RATIONAL:
      case QVTIFFTYPE_SRATIONAL:
        std::reverse(v, v + 4);
        std::reverse(v + 4, v + 8);
        break;
      default:
        if (size > 1) std::reverse(v, v + size);
        break;
    }
  }
  return QVTIFFLoadUInt(v, 8, true);
}

// Gives 0 for a bad entry index, an unknown type, a value index at or past the count, or data
// outside the stream.
uint64_t TQVTIFFIFDReader::GetItem(int32_t index, uint64_t valueIndex) {
  if (index < 0 || index >= NumTags) return 0;
  const TEntry e = Entry(index);
  const int32_t size = QVTIFFCalcTagSize(e.type);
  if (size == 0 || valueIndex >= e.num) return 0;
  uint8_t v[8] = {};
  if (IsInPlace(index)) {
    // An in-place value's total size is at most the data field's, so every valid value index stays
    // inside `pos`.
    std::memcpy(v, e.pos + valueIndex * static_cast<uint64_t>(size), static_cast<size_t>(size));
  } else {
    int64_t at;
    if (!DataRange(e, valueIndex * static_cast<uint64_t>(size), static_cast<uint64_t>(size), at)) return 0;
    QVTIFFReadAt(*Stream, at, v, size);
  }
  return DecodeValue(v, e.type, size);
}

int64_t TQVTIFFIFDReader::ReadInteger(uint16_t tag, int64_t defaultValue, uint64_t valueIndex) {
  const int32_t i = FindTAG(tag);
  return i < 0 ? defaultValue : static_cast<int64_t>(GetItem(i, valueIndex));
}

// The low 32 bits are read as a signed numerator and the high 32 bits as a signed denominator, and
// a zero denominator becomes 1. A LONG of 300 has no high bits, so it reads as 300/1 = 300.
double TQVTIFFIFDReader::ReadRational(uint16_t tag, uint64_t valueIndex, double defaultValue) {
  const int32_t i = FindTAG(tag);
  if (i < 0) return defaultValue;
  const uint64_t v = GetItem(i, valueIndex);
  const int32_t num = static_cast<int32_t>(static_cast<uint32_t>(v));
  int32_t den = static_cast<int32_t>(static_cast<uint32_t>(v >> 32));
  if (den == 0) den = 1;
  return static_cast<double>(num) / den;
}

// In-place data is copied raw, in file byte order, and asking for more bytes than the field holds
// fails. Other data is read only after DataRange has approved the whole length.
bool TQVTIFFIFDReader::ReadEntryBytes(int32_t index, uint64_t length, std::vector<uint8_t>& bytes) {
  bytes.clear();
  if (index < 0 || index >= NumTags) return false;
  const TEntry e = Entry(index);
  if (IsInPlace(index)) {
    if (length > static_cast<uint64_t>(DataPosSize)) return false;
    bytes.assign(e.pos, e.pos + length);
    return true;
  }
  int64_t at;
  if (!DataRange(e, 0, length, at)) return false;
  bytes.resize(static_cast<size_t>(length));
  if (length > 0) QVTIFFReadAt(*Stream, at, bytes.data(), static_cast<int64_t>(length));
  return true;
}

// Returns the number of values, or 0 when the tag is missing, its type is unknown, its count is
// zero or its data cannot be read. `array` is changed only when values are returned.
int64_t TQVTIFFIFDReader::ReadArrayIntegers(std::vector<uint64_t>& array, uint16_t tag) {
  const int32_t i = FindTAG(tag);
  if (i < 0) return 0;
  const TEntry e = Entry(i);
  const int32_t size = QVTIFFCalcTagSize(e.type);
  if (size == 0 || e.num == 0) return 0;
  // One block read, then the values decoded from it.
  std::vector<uint8_t> block;
  if (!ReadEntryBytes(i, GetDataLengthInBytes(i), block)) return 0;
  array.resize(static_cast<size_t>(e.num));
  for (uint64_t k = 0; k < e.num; ++k) array[k] = DecodeValue(block.data() + k * size, e.type, size);
  return static_cast<int64_t>(e.num);
}

std::unique_ptr<uint8_t[]> TQVTIFFIFDReader::ReadRawData(uint16_t tag, int64_t& size) {
  size = 0;
  std::vector<uint8_t> bytes = ReadRawDataAsArrayOfByte(tag);
  if (bytes.empty()) return nullptr;
  auto out = std::make_unique<uint8_t[]>(bytes.size());
  std::memcpy(out.get(), bytes.data(), bytes.size());
  size = static_cast<int64_t>(bytes.size());
  return out;
}

// The entry's count is taken as a byte count, one byte per value whatever the type. A count not
// below the stream's size is refused before any allocation.
std::vector<uint8_t> TQVTIFFIFDReader::ReadRawDataAsArrayOfByte(uint16_t tag) {
  std::vector<uint8_t> bytes;
  const int32_t i = FindTAG(tag);
  if (i < 0 || !Stream) return bytes;
  const uint64_t num = GetDataNum(i);
  if (num >= static_cast<uint64_t>(std::max<int64_t>(Stream->Size(), 0))) return bytes;
  ReadEntryBytes(i, num, bytes);
  return bytes;
}

// Each value gives one character: the byte itself for 1-byte types, or the low byte of the decoded
// value for wider types.
std::string TQVTIFFIFDReader::ReadString(uint16_t tag, bool truncToEZ) {
  std::string s;
  const int32_t i = FindTAG(tag);
  if (i < 0 || !Stream) return s;
  const TEntry e = Entry(i);
  const int32_t size = QVTIFFCalcTagSize(e.type);
  if (size == 0 || e.num >= static_cast<uint64_t>(std::max<int64_t>(Stream->Size(), 0))) return s;
  std::vector<uint8_t> block;
  if (!ReadEntryBytes(i, GetDataLengthInBytes(i), block)) return s;
  s.resize(static_cast<size_t>(e.num));
  for (uint64_t k = 0; k < e.num; ++k)
    s[k] = static_cast<char>(size == 1 ? block[k] : DecodeValue(block.data() + k * size, e.type, size) & 0xFF);
  if (truncToEZ) {
    const size_t z = s.find('\0');
    if (z != std::string::npos) s.resize(z);
  }
  return s;
}

// The bytes are read as little-endian UTF-16 whatever the file's order, and the last two bytes are
// taken as the terminator. With a count of 7 this gives (7 - 2) / 2 = 2 units, and a count under 2
// gives nothing.
std::u16string TQVTIFFIFDReader::ReadWideString(uint16_t tag) {
  std::u16string ws;
  const int32_t i = FindTAG(tag);
  if (i < 0 || !Stream) return ws;
  const uint64_t num = GetDataNum(i);
  if (num < 2 || num >= static_cast<uint64_t>(std::max<int64_t>(Stream->Size(), 0))) return ws;
  std::vector<uint8_t> bytes;
  if (!ReadEntryBytes(i, num, bytes)) return ws;
  const size_t units = static_cast<size_t>((num - 2) / 2);
  ws.resize(units);
  for (size_t k = 0; k < units; ++k) ws[k] = static_cast<char16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
  return ws;
}

// ---------------------------------------------------------------------------------------
// TQVTIFFIFDWriter

namespace {

// A null list lets every tag through.
bool Listed(const TQVTIFFIFDWriter::TTagList* list, uint16_t tag) {
  return !list || std::find(list->begin(), list->end(), tag) != list->end();
}

// Classic offsets are 32-bit: data written past 4 GiB cannot be addressed.
uint32_t Offset32(int64_t position, std::atomic<bool>& aborting) {
  // An offset that 32 bits cannot hold sets `aborting` and writes 0 in its place.
  if (position < 0 || position > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    aborting.store(true);
    return 0;
  }
  return static_cast<uint32_t>(position);
}

void WriteU32(TQVStream& stream, std::atomic<bool>& aborting, uint32_t v) { SafeStreamWrite(stream, aborting, &v, 4); }

// The first four bytes at most, zero-padded. On this little-endian host, byte 0 comes first in the
// file.
uint32_t PackInPlace(const void* bytes, size_t count) {
  uint32_t v = 0;
  std::memcpy(&v, bytes, std::min<size_t>(count, 4));
  return v;
}

}  // namespace

// Entries keep the order of these calls until WriteIFD sorts them. The arguments give the position
// before the count, but the entry stores the count first.
void TQVTIFFIFDWriter::AddTag(uint16_t idTag, uint16_t dataType, uint32_t dataPos, uint32_t dataNum) {
  Items.push_back(TTIFFTAG{idTag, dataType, dataNum, dataPos});
}

void TQVTIFFIFDWriter::ReorderTags() {
  // TIFF needs entries in ascending tag order. A stable sort keeps duplicate tags in the order
  // they were added.
  std::stable_sort(Items.begin(), Items.end(), [](const TTIFFTAG& a, const TTIFFTAG& b) { return a.IdTag < b.IdTag; });
}

void TQVTIFFIFDWriter::WriteSingleLong(uint16_t tag, uint32_t value) { AddTag(tag, QVTIFFTYPE_LONG, value, 1); }

void TQVTIFFIFDWriter::WriteSingleShort(uint16_t tag, uint16_t value, const TTagList* writeIfInList) {
  if (Listed(writeIfInList, tag)) AddTag(tag, QVTIFFTYPE_SHORT, value, 1);
}

void TQVTIFFIFDWriter::WriteSingleByte(uint16_t tag, uint8_t value) { AddTag(tag, QVTIFFTYPE_BYTE, value, 1); }

void TQVTIFFIFDWriter::WriteSingleUndefined(uint16_t tag, uint8_t value, const TTagList* writeIfInList) {
  if (Listed(writeIfInList, tag)) AddTag(tag, QVTIFFTYPE_UNDEFINED, value, 1);
}

// Only the first four bytes are packed, and the count has no terminator, so callers must keep the
// text to four characters.
void TQVTIFFIFDWriter::WriteMiniString(uint16_t tag, const std::string& s) {
  if (s.empty()) return;
  AddTag(tag, QVTIFFTYPE_ASCII, PackInPlace(s.data(), s.size()), static_cast<uint32_t>(s.size()));
}

void TQVTIFFIFDWriter::WriteMiniByteString(uint16_t tag, const std::string& s) {
  if (s.empty()) return;
  AddTag(tag, QVTIFFTYPE_BYTE, PackInPlace(s.data(), s.size()), static_cast<uint32_t>(s.size()));
}

void TQVTIFFIFDWriter::WriteSingleRational(TQVStream& stream, uint16_t tag, const TTagList* writeIfInList,
                                           std::atomic<bool>& aborting, double value) {
  if (!Listed(writeIfInList, tag)) return;
  WriteMultiRational(stream, tag, aborting, {value});
}

void TQVTIFFIFDWriter::WriteMultiRational(TQVStream& stream, uint16_t tag, std::atomic<bool>& aborting,
                                          const std::vector<double>& values) {
  if (values.empty()) return;
  // The position is taken after alignment and before the values, so the entry points at the first
  // numerator.
  const uint32_t pos = Offset32(QVStreamWordAlign(stream, aborting), aborting);
  for (double v : values) {
    uint32_t num, den;
    QVDecimalToFraction(v, 5e-9, num, den);
    WriteU32(stream, aborting, num);
    WriteU32(stream, aborting, den);
  }
  AddTag(tag, QVTIFFTYPE_RATIONAL, pos, static_cast<uint32_t>(values.size()));
}

void TQVTIFFIFDWriter::WriteSingleSRational(TQVStream& stream, uint16_t tag, const TTagList* writeIfInList,
                                            std::atomic<bool>& aborting, double value) {
  if (!Listed(writeIfInList, tag)) return;
  constexpr double kMax = 2147483647.0;
  const double magnitude = std::min(std::fabs(value), kMax);
  uint32_t num, den;
  QVDecimalToFraction(magnitude, 5e-9, num, den);
  // A numerator past 2^31 - 1 would turn negative: the fraction is halved until it fits.
  while (num > 0x7FFFFFFFu && den > 1) {
    num /= 2;
    den /= 2;
  }
  num = std::min<uint32_t>(num, 0x7FFFFFFFu);
  const int32_t signedNum = value < 0 ? -static_cast<int32_t>(num) : static_cast<int32_t>(num);
  const uint32_t pos = Offset32(QVStreamWordAlign(stream, aborting), aborting);
  WriteU32(stream, aborting, static_cast<uint32_t>(signedNum));
  WriteU32(stream, aborting, den);
  AddTag(tag, QVTIFFTYPE_SRATIONAL, pos, 1);
}

void TQVTIFFIFDWriter::WriteString(TQVStream& stream, uint16_t tag, std::atomic<bool>& aborting,
                                   const std::string& s) {
  if (s.empty()) return;
  // Up to four characters go into the entry without a NUL. Longer texts are written with their
  // NUL, and the count includes it.
  if (s.size() <= 4) {
    WriteMiniString(tag, s);
    return;
  }
  const uint32_t pos = Offset32(QVStreamWordAlign(stream, aborting), aborting);
  SafeStreamWrite(stream, aborting, s.c_str(), static_cast<int64_t>(s.size()) + 1);
  AddTag(tag, QVTIFFTYPE_ASCII, pos, static_cast<uint32_t>(s.size() + 1));
}

void TQVTIFFIFDWriter::WriteWideString(TQVStream& stream, uint16_t tag, std::atomic<bool>& aborting,
                                       const std::u16string& ws) {
  if (ws.empty()) return;
  if (ws.size() == 1) {
    // A single unit is stored as four BYTEs in the entry: the unit's two bytes, then two zero
    // bytes. ReadWideString reads this back as (4 - 2) / 2 = 1 unit, as it does the longer form.
    AddTag(tag, QVTIFFTYPE_BYTE, static_cast<uint16_t>(ws[0]), 4);
    return;
  }
  const uint32_t pos = Offset32(QVStreamWordAlign(stream, aborting), aborting);
  std::vector<uint8_t> bytes;
  bytes.reserve(ws.size() * 2 + 2);
  for (char16_t u : ws) {
    bytes.push_back(static_cast<uint8_t>(u));
    bytes.push_back(static_cast<uint8_t>(u >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  SafeStreamWrite(stream, aborting, bytes.data(), static_cast<int64_t>(bytes.size()));
  AddTag(tag, QVTIFFTYPE_BYTE, pos, static_cast<uint32_t>(bytes.size()));
}

void TQVTIFFIFDWriter::WriteArrayOfByte(TQVStream& stream, uint16_t tag, std::atomic<bool>& aborting,
                                        const std::vector<uint8_t>& bytes, uint16_t dataType) {
  if (bytes.empty()) return;
  // Values of 4 bytes or fewer belong in the entry: every reader takes them from there.
  if (bytes.size() * static_cast<size_t>(std::max(QVTIFFCalcTagSize(dataType), 1)) <= 4) {
    AddTag(tag, dataType, PackInPlace(bytes.data(), bytes.size()), static_cast<uint32_t>(bytes.size()));
    return;
  }
  const uint32_t pos = Offset32(QVStreamWordAlign(stream, aborting), aborting);
  SafeStreamWrite(stream, aborting, bytes.data(), static_cast<int64_t>(bytes.size()));
  AddTag(tag, dataType, pos, static_cast<uint32_t>(bytes.size()));
}

void TQVTIFFIFDWriter::WriteMultiLongEx(TQVStream& stream, uint16_t tag, std::atomic<bool>& aborting,
                                        int32_t count, const uint32_t* values) {
  if (count <= 0) return;
  // A single value is not placed in the stream, so `stream` and `aborting` go unused here.
  if (count == 1) {  // in the entry, where readers look for a single LONG
    WriteSingleLong(tag, values[0]);
    return;
  }
  const uint32_t pos = Offset32(QVStreamWordAlign(stream, aborting), aborting);
  SafeStreamWrite(stream, aborting, values, static_cast<int64_t>(count) * 4);
  AddTag(tag, QVTIFFTYPE_LONG, pos, static_cast<uint32_t>(count));
}

void TQVTIFFIFDWriter::WriteMultiShort(TQVStream& stream, uint16_t tag, std::atomic<bool>& aborting,
                                       const std::vector<uint16_t>& values) {
  if (values.empty()) return;
  if (values.size() <= 2) {
    // The first value takes the low half of the field and the second the high half.
    const uint32_t packed = values[0] | (values.size() == 2 ? static_cast<uint32_t>(values[1]) << 16 : 0u);
    AddTag(tag, QVTIFFTYPE_SHORT, packed, static_cast<uint32_t>(values.size()));
    return;
  }
  const uint32_t pos = Offset32(QVStreamWordAlign(stream, aborting), aborting);
  SafeStreamWrite(stream, aborting, values.data(), static_cast<int64_t>(values.size()) * 2);
  AddTag(tag, QVTIFFTYPE_SHORT, pos, static_cast<uint32_t>(values.size()));
}

// Aligns, writes this directory's position into the previous next-IFD link when `linkPosition` is
// 0 or more, and seeks back, so the stream must allow seeking. It then writes the sorted entries
// and a zero link. More than 65535 entries sets `aborting` and writes only the first 65535.
int64_t TQVTIFFIFDWriter::WriteIFD(TQVStream& stream, std::atomic<bool>& aborting, int64_t linkPosition,
                                   int64_t& nextLinkPosition) {
  const int64_t pos = QVStreamWordAlign(stream, aborting);
  const uint32_t pos32 = Offset32(pos, aborting);
  if (Items.size() > 0xFFFF) aborting.store(true);
  if (linkPosition >= 0) {
    stream.Seek(linkPosition, soBeginning);
    WriteU32(stream, aborting, pos32);
    stream.Seek(pos, soBeginning);
  }
  ReorderTags();
  const uint16_t n = static_cast<uint16_t>(std::min<size_t>(Items.size(), 0xFFFF));
  SafeStreamWrite(stream, aborting, &n, 2);
  SafeStreamWrite(stream, aborting, Items.data(), static_cast<int64_t>(n) * 12);
  // Where this directory's zero next-IFD link lies: passing it as `linkPosition` when the next
  // page is written chains that page here.
  nextLinkPosition = pos + 2 + static_cast<int64_t>(n) * 12;
  WriteU32(stream, aborting, 0);
  return pos;
}

// ---------------------------------------------------------------------------------------
// Whole-file operations.

int32_t TIFFEnumImages(TQVStream& stream) {
  // The stream position is restored on every path, and any exception gives a count of 0. The count
  // is the one TIFFReadPageWith sets in `numi` during a preview read that skips alpha.
  try {
    TQVStreamPositionGuard guard(stream);
    TIOParams params;
    std::atomic<bool> aborting{false};
    TProgressRec progress = NullProgressRec(aborting, true);
    int32_t numi = 0;
    std::unique_ptr<TQVMask> alpha;
    TTIFFReadOptions options;
    options.Preview = true;
    options.IgnoreAlpha = true;
    TIFFReadPageWith(nullptr, stream, numi, params, progress, alpha, options);
    return numi;
  } catch (...) {
    return 0;
  }
}

// Reads a classic header only, with offsets counted from the stream's start. A bad byte order
// mark, a BigTIFF version, a zero offset or a stream error gives false, with `numi` as left by
// ReadIFD.
bool TIFFLoadTags(TQVStream& stream, int32_t& numi, int32_t imageIndex, TQVTIFFIFDReader& ifdReader) {
  ifdReader.Clear();
  ifdReader.Stream = &stream;
  ifdReader.StreamBase = 0;
  ifdReader.IsBigTIFF = false;
  ifdReader.DataPosSize = 4;
  numi = 0;
  try {
    uint8_t h[8];
    if (stream.Read(h, 8) != 8) return false;
    const uint16_t order = static_cast<uint16_t>(h[0] | (h[1] << 8));
    if (order != 0x4949 && order != 0x4D4D) return false;
    ifdReader.LittleEndian = order == 0x4949;
    // A BigTIFF header would be misread as a classic one: refuse it.
    if (QVTIFFLoadUInt(h + 2, 2, ifdReader.LittleEndian) == 43) return false;
    const uint64_t offset = QVTIFFLoadUInt(h + 4, 4, ifdReader.LittleEndian);
    return offset != 0 && ifdReader.ReadIFD(imageIndex, offset, numi);
  } catch (const EQVStreamError&) {
    return false;
  }
}

namespace {

// Reads the header and the first IFD of the TIFF at the reader's stream position.
bool LoadFirstIFD(TQVTIFFIFDReader& r) {
  bool little, big;
  int32_t dps;
  uint64_t ifd;
  // Offsets count from where the TIFF starts in the stream, so a TIFF inside a larger stream is
  // read correctly. Only IFD 0 is looked for, so the chain is not walked past it.
  r.StreamBase = r.Stream->Position();
  if (!TIFFReadHeader(*r.Stream, nullptr, little, big, dps, ifd, r.StreamBase)) return false;
  r.LittleEndian = little;
  r.IsBigTIFF = big;
  r.DataPosSize = dps;
  int32_t count;
  return r.ReadIFD(0, ifd, count, false);
}

// A classic IFD 0 with the byte order of the first two bytes and the offset at byte 4.
bool LoadClassicFirstIFD(TQVStream& s, TQVTIFFIFDReader& r, bool littleOnly) {
  const int64_t start = s.Position();
  uint8_t h[8];
  if (s.Read(h, 8) != 8) return false;
  // The version word is not checked. `littleOnly` also refuses an "MM" header.
  const bool ii = h[0] == 'I' && h[1] == 'I';
  const bool mm = h[0] == 'M' && h[1] == 'M';
  if (!ii && !(mm && !littleOnly)) return false;
  r.Stream = &s;
  r.StreamBase = start;
  r.LittleEndian = ii;
  int32_t count;
  return r.ReadIFD(0, QVTIFFLoadUInt(h + 4, 4, ii), count, false);
}

}  // namespace

bool IsTIFFStream(TQVStream& stream) {
  try {
    TQVStreamPositionGuard guard(stream);
    TQVBufferedReadStream buffered(stream, 1024, QVGlobalSettings().UseRelativeStreams);
    // More than 20 bytes must remain past the current position before any parsing starts.
    if (buffered.Size() - buffered.Position() <= 20) return false;
    TQVTIFFIFDReader r;
    r.Stream = &buffered;
    if (!LoadFirstIFD(r)) return false;
    // IFD 0 must hold both the image width tag and the image length tag.
    return r.FindTAG(QVTIFFTAG_IMAGEWIDTH) >= 0 && r.FindTAG(QVTIFFTAG_IMAGELENGTH) >= 0;
  } catch (...) {
    return false;
  }
}

bool IsDNGStream(TQVStream& stream) {
  try {
    TQVStreamPositionGuard guard(stream);
    TQVTIFFIFDReader r;
    if (!LoadClassicFirstIFD(stream, r, false)) return false;
    const int32_t dng = r.FindTAG(QVTIFFTAG_DNGVERSION);
    // Any one of three tests is enough: a version tag of four BYTEs, a single photometric SHORT
    // with one of two values, or the last test below.
    if (dng >= 0 && r.GetDataType(dng) == QVTIFFTYPE_BYTE && r.GetDataNum(dng) == 4) return true;
    const int32_t pi = r.FindTAG(QVTIFFTAG_PHOTOMETRIC);
    if (pi >= 0 && r.GetDataType(pi) == QVTIFFTYPE_SHORT && r.GetDataNum(pi) == 1) {
      const uint64_t v = r.GetItem(pi, 0);
      if (v == 32803 || v == 34892) return true;
    }
    // A SubIFD tag and an EP standard tag with a first image under 200 by 200. A missing width or
    // length reads as 0 and passes the size test.
    return r.FindTAG(QVTIFFTAG_SUBIFD) >= 0 && r.FindTAG(QVTIFFTAG_EPSTANDARD) >= 0 &&
           r.ReadInteger(QVTIFFTAG_IMAGEWIDTH, 0) < 200 && r.ReadInteger(QVTIFFTAG_IMAGELENGTH, 0) < 200;
  } catch (...) {
    return false;
  }
}

bool IsHDPStream(TQVStream& stream) {
  try {
    TQVStreamPositionGuard guard(stream);
    TQVBufferedReadStream buffered(stream, 1024, QVGlobalSettings().UseRelativeStreams);
    if (buffered.Size() - buffered.Position() <= 8) return false;
    TQVTIFFIFDReader r;
    if (!LoadClassicFirstIFD(buffered, r, true)) return false;
    // A little-endian IFD 0 that holds all five tags.
    for (uint16_t tag : {48256, 48257, 48129, 48320, 48321})
      if (r.FindTAG(tag) < 0) return false;
    return true;
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------------------------------
// TQVTIFTagsReader

TQVTIFTagsReader::TQVTIFTagsReader(const std::string& fileName, int32_t imageIndex)
    : fFileStream(std::make_unique<TQVWideFileStream>(fileName, fmOpenRead | fmShareDenyWrite)),
      fStream(fFileStream.get()),
      fIFD(std::make_unique<TQVTIFFIFDReader>()) {
  // The file is opened for reading while other writers are denied. Its header is read from the
  // start of the file.
  Load(imageIndex);
}

TQVTIFTagsReader::TQVTIFTagsReader(TQVStream& stream, int32_t imageIndex)
    : fStream(&stream), fIFD(std::make_unique<TQVTIFFIFDReader>()) {
  // Reading starts at the stream's current position, which becomes the base for all offsets.
  Load(imageIndex);
}

// Reads the directory whose offset is value 0 of `subIFDTag` in the parent, using the parent's
// stream and layout. A missing tag or a zero offset leaves the reader empty. The page count is
// copied from the parent.
TQVTIFTagsReader::TQVTIFTagsReader(TQVTIFTagsReader& parent, uint16_t subIFDTag)
    : fStream(parent.fStream), fIFD(std::make_unique<TQVTIFFIFDReader>()), fNumi(parent.fNumi) {
  fIFD->InheritLayout(*parent.fIFD);
  const uint64_t offset = static_cast<uint64_t>(parent.fIFD->ReadInteger(subIFDTag, 0));
  int32_t count;
  if (offset != 0) fIFD->ReadIFD(0, offset, count, false);
}

TQVTIFTagsReader::~TQVTIFTagsReader() = default;

void TQVTIFTagsReader::Load(int32_t imageIndex) {
  fIFD->Stream = fStream;
  fIFD->StreamBase = fStream->Position();
  bool little, big;
  int32_t dps;
  uint64_t ifd;
  // When the header is rejected, no directory is loaded, and every getter then returns 0 or empty.
  if (!TIFFReadHeader(*fStream, nullptr, little, big, dps, ifd, fIFD->StreamBase)) return;
  fIFD->LittleEndian = little;
  fIFD->IsBigTIFF = big;
  fIFD->DataPosSize = dps;
  fIFD->ReadIFD(imageIndex, ifd, fNumi);
}

int64_t TQVTIFTagsReader::GetInteger(uint16_t tag) { return fIFD->ReadInteger(tag, 0); }
int64_t TQVTIFTagsReader::GetIntegerIndexed(uint16_t tag, int32_t index) {
  // A negative index gives 0 without a lookup.
  return index < 0 ? 0 : fIFD->ReadInteger(tag, 0, static_cast<uint64_t>(index));
}
int64_t TQVTIFTagsReader::GetIntegerArray(uint16_t tag, std::vector<uint64_t>& array) {
  return fIFD->ReadArrayIntegers(array, tag);
}
double TQVTIFTagsReader::GetRational(uint16_t tag) { return fIFD->ReadRational(tag, 0, 0); }
double TQVTIFTagsReader::GetRationalIndexed(uint16_t tag, int32_t index) {
  return index < 0 ? 0 : fIFD->ReadRational(tag, static_cast<uint64_t>(index), 0);
}
std::string TQVTIFTagsReader::GetString(uint16_t tag) { return fIFD->ReadString(tag, true); }

// Only values held in the entry are read, at most one data field's worth, and they are cut at the
// first NUL.
std::string TQVTIFTagsReader::GetMiniString(uint16_t tag) {
  const int32_t i = fIFD->FindTAG(tag);
  if (i < 0 || !fIFD->IsInPlace(i)) return {};
  std::vector<uint8_t> bytes;
  fIFD->ReadEntryBytes(i, std::min<uint64_t>(fIFD->GetDataNum(i), static_cast<uint64_t>(fIFD->DataPosSize)), bytes);
  std::string s(bytes.begin(), bytes.end());
  const size_t z = s.find('\0');
  if (z != std::string::npos) s.resize(z);
  return s;
}

std::unique_ptr<uint8_t[]> TQVTIFTagsReader::GetRawData(uint16_t tag, int64_t& size) {
  return fIFD->ReadRawData(tag, size);
}

int64_t TQVTIFTagsReader::TagLength(uint16_t tag) {
  const int32_t i = fIFD->FindTAG(tag);
  if (i < 0) return 0;
  // This is the count times the type's size, so an unknown type gives 0. An overflow saturates,
  // and anything above INT64_MAX is clamped to it.
  const uint64_t length = fIFD->GetDataLengthInBytes(i);
  return length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                            : static_cast<int64_t>(length);
}

bool TQVTIFTagsReader::TagExists(uint16_t tag) { return fIFD->FindTAG(tag) >= 0; }

}  // namespace quarvel
