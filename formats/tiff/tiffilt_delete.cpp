// Deleting pages of a classic TIFF: the kept pages are rebuilt into memory with their
// strips, tiles, out-of-line values and EXIF, GPS and JPEG blocks, and the source is
// replaced only once the rebuild has succeeded.
#include <algorithm>
#include <cstring>
#include <limits>

#include "formats/tiff/tiffilt.h"
#include "formats/tiff/tiffilt_internal.h"
#include "io/streams.h"

namespace quarvel {

namespace {


struct TRawEntry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  uint8_t value[4];  // as stored
};

class TPageCopier {
 public:
  TPageCopier(TQVStream& source, int64_t base, bool littleEndian)
      : fSrc(source), fBase(base), fSize(source.Size()), fLittle(littleEndian) {}

  TQVMemoryStream& Dest() { return fDest; }
  bool Failed() const { return fFailed; }

  uint32_t U32(const uint8_t* p) const { return static_cast<uint32_t>(QVTIFFLoadUInt(p, 4, fLittle)); }
  uint16_t U16(const uint8_t* p) const { return static_cast<uint16_t>(QVTIFFLoadUInt(p, 2, fLittle)); }
  void Put32(uint8_t* p, uint32_t v) const {
    for (int32_t i = 0; i < 4; ++i) p[fLittle ? i : 3 - i] = static_cast<uint8_t>(v >> (8 * i));
  }
  void Put16(uint8_t* p, uint16_t v) const {
    for (int32_t i = 0; i < 2; ++i) p[fLittle ? i : 1 - i] = static_cast<uint8_t>(v >> (8 * i));
  }

  // The entries of the IFD at `offset`; false when they do not lie in the source.
  bool ReadEntries(uint64_t offset, std::vector<TRawEntry>& entries, uint32_t& next) {
    int64_t at;
    if (!QVTIFFAddOffset(fBase, offset, at) || at + 2 > fSize) return false;
    uint8_t b[4];
    QVTIFFReadAt(fSrc, at, b, 2);
    const uint16_t n = U16(b);
    if (n == 0 || at + 2 + int64_t{12} * n + 4 > fSize) return false;
    std::vector<uint8_t> raw(static_cast<size_t>(12) * n);
    QVTIFFReadAt(fSrc, at + 2, raw.data(), static_cast<int64_t>(raw.size()));
    entries.resize(n);
    for (uint16_t i = 0; i < n; ++i) {
      const uint8_t* e = raw.data() + 12 * i;
      entries[i] = TRawEntry{U16(e), U16(e + 2), U32(e + 4), {e[8], e[9], e[10], e[11]}};
    }
    QVTIFFReadAt(fSrc, at + 2 + int64_t{12} * n, b, 4);
    next = U32(b);
    return true;
  }

  uint64_t Length(const TRawEntry& e) const {
    return static_cast<uint64_t>(e.count) * static_cast<uint64_t>(QVTIFFCalcTagSize(e.type));
  }

  // Values of an entry as numbers (for offsets and counts).
  std::vector<uint64_t> Values(const TRawEntry& e) {
    std::vector<uint64_t> out;
    const int32_t size = QVTIFFCalcTagSize(e.type);
    if (size == 0 || size > 8 || e.count == 0) return out;
    const uint64_t length = Length(e);
    std::vector<uint8_t> bytes(static_cast<size_t>(std::min<uint64_t>(length, 4)));
    if (length <= 4) {
      std::memcpy(bytes.data(), e.value, bytes.size());
    } else if (!InSource(U32(e.value), length)) {
      return out;
    } else {
      bytes.resize(static_cast<size_t>(length));
      QVTIFFReadAt(fSrc, fBase + U32(e.value), bytes.data(), static_cast<int64_t>(length));
    }
    out.resize(e.count);
    for (uint32_t k = 0; k < e.count; ++k) out[k] = QVTIFFLoadUInt(bytes.data() + static_cast<size_t>(k) * size, size, fLittle);
    return out;
  }

  bool InSource(uint64_t offset, uint64_t length) const {
    int64_t at;
    return QVTIFFAddOffset(fBase, offset, at) && length <= static_cast<uint64_t>(fSize) &&
           at <= fSize - static_cast<int64_t>(length);
  }

