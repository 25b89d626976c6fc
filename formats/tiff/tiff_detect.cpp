/*
 * Reads just enough of a TIFF or BigTIFF header and IFD chain to recognise TIFF, DNG and HD Photo
 * content and to count pages. TQVTIFFDirScan is used in a fixed order: ReadHeader sets the byte
 * order, the offset width and the first IFD position. ReadIFD then walks the chain and fills
 * Entries for one page, and FindTAG, GetItem and ReadInteger read values out of those entries. IFD
 * offsets are taken relative to StreamBase, which the page counter sets to the stream's starting
 * position. Each detector restores the stream position and turns any exception into a plain false.
 */
#include "formats/tiff/tiff_detect.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "io/streams.h"
#include "platform/settings.h"

namespace quarvel {

namespace {

// Tag numbers of the fields the detectors test.
constexpr uint16_t kImageWidth = 256;
constexpr uint16_t kImageLength = 257;
constexpr uint16_t kPhotometric = 262;
constexpr uint16_t kSubIFD = 330;
constexpr uint16_t kEPStandard = 37398;
constexpr uint16_t kDNGVersion = 50706;

// Reverses each value of `size` bytes held at the start of `v` (big-endian data).
void SwapValue(uint8_t* v, uint16_t dataType, int32_t size) {
  switch (dataType) {
    // Numerator and denominator are reversed separately so each keeps its place; GetItem then
    // returns the numerator in the low 32 bits.
    case 5:   // RATIONAL
    case 10:  // SRATIONAL: two 32-bit halves
      std::reverse(v, v + 4);
      std::reverse(v + 4, v + 8);
      break;
    default:
      if (size > 1) std::reverse(v, v + size);
      break;
  }
}

// Assembles an unsigned value from `bytes` bytes in the file's order; for big-endian bytes 12 34
// with bytes = 2, i = 0 takes 34 and i = 1 takes 12 shifted by 8, giving 0x1234.
uint64_t LoadWord(const uint8_t* p, int32_t bytes, bool littleEndian) {
  uint64_t v = 0;
  for (int32_t i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[littleEndian ? i : bytes - 1 - i]) << (8 * i);
  return v;
}

}  // namespace

int32_t QVTIFFTypeSize(uint16_t dataType) {
  // Byte size of one value of each TIFF data type number; type 0 and numbers above 18 give 0,
  // which GetItem treats as unreadable.
  static constexpr int32_t kSizes[19] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 1, 1, 8, 8, 8};
  return dataType < 19 ? kSizes[dataType] : 0;
}

uint64_t TQVTIFFDirScan::Word(const uint8_t* p, int32_t bytes) const { return LoadWord(p, bytes, LittleEndian); }

// A negative position, a seek that lands elsewhere or a short read all answer false.
bool TQVTIFFDirScan::ReadAt(int64_t position, void* buffer, int64_t count) {
  if (position < 0) return false;
  if (fStream->Seek(position, soBeginning) != position) return false;
  return fStream->Read(buffer, count) == count;
}

bool TQVTIFFDirScan::ReadHeader() {
  const int64_t start = fStream->Position();
  uint8_t h[16] = {};
  const int64_t got = fStream->Read(h, 16);
  // The peek leaves the stream where it was, so the caller's later reads are unaffected.
  fStream->Seek(start, soBeginning);
  if (got < 8) return false;
  const uint16_t order = static_cast<uint16_t>(h[0] | (h[1] << 8));
  if (order != 0x4949 && order != 0x4D4D) return false;
  LittleEndian = order == 0x4949;
  const uint64_t version = Word(h + 2, 2);
  if (version == 43) {
    IsBigTIFF = true;
    DataPosSize = 8;
    // A BigTIFF header needs all 16 bytes, an offset size of 8 and a zero reserved word.
    if (got < 16 || Word(h + 4, 2) != 8 || Word(h + 6, 2) != 0) return false;
    IFDPosition = Word(h + 8, 8);
  } else {
    IsBigTIFF = false;
    DataPosSize = 4;
    IFDPosition = Word(h + 4, 4);
  }
  const int64_t size = fStream->Size();
  // The first IFD must start inside a non-empty stream.
  return IFDPosition > 0 && size > 0 && IFDPosition < static_cast<uint64_t>(size);
}

