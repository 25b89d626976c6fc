// The page editor's reader. A read keeps every entry and every strip or fails: a file that
// cannot be held whole must never look loaded, since callers write it back.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/tiff/tiffilt_handler.h"
#include "formats/tiff/tiffilt_handler_internal.h"
#include "formats/tiff/tiffilt_internal.h"
#include "formats/tiff/tiffilt_ojpeg.h"
#include "io/streams.h"
#include "platform/checked.h"
#include "platform/progress.h"

namespace quarvel {

class TQVTIFFHandler::TReader {
 public:
  // With `source` (the file behind `stream`), strips and tiles stay in it as ranges.
  TReader(TQVTIFFHandler& handler, TQVStream& stream, std::shared_ptr<const TQVTIFFSourceFile> source)
      : h(handler), s(stream), fSource(std::move(source)) {}

  bool Run() {
    fSize = s.Size();
    const int64_t start = s.Position();
    // Values, strips and entries held may reach twice the file (overlapping strips and
    // entries are the only way past it, and only hostile files overlap).
    fBudget = QVSaturatedMul(std::max<int64_t>(fSize, 0), 2);
    uint8_t header[8] = {};
    if (start < 0 || QVTIFFReadAt(s, start, header, 8) != 8)
      return h.FailF("TIFF: the %lld-byte stream holds no 8-byte TIFF header at byte %lld", LL(fSize), LL(start));
    if (!((header[0] == 'I' && header[1] == 'I') || (header[0] == 'M' && header[1] == 'M')))
      return h.FailF("TIFF: no byte-order mark at byte %lld (found 0x%02X 0x%02X)", LL(start), header[0], header[1]);
    h.fBigEndian = header[0] == 'M';
    h.fVersion = static_cast<uint16_t>(QVTIFFLoadUInt(header + 2, 2, !h.fBigEndian));
    if (h.fVersion != 42 && h.fVersion != 444)
      return h.FailF("TIFF: version %u%s cannot be edited (42 and 444 can)", h.fVersion, h.fVersion == 43 ? " (BigTIFF)" : "");
    uint64_t offset = QVTIFFLoadUInt(header + 4, 4, !h.fBigEndian);
    if (offset == 0 || offset >= static_cast<uint64_t>(fSize))
      return h.FailF("TIFF: the first directory offset %llu lies outside the %lld-byte stream", ULL(offset), LL(fSize));
    // Offsets are absolute stream positions; a chain back into the header ends the pages.
    const uint64_t headerEnd = static_cast<uint64_t>(start) + 8;
    while (offset != 0) {
      if (fWalker.Visited() >= QVTIFFMaxIFDs)
        return h.FailF("TIFF: more than %d directories; the file is not edited", QVTIFFMaxIFDs);
      if (!fWalker.Visit(offset)) break;  // a page met before: the chain loops back
      TTagList page;
      fWhere = "page " + std::to_string(h.fPages.size());
      uint64_t next = 0;
      if (!ReadList(offset, 0, page, &next)) {
        h.fPages.push_back(std::move(page));  // freed with the rest
        return false;
      }
      h.fPages.push_back(std::move(page));
      if (next >= static_cast<uint64_t>(fSize) || next < headerEnd) next = 0;
      offset = next;
    }
    // A file rewritten while it was read may have given entries of one version and strips of
    // another.
    std::string why;
    if (fSource && !fSource->Unchanged(why)) return h.FailF("TIFF: %s", why.c_str());
    return true;
  }

 private:
  static constexpr uint16_t kOffsetTags[] = {QVTIFFTAG_STRIPOFFSETS, QVTIFFTAG_TILEOFFSETS, QVTIFFTAG_JPEGIFOFFSET, 48320,
                                             48322};
  // An offset tag's values with the byte counts of its partner.
  struct TPair {
    uint16_t offsetTag;
    std::vector<uint64_t> offsets, counts;
  };

  static long long LL(int64_t v) { return static_cast<long long>(v); }
  static unsigned long long ULL(uint64_t v) { return static_cast<unsigned long long>(v); }

  // Takes `bytes` of the read budget.
  bool Charge(uint64_t bytes) {
    if (bytes > static_cast<uint64_t>(fBudget))
      return h.FailF("TIFF: %s: the file's entries and data would take more than %lld bytes held (twice the %lld-byte file)",
                  fWhere.c_str(), LL(QVSaturatedMul(std::max<int64_t>(fSize, 0), 2)), LL(fSize));
    fBudget -= static_cast<int64_t>(bytes);
    return true;
  }

