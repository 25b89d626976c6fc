// Test-only TIFF writer at the byte level: either byte order, classic or BigTIFF, any tag
// type and count, IFD chains linked as the test wants, raw bytes anywhere. It writes what
// it is told, so malformed files are as easy as valid ones.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qvtest {

using Bytes = std::vector<uint8_t>;

struct TiffTag {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint64_t count = 0;
  Bytes value;              // file-order bytes; in place when they fit, else appended
  bool raw = false;         // write `field` as the value/offset field whatever the size
  uint64_t field = 0;
};

class TiffBuilder {
 public:
  explicit TiffBuilder(bool littleEndian = true, bool bigTIFF = false) : little(littleEndian), big(bigTIFF) {
    bytes = {static_cast<uint8_t>(little ? 'I' : 'M'), static_cast<uint8_t>(little ? 'I' : 'M')};
    Append(U16({big ? 43u : 42u}), false);
    if (big) {
      Append(U16({8, 0}), false);
      firstSlot = bytes.size();
      Append(U64({0}), false);
    } else {
      firstSlot = bytes.size();
      Append(U32({0}), false);
    }
    pendingSlot = firstSlot;
  }

  bool little, big;
  Bytes bytes;
  size_t firstSlot = 0;
  size_t pendingSlot = 0;  // where the next IFD written gets linked