  // Appends `length` source bytes at `offset`; returns their new offset.
  uint32_t CopyBlock(uint64_t offset, uint64_t length) {
    const int64_t pos = fDest.Position();
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(length, MaxBufSize)));
    int64_t at = fBase + static_cast<int64_t>(offset);
    for (uint64_t left = length; left > 0 && !fFailed;) {
      const int64_t n = static_cast<int64_t>(std::min<uint64_t>(left, buf.size()));
      QVTIFFReadAt(fSrc, at, buf.data(), n);
      Write(buf.data(), n);
      at += n;
      left -= static_cast<uint64_t>(n);
    }
    return Offset(pos);
  }

  void Write(const void* p, int64_t n) {
    // Pages that share one block would copy it once each: a rebuild larger than twice the
    // source (plus a margin) comes from such a file and is refused.
    if (fFailed || fDest.Size() + n > 2 * fSize + (int64_t{1} << 20) || fDest.Write(p, n) != n) fFailed = true;
  }
  uint32_t Offset(int64_t pos) {
    if (pos > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) fFailed = true;
    return static_cast<uint32_t>(pos);
  }
  int64_t Align() {
    if (fDest.Position() & 1) {
      const uint8_t zero = 0;
      Write(&zero, 1);
    }
    return fDest.Position();
  }

  // Copies the out-of-line data of an ordinary entry. False drops the entry: its values do
  // not lie in the source.
  bool CopyValues(TRawEntry& e) {
    const uint64_t length = Length(e);
    if (length <= 4) return true;
    if (!InSource(U32(e.value), length)) return false;
    Align();
    Put32(e.value, CopyBlock(U32(e.value), length));
    return true;
  }

  // A sub-IFD (EXIF, GPS, Interop) and its data, re-based; 0 when it cannot be read.
  uint32_t CopySubIFD(uint32_t offset, int32_t depth) {
    std::vector<TRawEntry> entries;
    uint32_t next;
    if (depth > 2 || offset == 0 || !ReadEntries(offset, entries, next)) return 0;
    std::vector<TRawEntry> kept;
    for (TRawEntry e : entries) {
      if (e.tag == QVTIFFTAG_INTEROPIFD && e.count == 1) {
        const uint32_t moved = CopySubIFD(U32(e.value), depth + 1);
        if (moved == 0) continue;
        Put32(e.value, moved);
      } else if (!CopyValues(e)) {
        continue;
      }
      kept.push_back(e);
    }
    int64_t link;
    return WriteIFD(kept, link);
  }

  // Writes an IFD with a 0 next offset; `nextLink` is the position of that offset.
  uint32_t WriteIFD(const std::vector<TRawEntry>& entries, int64_t& nextLink) {
    const uint32_t pos = Offset(Align());
    std::vector<uint8_t> out(2 + 12 * entries.size() + 4, 0);
    Put16(out.data(), static_cast<uint16_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
      uint8_t* p = out.data() + 2 + 12 * i;
      Put16(p, entries[i].tag);
      Put16(p + 2, entries[i].type);
      Put32(p + 4, entries[i].count);
      std::memcpy(p + 8, entries[i].value, 4);
    }
    nextLink = pos + 2 + 12 * static_cast<int64_t>(entries.size());
    Write(out.data(), static_cast<int64_t>(out.size()));
    return pos;
  }

  void PatchLink(int64_t link, uint32_t value) {
    const int64_t end = fDest.Position();
    uint8_t b[4];
    Put32(b, value);
    fDest.Seek(link, soBeginning);
    Write(b, 4);
    fDest.Seek(end, soBeginning);
  }

 private:
  TQVStream& fSrc;
  int64_t fBase;
  int64_t fSize;
  bool fLittle;
  TQVMemoryStream fDest;
  bool fFailed = false;
};

}  // namespace

int32_t TIFFDeleteImStream(TQVStream& stream, int32_t index) { return TIFFDeleteImStreamGroup(stream, &index, 1); }

