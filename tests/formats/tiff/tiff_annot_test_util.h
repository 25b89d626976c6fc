// Helpers of the annotation tests: a builder that writes the annotation block's layout record
// by record (either format flag, any size field, unknown records and names), the data of
// the blocks it knows, packed DIBs, and a walker that lists the records of a written block.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/bmp/bmp_test_util.h"
#include "formats/tiff/tiffilt_annot.h"
#include "image/bitmap.h"
#include "io/annotations.h"

namespace quarvel::test {

using AnnotBytes = std::vector<uint8_t>;

inline void PutI32(AnnotBytes& b, int64_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(u >> (8 * i)));
}
inline int32_t GetI32(const AnnotBytes& b, size_t at) {
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(b[at + static_cast<size_t>(i)]) << (8 * i);
  return static_cast<int32_t>(u);
}
inline AnnotBytes Cat(AnnotBytes a, const AnnotBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Attributes with recognisable bytes everywhere, so "kept byte for byte" means something.
inline OIAN_MARK_ATTRIBUTES Attrib(uint32_t type, int32_t fontHeight = -15, uint8_t seed = 1) {
  uint8_t bytes[OIAN_MARK_ATTRIBUTES::kSize];
  for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  OIAN_MARK_ATTRIBUTES a = OIAN_MARK_ATTRIBUTES::FromBytes(bytes);
  a.uType = type;
  a.lfFont.lfHeight = fontHeight;
  std::memcpy(a.lfFont.lfFaceName, "Arial\0\0\0", 8);
  return a;
}

class WangBuilder {
 public:
  // flag 1: the current layout; 0: the older one, with 4 more bytes after a block's size.
  explicit WangBuilder(int32_t flag = 1) : fFlag(flag) {
    PutI32(bytes, 0);
    PutI32(bytes, flag);
  }
  AnnotBytes bytes;

  WangBuilder& Mark(const OIAN_MARK_ATTRIBUTES& a) {
    PutI32(bytes, 5);
    PutI32(bytes, 164);
    uint8_t raw[OIAN_MARK_ATTRIBUTES::kSize];
    a.ToBytes(raw);
    bytes.insert(bytes.end(), raw, raw + sizeof raw);
    return *this;
  }
  // A named block (record type 2 or 6); `size` overrides the data size field.
  WangBuilder& Block(int32_t recordType, const std::string& name, const AnnotBytes& data,
                     std::optional<int64_t> size = {}) {
    PutI32(bytes, recordType);
    PutI32(bytes, 12);
    std::string padded = name;
    padded.resize(8, '\0');
    bytes.insert(bytes.end(), padded.begin(), padded.end());
    PutI32(bytes, size.value_or(static_cast<int64_t>(data.size())));
    if (fFlag == 0) PutI32(bytes, 0);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
  }
  WangBuilder& MarkBlock(const std::string& name, const AnnotBytes& data) { return Block(6, name, data); }
  WangBuilder& Default(const std::string& name, const AnnotBytes& data) { return Block(2, name, data); }
  // A record of a type that carries nothing: just its head.
  WangBuilder& Record(int32_t type, int32_t size) {
    PutI32(bytes, type);
    PutI32(bytes, size);
    return *this;
  }

  // Block data.
  static AnnotBytes Str(const std::string& s) {
    AnnotBytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
  }
  static AnnotBytes Points(const std::vector<TQVAnnotPoint>& pts, std::optional<int64_t> nPoints = {}) {
    AnnotBytes b;
    PutI32(b, static_cast<int64_t>(pts.size()));
    PutI32(b, nPoints.value_or(static_cast<int64_t>(pts.size())));
    for (const TQVAnnotPoint& p : pts) {
      PutI32(b, p.x);
      PutI32(b, p.y);
    }
    return b;
  }
  static AnnotBytes Text(int32_t scale, const std::string& text, bool nul = true) {
    AnnotBytes b;
    for (int64_t v : {int64_t{0}, int64_t{0}, int64_t{scale}, static_cast<int64_t>(text.size())}) PutI32(b, v);
    b.insert(b.end(), text.begin(), text.end());
    if (nul) b.push_back(0);
    return b;
  }
  static AnnotBytes Rotation() {
    AnnotBytes b;
    for (int v : {1, 1000, 200, 200, 200, 200}) PutI32(b, v);
    b.resize(56, 0);
    return b;
  }

 private:
  int32_t fFlag;
};

// A packed DIB: the 40-byte header with the given fields, then `table` and `rows` as they
// are (the caller lays the rows out).
struct DIBSpec {
  int32_t width = 1, height = 1;
  int32_t bits = 24;
  uint32_t compression = 0, colours = 0;
  AnnotBytes table = {}, rows = {};
};
inline AnnotBytes MakeDIB(const DIBSpec& d) {
  AnnotBytes b;
  PutI32(b, 40);
  PutI32(b, d.width);
  PutI32(b, d.height);
  b.insert(b.end(), {1, 0, static_cast<uint8_t>(d.bits), static_cast<uint8_t>(d.bits >> 8)});
  for (int64_t v : {int64_t{d.compression}, int64_t{0}, int64_t{2835}, int64_t{2835}, int64_t{d.colours}, int64_t{0}})
    PutI32(b, v);
  return Cat(Cat(b, d.table), d.rows);
}

// One record of a block written with flag 1.
struct WangRecord {
  int32_t type = 0;
  std::string name;  // named blocks only
  AnnotBytes data;   // a named block's data, or a type-5 record's 164 bytes
};
// The records of a written block; stops at anything it cannot follow.
inline std::vector<WangRecord> WangRecords(const AnnotBytes& b) {
  std::vector<WangRecord> out;
  size_t pos = 8;
  while (pos + 8 <= b.size()) {
    WangRecord r;
    r.type = GetI32(b, pos);
    pos += 8;
    if (r.type == 5) {
      if (pos + 164 > b.size()) break;
      r.data.assign(b.begin() + static_cast<std::ptrdiff_t>(pos), b.begin() + static_cast<std::ptrdiff_t>(pos + 164));
      pos += 164;
    } else if (r.type == 2 || r.type == 6) {
      if (pos + 12 > b.size()) break;
      r.name = std::string(reinterpret_cast<const char*>(&b[pos]), strnlen(reinterpret_cast<const char*>(&b[pos]), 8));
      const int32_t size = GetI32(b, pos + 8);
      pos += 12;
      if (size < 0 || pos + static_cast<size_t>(size) > b.size()) break;
      r.data.assign(b.begin() + static_cast<std::ptrdiff_t>(pos), b.begin() + static_cast<std::ptrdiff_t>(pos) + size);
      pos += static_cast<size_t>(size);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Loads a block into a fresh object.
inline std::unique_ptr<TQVImagingAnnot> LoadAnnot(const AnnotBytes& b, TQVFailure* warnings = nullptr) {
  auto a = std::make_unique<TQVImagingAnnot>();
  LoadFromStandardBuffer(*a, b.data(), static_cast<int64_t>(b.size()), warnings);
  return a;
}
// save(load(b))
inline AnnotBytes Resave(const AnnotBytes& b) { return SaveToStandardBuffer(*LoadAnnot(b)); }

}  // namespace quarvel::test