// Walks the IFD chain from ifdPosition, counting IFDs into `count` and keeping the entries of the
// IFD whose index is pageIndex; it answers whether those entries were read.
bool TQVTIFFDirScan::ReadIFD(int32_t pageIndex, uint64_t ifdPosition, int32_t& count, bool stopAfterPage) {
  Entries.clear();
  count = 0;
  const int64_t size = fStream->Size();
  const int32_t countBytes = IsBigTIFF ? 8 : 2;
  const int32_t entrySize = IsBigTIFF ? 20 : 12;
  const int32_t nextBytes = IsBigTIFF ? 8 : 4;
  std::unordered_set<uint64_t> visited;
  bool kept = false;
  uint64_t pos = ifdPosition;
  while (pos != 0 && count < QVTIFFMaxIFDs) {
    // A chain that comes back to an IFD already seen ends there, whatever its length.
    if (!visited.insert(pos).second) break;
    int64_t at;
    // Offsets are relative to StreamBase; one that overflows or points past the stream ends the
    // walk.
    if (pos > static_cast<uint64_t>(INT64_MAX) || __builtin_add_overflow(StreamBase, static_cast<int64_t>(pos), &at) ||
        at >= size)
      break;
    uint8_t cnt[8] = {};
    if (!ReadAt(at, cnt, countBytes)) break;
    const uint64_t n = Word(cnt, countBytes);
    // An empty IFD, or one over QVTIFFMaxIFDEntries, ends the chain without being counted.
    if (n == 0 || n > QVTIFFMaxIFDEntries) break;
    const int64_t first = at + countBytes;
    const int64_t end = first + static_cast<int64_t>(n) * entrySize;  // n <= 65535: no overflow
    if (count == pageIndex) {
      // Only entries the stream can hold are kept, so a huge count costs no memory.
      const int64_t fit = std::max<int64_t>(0, (size - first) / entrySize);
      // For example, with a 1000-byte stream, first = 970 and 12-byte entries, fit is 30 / 12 = 2,
      // so at most two entries are kept.
      const size_t keep = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), fit));
      std::vector<uint8_t> raw(keep * entrySize);
      // A failed read keeps no entries and leaves `kept` false, but the walk goes on.
      if (keep > 0 && ReadAt(first, raw.data(), static_cast<int64_t>(raw.size()))) {
        Entries.resize(keep);
        for (size_t i = 0; i < keep; ++i) {
          const uint8_t* e = raw.data() + i * entrySize;
          TQVTIFFScanEntry& d = Entries[i];
          d.IdTag = static_cast<uint16_t>(Word(e, 2));
          d.DataType = static_cast<uint16_t>(Word(e + 2, 2));
          if (IsBigTIFF) {
            d.DataNum = Word(e + 4, 8);
            std::memcpy(d.DataPos, e + 12, 8);
          } else {
            d.DataNum = Word(e + 4, 4);
            std::memcpy(d.DataPos, e + 8, 4);
          }
        }
        kept = true;
      }
      // The page is counted and its next pointer is never read.
      if (stopAfterPage) {
        ++count;
        break;
      }
    }
    if (end >= size) break;  // the entries reach the end: this IFD is not counted
    uint8_t nx[8] = {};
    if (!ReadAt(end, nx, nextBytes)) break;
    uint64_t next = Word(nx, nextBytes);
    // A pointer to itself, below the header or past the stream ends the chain after this IFD.
    if (next == pos || next < static_cast<uint64_t>(StreamBase) + 8 || next >= static_cast<uint64_t>(size)) next = 0;
    ++count;
    pos = next;
  }
  return kept;
}

int32_t TQVTIFFDirScan::FindTAG(uint16_t tag) const {
  for (size_t i = 0; i < Entries.size(); ++i)
    if (Entries[i].IdTag == tag) return static_cast<int32_t>(i);
  return -1;
}

// Answers value number valueIndex of entry `index`, or 0 for a bad index, an unknown type, an
// out-of-range value or a failed read, so a real zero cannot be told from failure.
uint64_t TQVTIFFDirScan::GetItem(int32_t index, uint64_t valueIndex) {
  if (index < 0 || static_cast<size_t>(index) >= Entries.size()) return 0;
  const TQVTIFFScanEntry& e = Entries[static_cast<size_t>(index)];
  const int32_t size = QVTIFFTypeSize(e.DataType);
  if (size == 0 || valueIndex >= e.DataNum) return 0;
  uint8_t v[8] = {};
  uint64_t length;
  // Values that fit in DataPosSize bytes sit in DataPos itself; for example, three SHORTs (6
  // bytes) exceed a classic 4-byte field, so DataPos then holds their offset, while in BigTIFF
  // they fit inline.
  const bool outOfLine =
      __builtin_mul_overflow(e.DataNum, static_cast<uint64_t>(size), &length) || length > static_cast<uint64_t>(DataPosSize);
  if (outOfLine) {
    const uint64_t offset = Word(e.DataPos, DataPosSize);
    uint64_t rel;
    int64_t at;
    if (__builtin_mul_overflow(valueIndex, static_cast<uint64_t>(size), &rel) ||
        __builtin_add_overflow(offset, rel, &rel) || rel > static_cast<uint64_t>(INT64_MAX) ||
        __builtin_add_overflow(StreamBase, static_cast<int64_t>(rel), &at))
      return 0;
    if (!ReadAt(at, v, size)) return 0;
  } else {
    std::memcpy(v, e.DataPos + valueIndex * static_cast<uint64_t>(size), static_cast<size_t>(size));
  }
  // Big-endian bytes 01 02 of a SHORT are swapped to 02 01, and the loop below then assembles them
  // as 0x0102 = 258.
  if (!LittleEndian) SwapValue(v, e.DataType, size);
  uint64_t r = 0;
  for (int32_t i = 0; i < 8; ++i) r |= static_cast<uint64_t>(v[i]) << (8 * i);
  return r;
}