  // `length` bytes at `offset` into a new block; its index, or -1 when they do not lie in
  // the stream or the budget is spent.
  // `charged`: the bytes were taken from the budget already. `what` and `item` name the
  // datum as Inside does.
  int32_t ReadBlock(uint64_t offset, uint64_t length, const char* what, bool charged = false, int64_t item = -1) {
    if (!Inside(offset, length, what, item)) return -1;
    if (!charged && !Charge(length)) return -1;
    const int32_t index = h.NewBlock();
    std::vector<uint8_t>& bytes = h.fBuffers[static_cast<size_t>(index)]->Bytes;
    bytes.resize(static_cast<size_t>(length));
    if (length > 0 && QVTIFFReadAt(s, static_cast<int64_t>(offset), bytes.data(), static_cast<int64_t>(length)) !=
                          static_cast<int64_t>(length)) {
      h.FailF("TIFF: %s: %s%s of %llu bytes at byte %llu could not be read", fWhere.c_str(), what,
              item < 0 ? "" : std::to_string(item).c_str(), ULL(length), ULL(offset));
      return -1;
    }
    return index;
  }

  // A strip or tile left in the source file as a range: checked as ReadBlock checks it, and
  // charged already.
  int32_t RangeBlock(uint64_t offset, uint64_t length, const char* what, int64_t item) {
    if (!Inside(offset, length, what, item)) return -1;
    const int32_t index = h.NewBlock();
    TBlock& block = *h.fBuffers[static_cast<size_t>(index)];
    block.Source = fSource;
    block.Offset = offset;
    block.Length = length;
    return index;
  }

  // Whether [offset, offset + length) lies in the stream; `what` (with `index` when >= 0)
  // names the datum in the failure.
  bool Inside(uint64_t offset, uint64_t length, const char* what, int64_t index = -1) {
    if (offset <= static_cast<uint64_t>(fSize) && length <= static_cast<uint64_t>(fSize) - offset) return true;
    const std::string name = index < 0 ? std::string(what) : what + std::to_string(index);
    return h.FailF("TIFF: %s: %s of %llu bytes at byte %llu ends past the %lld-byte file", fWhere.c_str(), name.c_str(),
                   ULL(length), ULL(offset), LL(fSize));
  }

  bool Values(const TTag& t, std::vector<uint64_t>& values, bool offsets) const {
    return h.IntegerValues(t, offsets, values);
  }