  // Numbers in the file's byte order.
  Bytes Num(uint64_t v, int size) const {
    Bytes b(static_cast<size_t>(size));
    for (int i = 0; i < size; ++i) b[little ? i : size - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
  }
  Bytes Nums(std::initializer_list<uint64_t> v, int size) const {
    Bytes b;
    for (uint64_t x : v) {
      Bytes n = Num(x, size);
      b.insert(b.end(), n.begin(), n.end());
    }
    return b;
  }
  Bytes U16(std::initializer_list<uint64_t> v) const { return Nums(v, 2); }
  Bytes U32(std::initializer_list<uint64_t> v) const { return Nums(v, 4); }
  Bytes U64(std::initializer_list<uint64_t> v) const { return Nums(v, 8); }

  // Appends data (word-aligned unless told otherwise); returns its offset.
  uint64_t Append(const Bytes& data, bool align = true) {
    if (align && (bytes.size() & 1)) bytes.push_back(0);
    const uint64_t at = bytes.size();
    bytes.insert(bytes.end(), data.begin(), data.end());
    return at;
  }
  void PutAt(size_t pos, const Bytes& data) {
    if (bytes.size() < pos + data.size()) bytes.resize(pos + data.size(), 0);
    std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos));
  }

  // Tag factories.
  TiffTag Short(uint16_t tag, std::initializer_list<uint64_t> v) const { return {tag, 3, v.size(), U16(v)}; }
  TiffTag Long(uint16_t tag, std::initializer_list<uint64_t> v) const { return {tag, 4, v.size(), U32(v)}; }
  TiffTag Shorts(uint16_t tag, const std::vector<uint64_t>& v) const { return Array(tag, 3, v, 2); }
  TiffTag Longs(uint16_t tag, const std::vector<uint64_t>& v) const { return Array(tag, 4, v, 4); }
  TiffTag Long8s(uint16_t tag, const std::vector<uint64_t>& v) const { return Array(tag, 16, v, 8); }
  TiffTag Rational(uint16_t tag, uint32_t num, uint32_t den) const { return {tag, 5, 1, U32({num, den})}; }
  TiffTag Ascii(uint16_t tag, const std::string& s) const {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return {tag, 2, b.size(), b};
  }
  TiffTag Data(uint16_t tag, uint16_t type, uint64_t count, Bytes value) const {
    return {tag, type, count, std::move(value)};
  }
  // An entry written exactly as given: type, count and the value/offset field.
  TiffTag Raw(uint16_t tag, uint16_t type, uint64_t count, uint64_t field) const {
    TiffTag t{tag, type, count, {}};
    t.raw = true;
    t.field = field;
    return t;
  }

  // Writes the out-of-line values, then the IFD (entries in the order given) with a 0 next
  // offset, links it from the pending slot (the header for the first) and returns its offset.
  uint64_t AddIFD(std::vector<TiffTag> tags, bool link = true) {
    const int fieldSize = big ? 8 : 4;
    std::vector<uint64_t> fields;
    for (TiffTag& t : tags) {
      if (t.raw) fields.push_back(t.field);
      else if (static_cast<int>(t.value.size()) <= fieldSize) fields.push_back(PackInPlace(t.value, fieldSize));
      else fields.push_back(Append(t.value));
    }
    const uint64_t at = Append(big ? U64({tags.size()}) : U16({tags.size()}));
    for (size_t i = 0; i < tags.size(); ++i) {
      Append(U16({tags[i].tag, tags[i].type}), false);
      Append(big ? U64({tags[i].count}) : U32({tags[i].count}), false);
      if (!tags[i].raw && static_cast<int>(tags[i].value.size()) <= fieldSize) {
        Bytes v = tags[i].value;
        v.resize(static_cast<size_t>(fieldSize), 0);
        Append(v, false);
      } else {
        Append(big ? U64({fields[i]}) : U32({fields[i]}), false);
      }
    }
    const size_t nextSlot = bytes.size();
    Append(big ? U64({0}) : U32({0}), false);
    if (link) {
      Link(pendingSlot, at);
      pendingSlot = nextSlot;
    }
    return at;
  }

  // The next-offset slot of the IFD at `ifd`.
  size_t NextSlot(uint64_t ifd) const {
    const uint64_t n = Read(static_cast<size_t>(ifd), big ? 8 : 2);
    return static_cast<size_t>(ifd + (big ? 8 : 2) + n * (big ? 20 : 12));
  }
  void Link(size_t slot, uint64_t target) { PutAt(slot, big ? U64({target}) : U32({target})); }
  void SetNext(uint64_t ifd, uint64_t target) { Link(NextSlot(ifd), target); }

  uint64_t Read(size_t pos, int size) const {
    uint64_t v = 0;
    for (int i = 0; i < size; ++i) v |= static_cast<uint64_t>(bytes[pos + (little ? i : size - 1 - i)]) << (8 * i);
    return v;
  }

  // One uncompressed page: `data` is the whole page, cut into strips of `rowsPerStrip` rows
  // (0: one strip). `extra` tags are added after the basic ones.
  uint64_t AddImage(uint32_t width, uint32_t height, uint16_t spp, uint16_t bps, uint16_t photometric,
                    const Bytes& data, std::vector<TiffTag> extra = {}, uint32_t rowsPerStrip = 0,
                    uint16_t compression = 1) {
    if (rowsPerStrip == 0) rowsPerStrip = height;
    const uint64_t rowBytes = (static_cast<uint64_t>(width) * spp * bps + 7) / 8;
    std::vector<uint64_t> offsets, counts;
    for (uint32_t y = 0; y < height; y += rowsPerStrip) {
      const uint64_t from = y * rowBytes;
      const uint64_t n = std::min<uint64_t>(rowsPerStrip, height - y) * rowBytes;
      const uint64_t end = std::min<uint64_t>(from + n, data.size());
      offsets.push_back(Append(Bytes(data.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(from, data.size())),
                                     data.begin() + static_cast<std::ptrdiff_t>(end))));
      counts.push_back(end > from ? end - from : 0);
    }
    std::vector<uint64_t> bitsPer(spp, bps);
    std::vector<TiffTag> tags = {Long(256, {width}), Long(257, {height}), Shorts(258, bitsPer),
                                 Short(259, {compression}), Short(262, {photometric}), Longs(273, offsets),
                                 Short(277, {spp}), Long(278, {rowsPerStrip}), Longs(279, counts)};
    tags.insert(tags.end(), extra.begin(), extra.end());
    std::sort(tags.begin(), tags.end(), [](const TiffTag& a, const TiffTag& b) { return a.tag < b.tag; });
    return AddIFD(tags);
  }

 private:
  TiffTag Array(uint16_t tag, uint16_t type, const std::vector<uint64_t>& v, int size) const {
    Bytes b;
    for (uint64_t x : v) {
      Bytes n = Num(x, size);
      b.insert(b.end(), n.begin(), n.end());
    }
    return {tag, type, v.size(), b};
  }
  static uint64_t PackInPlace(const Bytes& v, int fieldSize) {
    uint64_t r = 0;
    std::memcpy(&r, v.data(), std::min<size_t>(v.size(), static_cast<size_t>(fieldSize)));
    return r;
  }
};

}  // namespace qvtest