uint64_t TQVTIFFDirScan::ReadInteger(uint16_t tag, uint64_t defaultValue) {
  const int32_t i = FindTAG(tag);
  return i < 0 ? defaultValue : GetItem(i, 0);
}

bool IsTIFFStream(TQVStream& stream) {
  try {
    TQVStreamPositionGuard guard(stream);
    TQVBufferedReadStream buffered(stream, 1024, QVGlobalSettings().UseRelativeStreams);
    // More than 20 bytes are required before any parsing.
    if (buffered.Size() <= 20) return false;
    TQVTIFFDirScan scan(buffered);
    if (!scan.ReadHeader()) return false;
    int32_t count;
    // Only IFD 0 decides; the rest of the chain is not walked.
    if (!scan.ReadIFD(0, scan.IFDPosition, count, true)) return false;
    return scan.FindTAG(kImageWidth) >= 0 && scan.FindTAG(kImageLength) >= 0;
  } catch (...) {
    return false;
  }
}

// DNG test on IFD 0: a DNGVersion entry of four BYTEs, a single SHORT photometric value of 32803
// or 34892, or the SubIFD and EPStandard tags on an image under 200 by 200.
bool IsDNGStream(TQVStream& stream) {
  try {
    TQVStreamPositionGuard guard(stream);
    uint8_t h[8];
    if (stream.Read(h, 8) != 8) return false;
    if (!((h[0] == 'I' && h[1] == 'I') || (h[0] == 'M' && h[1] == 'M'))) return false;
    TQVTIFFDirScan scan(stream);
    // The byte order is set here instead of through ReadHeader, so only the classic 4-byte
    // first-IFD offset is read.
    scan.LittleEndian = h[0] == 'I';
    const uint64_t first = LoadWord(h + 4, 4, scan.LittleEndian);
    int32_t count;
    if (!scan.ReadIFD(0, first, count, true)) return false;
    const int32_t dng = scan.FindTAG(kDNGVersion);
    if (dng >= 0 && scan.Entries[dng].DataType == 1 && scan.Entries[dng].DataNum == 4) return true;
    const int32_t pi = scan.FindTAG(kPhotometric);
    if (pi >= 0 && scan.Entries[pi].DataType == 3 && scan.Entries[pi].DataNum == 1) {
      const uint64_t v = scan.GetItem(pi, 0);
      if (v == 32803 || v == 34892) return true;
    }
    // A missing width or length reads as 0 and so passes the size test.
    return scan.FindTAG(kSubIFD) >= 0 && scan.FindTAG(kEPStandard) >= 0 && scan.ReadInteger(kImageWidth, 0) < 200 &&
           scan.ReadInteger(kImageLength, 0) < 200;
  } catch (...) {
    return false;
  }
}

// Only little-endian headers qualify, and IFD 0 must carry all five listed tags.
bool IsHDPStream(TQVStream& stream) {
  try {
    TQVStreamPositionGuard guard(stream);
    TQVBufferedReadStream buffered(stream, 1024, QVGlobalSettings().UseRelativeStreams);
    if (buffered.Size() <= 8) return false;
    uint8_t h[8];
    if (buffered.Read(h, 8) != 8 || h[0] != 'I' || h[1] != 'I') return false;
    TQVTIFFDirScan scan(buffered);
    const uint64_t first = LoadWord(h + 4, 4, true);
    int32_t count;
    if (!scan.ReadIFD(0, first, count, true)) return false;
    for (uint16_t tag : {48256, 48257, 48129, 48320, 48321})
      if (scan.FindTAG(tag) < 0) return false;
    return true;
  } catch (...) {
    return false;
  }
}

int32_t QVTIFFCountPages(TQVStream& stream) {
  TQVStreamPositionGuard guard(stream);
  TQVTIFFDirScan scan(stream);
  // Offsets in the file count from where the stream stood on entry, not from its first byte.
  scan.StreamBase = guard.Start();
  if (!scan.ReadHeader()) return 0;
  int32_t count = 0;
  // Walks the whole chain; count holds the IFDs found, and 0 follows a bad header.
  scan.ReadIFD(0, scan.IFDPosition, count);
  return count;
}

}  // namespace quarvel