  static int32_t Find(const TTagList& list, uint16_t code) {
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].IdTag == code) return static_cast<int32_t>(i);
    return -1;
  }
  void Drop(TTagList& list, uint16_t code) {
    for (size_t i = 0; i < list.size();) {
      if (list[i].IdTag == code) {
        h.FreeTag(list[i]);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }

  // One directory: its entries with their data, then its strips and sub-directories. `next`
  // (pages only) receives the next-directory offset, 0 when the stream does not hold it.
  bool ReadList(uint64_t offset, int32_t depth, TTagList& list, uint64_t* next) {
    uint8_t countBytes[2] = {};
    if (offset > static_cast<uint64_t>(fSize) - 2 || QVTIFFReadAt(s, static_cast<int64_t>(offset), countBytes, 2) != 2)
      return h.FailF("TIFF: %s: the directory at byte %llu lies outside the %lld-byte file", fWhere.c_str(), ULL(offset), LL(fSize));
    const uint32_t count = static_cast<uint32_t>(QVTIFFLoadUInt(countBytes, 2, !h.fBigEndian));
    const uint64_t entriesAt = offset + 2, entriesSize = uint64_t{count} * 12;
    if (!QVRangeInside(static_cast<int64_t>(entriesAt), static_cast<int64_t>(entriesSize), fSize))
      return h.FailF("TIFF: %s: the directory at byte %llu claims %u entries, which end past the %lld-byte file",
                  fWhere.c_str(), ULL(offset), count, LL(fSize));
    if (!Charge(entriesSize)) return false;
    std::vector<uint8_t> entries(static_cast<size_t>(entriesSize));
    QVTIFFReadAt(s, static_cast<int64_t>(entriesAt), entries.data(), static_cast<int64_t>(entriesSize));
    if (next) {
      uint8_t nextBytes[4] = {};
      *next = QVTIFFReadAt(s, static_cast<int64_t>(entriesAt + entriesSize), nextBytes, 4) == 4
                  ? QVTIFFLoadUInt(nextBytes, 4, !h.fBigEndian)
                  : 0;
    }
    list.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* e = entries.data() + 12 * static_cast<size_t>(i);
      TTag t;
      t.IdTag = static_cast<uint16_t>(QVTIFFLoadUInt(e, 2, !h.fBigEndian));
      t.DataType = static_cast<uint16_t>(QVTIFFLoadUInt(e + 2, 2, !h.fBigEndian));
      t.DataNum = static_cast<uint32_t>(QVTIFFLoadUInt(e + 4, 4, !h.fBigEndian));
      const uint64_t length = uint64_t{static_cast<uint32_t>(QVTIFFCalcTagSize(t.DataType))} * t.DataNum;
      if (length <= 4) {
        // In place, as stored (unknown types too: their field is kept as it is).
        std::memcpy(t.DataPos, e + 8, 4);
        t.Kind = TDataKind::Inline;
      } else {
        const uint64_t at = QVTIFFLoadUInt(e + 8, 4, !h.fBigEndian);
        const std::string what = "the values of tag " + std::to_string(t.IdTag);
        const int32_t block = ReadBlock(at, length, what.c_str());
        t.Kind = TDataKind::Block;
        QVTIFFPutRawField(t.DataPos, h.xdword(static_cast<uint32_t>(std::max(block, 0))));
        if (block < 0) {
          t.DataNum = 0;  // nothing to free
          list.push_back(t);
          return false;
        }
      }
      list.push_back(t);
    }
    return ReadPairs(list) && ReadNested(list, depth) && SortList(list);
  }

  static bool SortList(TTagList& list) {
    std::stable_sort(list.begin(), list.end(), [](const TTag& a, const TTag& b) { return a.IdTag < b.IdTag; });
    return true;
  }

  // Strips and tiles into their own blocks; offsets that cannot be rewritten are dropped or
  // refused.
  bool ReadPairs(TTagList& list) {
    // Free space lists point at bytes a rewrite does not keep.
    Drop(list, 288);
    Drop(list, 289);
    const bool hasInterchange = Find(list, QVTIFFTAG_JPEGIFOFFSET) >= 0;
    for (uint16_t table : {uint16_t{519}, uint16_t{520}, uint16_t{521}}) {
      if (Find(list, table) < 0) continue;
      if (!hasInterchange)
        return h.FailF("TIFF: %s: old-style JPEG tables (tag %u) by offset without an interchange stream cannot be kept",
                       fWhere.c_str(), table);
      Drop(list, table);  // the interchange stream carries the tables
    }
    DropRedundantStrips(list);
    std::vector<TPair> pairs;
    for (uint16_t offsetTag : kOffsetTags) {
      const uint16_t countTag = QVTIFFPairCountTag(offsetTag, h.fVersion);
      const int32_t io = Find(list, offsetTag);
      if (countTag == 0 || io < 0) continue;
      const TTag& offsets = list[static_cast<size_t>(io)];
      const int32_t ic = Find(list, countTag);
      TPair pair{offsetTag, {}, {}};
      if (offsets.DataType == QVTIFFTYPE_BYTE || !Values(offsets, pair.offsets, true))
        return h.FailF("TIFF: %s: tag %u has type %u, not offsets", fWhere.c_str(), offsetTag, offsets.DataType);
      if (ic < 0)
        return h.FailF("TIFF: %s: tag %u gives %zu offsets and tag %u, their byte counts, is missing", fWhere.c_str(),
                       offsetTag, pair.offsets.size(), countTag);
      if (!Values(list[static_cast<size_t>(ic)], pair.counts, false))
        return h.FailF("TIFF: %s: byte counts tag %u has type %u", fWhere.c_str(), countTag,
                       list[static_cast<size_t>(ic)].DataType);
      if (pair.counts.size() < pair.offsets.size())
        return h.FailF("TIFF: %s: tag %u holds %zu byte counts for the %zu offsets of tag %u", fWhere.c_str(), countTag,
                       pair.counts.size(), pair.offsets.size(), offsetTag);
      pairs.push_back(std::move(pair));
    }
    for (const TPair& p : pairs) {
      const int32_t io = Find(list, p.offsetTag);
      // Every strip is checked and the whole pair charged before the first is read, so a
      // million strips over one region fail at once.
      const char* kind = p.offsetTag == QVTIFFTAG_TILEOFFSETS ? "tile " : "strip ";
      uint64_t total = 0;
      for (size_t i = 0; i < p.offsets.size(); ++i) {
        if (!Inside(p.offsets[i], p.counts[i], kind, static_cast<int64_t>(i))) return false;
        total = std::min<uint64_t>(total + p.counts[i], UINT64_MAX / 2);
      }
      if (!Charge(total)) return false;
      std::vector<int32_t> blocks;
      blocks.reserve(p.offsets.size());
      bool ok = true;
      for (size_t i = 0; i < p.offsets.size() && ok; ++i) {
        const int32_t block = fSource ? RangeBlock(p.offsets[i], p.counts[i], kind, static_cast<int64_t>(i))
                                      : ReadBlock(p.offsets[i], p.counts[i], kind, true, static_cast<int64_t>(i));
        if (block < 0) ok = false;
        else blocks.push_back(block);
      }
      TTag& t = list[static_cast<size_t>(io)];
      h.FreeTag(t);
      t.Kind = TDataKind::Strips;
      t.DataType = QVTIFFTYPE_LONG;
      h.SetChildBlocks(t, blocks);
      if (!ok) return false;
    }
    // A repeated offset tag would keep offsets into bytes the rewrite moves.
    for (uint16_t offsetTag : kOffsetTags)
      for (size_t i = 0; i < list.size();) {
        if (list[i].IdTag == offsetTag && list[i].Kind != TDataKind::Strips && QVTIFFPairCountTag(offsetTag, h.fVersion)) {
          h.FreeTag(list[i]);
          list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
    return true;
  }

  // A single-stream old-style JPEG page: its StripOffsets point into the interchange stream,
  // whose scan the writer finds again, so they are dropped. That holds when the stream
  // reaches its scan by its marker segments at k, every strip lies inside the stream (with
  // its byte count when there is one), and the first byte count fits from the scan on (the
  // entry written at the scan keeps it). Per-strip pages (a stream of tables) keep theirs.
  void DropRedundantStrips(TTagList& list) {
    const int32_t ik = Find(list, QVTIFFTAG_COMPRESSION), io = Find(list, QVTIFFTAG_STRIPOFFSETS),
                  ij = Find(list, QVTIFFTAG_JPEGIFOFFSET), il = Find(list, QVTIFFTAG_JPEGIFBYTECOUNT),
                  ic = Find(list, QVTIFFTAG_STRIPBYTECOUNTS);
    std::vector<uint64_t> compression, offsets, counts, at, length;
    if (ik < 0 || io < 0 || ij < 0 || il < 0 || !Values(list[static_cast<size_t>(ik)], compression, false) ||
        compression.empty() || compression[0] != 6 || !Values(list[static_cast<size_t>(io)], offsets, true) ||
        !Values(list[static_cast<size_t>(ij)], at, true) || !Values(list[static_cast<size_t>(il)], length, false) ||
        at.empty() || length.empty() || (ic >= 0 && !Values(list[static_cast<size_t>(ic)], counts, false)))
      return;
    const uint64_t from = at[0], size = length[0];
    if (from > static_cast<uint64_t>(fSize) || size > static_cast<uint64_t>(fSize) - from) return;
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (QVTIFFReadAt(s, static_cast<int64_t>(from), bytes.data(), static_cast<int64_t>(size)) != static_cast<int64_t>(size))
      return;
    const int64_t scan = QVJpegScanOffset(bytes.data(), static_cast<int64_t>(size));
    if (scan < 0 || (!counts.empty() && counts[0] > size - static_cast<uint64_t>(scan))) return;
    for (size_t i = 0; i < offsets.size(); ++i) {
      const uint64_t count = i < counts.size() ? counts[i] : 0;
      if (offsets[i] < from || offsets[i] - from > size || count > size - (offsets[i] - from)) return;
    }
    Drop(list, QVTIFFTAG_STRIPOFFSETS);
  }

  // Sub-directories (EXIF, GPS, Interoperability, SubIFDs, IFD-typed tags), read by the same
  // rules into nested lists.
  bool ReadNested(TTagList& list, int32_t depth) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].Kind == TDataKind::Strips || !QVTIFFIsNestedTag(list[i].IdTag, list[i].DataType)) continue;
      std::vector<uint64_t> offsets;
      if (list[i].DataType == QVTIFFTYPE_BYTE || !Values(list[i], offsets, true))
        return h.FailF("TIFF: %s: sub-directory tag %u has type %u, not offsets", fWhere.c_str(), list[i].IdTag,
                    list[i].DataType);
      if (!offsets.empty() && depth + 1 > QVTIFFHandlerMaxDepth)
        return h.FailF("TIFF: %s: sub-directories nest deeper than %d levels", fWhere.c_str(), QVTIFFHandlerMaxDepth);
      std::vector<int32_t> blocks;
      bool ok = true;
      const std::string outer = fWhere;
      for (size_t k = 0; k < offsets.size() && ok; ++k) {
        if (!fWalker.Visit(offsets[k])) {
          ok = h.FailF("TIFF: %s: sub-directory %zu of tag %u at byte %llu is read already (a loop) or is one too many",
                    outer.c_str(), k, list[i].IdTag, ULL(offsets[k]));
          break;
        }
        fWhere = outer + ", tag " + std::to_string(list[i].IdTag) + " directory " + std::to_string(k);
        const int32_t block = h.NewListBlock();
        blocks.push_back(block);
        TTagList nested;
        ok = ReadList(offsets[k], depth + 1, nested, nullptr);
        // NewListBlock may have moved the slots; the list is filled once read.
        *h.fBuffers[static_cast<size_t>(block)]->List = std::move(nested);
      }
      fWhere = outer;
      TTag& t = list[i];
      h.FreeTag(t);
      t.Kind = TDataKind::Nested;
      if (t.DataType != QVTIFFTYPE_IFDPOINTER) t.DataType = QVTIFFTYPE_LONG;
      h.SetChildBlocks(t, blocks);
      if (!ok) return false;
    }
    return true;
  }

  TQVTIFFHandler& h;
  TQVStream& s;
  std::shared_ptr<const TQVTIFFSourceFile> fSource;
  int64_t fSize = 0;
  int64_t fBudget = 0;
  TQVTIFFChainWalker fWalker;
  std::string fWhere;
};