int32_t TIFFDeleteImStreamGroup(TQVStream& stream, const int32_t* indexes, int32_t count) {
  try {
    const int64_t start = stream.Position();
    uint8_t h[8] = {};
    if (stream.Read(h, 8) != 8) return 0;
    const uint16_t order = static_cast<uint16_t>(h[0] | (h[1] << 8));
    if (order != 0x4949 && order != 0x4D4D) return 0;
    const bool little = order == 0x4949;
    TPageCopier c(stream, start, little);
    // BigTIFF pages cannot be rebuilt here: nothing changes.
    if (c.U16(h + 2) == 43) {
      stream.Seek(start, soBeginning);
      return TIFFEnumImages(stream);
    }
    std::vector<int32_t> drop(indexes, indexes + std::max(count, 0));
    std::sort(drop.begin(), drop.end());

    uint8_t header[8];
    std::memcpy(header, h, 4);
    c.Put32(header + 4, 0);
    c.Write(header, 8);
    int64_t pendingLink = 4;

    TQVTIFFChainWalker walker;
    int32_t pages = 0, kept = 0;
    bool refused = false;
    uint32_t offset = c.U32(h + 4);
    std::vector<TRawEntry> entries;
    while (offset != 0 && walker.Visit(offset)) {
      uint32_t next;
      if (!c.ReadEntries(offset, entries, next)) break;
      const int32_t page = pages++;
      if (std::binary_search(drop.begin(), drop.end(), page)) {
        offset = next == offset || next < 8 ? 0 : next;
        continue;
      }
      // Pages with SubIFDs point into data this rebuild cannot follow: refuse.
      std::vector<uint64_t> byteCounts;
      for (const TRawEntry& e : entries) {
        if (e.tag == QVTIFFTAG_SUBIFD) refused = true;
        if (e.tag == QVTIFFTAG_STRIPBYTECOUNTS || e.tag == QVTIFFTAG_TILEBYTECOUNTS) byteCounts = c.Values(e);
      }
      if (refused) break;
      uint64_t jpegLength = 0;
      for (const TRawEntry& e : entries)
        if (e.tag == QVTIFFTAG_JPEGIFBYTECOUNT) {
          const std::vector<uint64_t> v = c.Values(e);
          if (!v.empty()) jpegLength = v[0];
        }
      std::vector<TRawEntry> out;
      for (TRawEntry e : entries) {
        if (e.tag == QVTIFFTAG_STRIPOFFSETS || e.tag == QVTIFFTAG_TILEOFFSETS) {
          // Strips and tiles are copied where they lie inside the source; a missing count
          // is 0. The new offsets are LONG whatever the old type was.
          const std::vector<uint64_t> offsets = c.Values(e);
          std::vector<uint8_t> rewritten(offsets.size() * 4);
          for (size_t k = 0; k < offsets.size(); ++k) {
            const uint64_t n = k < byteCounts.size() ? byteCounts[k] : 0;
            uint32_t moved = c.Offset(c.Dest().Position());
            if (n > 0 && c.InSource(offsets[k], n)) moved = c.CopyBlock(offsets[k], n);
            c.Put32(rewritten.data() + 4 * k, moved);
          }
          e.type = QVTIFFTYPE_LONG;
          e.count = static_cast<uint32_t>(offsets.size());
          if (offsets.size() <= 1) {
            std::memset(e.value, 0, 4);
            if (!offsets.empty()) std::memcpy(e.value, rewritten.data(), 4);
          } else {
            const uint32_t at = c.Offset(c.Align());
            c.Write(rewritten.data(), static_cast<int64_t>(rewritten.size()));
            c.Put32(e.value, at);
          }
        } else if ((e.tag == QVTIFFTAG_EXIFIFD || e.tag == QVTIFFTAG_EXIFGPSIFD) && e.count == 1) {
          const uint32_t moved = c.CopySubIFD(c.U32(e.value), 1);
          if (moved == 0) continue;
          c.Put32(e.value, moved);
        } else if (e.tag == QVTIFFTAG_JPEGIFOFFSET && e.count == 1) {
          const uint32_t from = c.U32(e.value);
          if (jpegLength == 0 || !c.InSource(from, jpegLength)) continue;
          c.Put32(e.value, c.CopyBlock(from, jpegLength));
        } else if (!c.CopyValues(e)) {
          continue;
        }
        out.push_back(e);
      }
      // A page none of whose entries could be carried over would end the chain: drop it.
      if (!out.empty()) {
        int64_t link;
        const uint32_t at = c.WriteIFD(out, link);
        c.PatchLink(pendingLink, at);
        pendingLink = link;
        ++kept;
      }
      offset = next == offset || next < 8 ? 0 : next;
    }
    if (refused || c.Failed()) {
      stream.Seek(start, soBeginning);
      return TIFFEnumImages(stream);
    }
    // The source is replaced only now that the whole rebuild exists.
    TQVMemoryStream& rebuilt = c.Dest();
    stream.Seek(start, soBeginning);
    const int64_t size = rebuilt.Size();
    if (stream.Write(rebuilt.Memory(), size) != size) return 0;
    stream.SetSize(start + size);
    stream.Seek(start, soBeginning);
    return kept;
  } catch (const EQVStreamError&) {
    return 0;
  }
}

}  // namespace quarvel