bool TQVTIFFHandler::ReadStream(TQVStream& stream) { return ReadFrom(stream, nullptr); }

bool TQVTIFFHandler::ReadFrom(TQVStream& stream, std::shared_ptr<const TQVTIFFSourceFile> source) {
  FreeData();
  fLastError.clear();
  bool ok = false;
  try {
    TReader reader(*this, stream, std::move(source));
    ok = reader.Run();
  } catch (const std::bad_alloc&) {
    Fail("TIFF: out of memory while reading the file");
  } catch (const std::exception& e) {
    Fail(std::string("TIFF: ") + e.what());
  }
  if (!ok) FreeData();
  return ok;
}

namespace {
constexpr int32_t kDirectoryWindow = 8192;
}  // namespace

bool TQVTIFFHandler::ReadFile(const std::string& fileName) {
  FreeData();
  fLastError.clear();
  std::unique_ptr<TQVWideFileStream> file;
  try {
    file = std::make_unique<TQVWideFileStream>(fileName, fmOpenRead | fmShareDenyWrite);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  // Strips stay in the file, which stays open (a duplicate descriptor) while blocks refer to it.
  // Directories are read through a small window: an entry list and the values after it
  // usually come in one read.
  std::shared_ptr<const TQVTIFFSourceFile> source = TQVTIFFSourceFile::Open(file->Handle(), fileName);
  TQVBufferedReadStream window(*file, kDirectoryWindow, false);
  return ReadFrom(window, std::move(source));
}

bool TQVTIFFHandler::InsertTIFFStream(TQVStream& stream, int32_t pageIndex) {
  TQVTIFFHandler source;
  if (!source.ReadStream(stream)) {
    fLastError = source.LastError();
    return false;
  }
  return InsertAllPages(source, pageIndex);
}

bool TQVTIFFHandler::InsertTIFFFile(const std::string& fileName, int32_t pageIndex) {
  TQVTIFFHandler source;
  if (!source.ReadFile(fileName)) {
    fLastError = source.LastError();
    return false;
  }
  return InsertAllPages(source, pageIndex);
}

}  // namespace quarvel
