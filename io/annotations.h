// The annotation objects a parameter record carries: the marks of the TIFF imaging
// annotation tag and the engine's own annotation block. This is the data model that copying
// and resetting a record needs; the tag's block format (parsing and writing the marks) lives
// with the TIFF codec, which also decodes and encodes the marks' images.
#pragma once
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/shared_bytes.h"
#include "platform/export.h"

namespace quarvel {

class TIOParams;
class TQVBitmap;
class TQVStream;

struct TQVAnnotPoint {
  int32_t x = 0, y = 0;
  friend bool operator==(const TQVAnnotPoint&, const TQVAnnotPoint&) = default;
};

// The 8-bit logical-font record inside a mark's attributes (60 bytes as stored).
struct TQVAnnotLogFont {
  int32_t lfHeight, lfWidth, lfEscapement, lfOrientation, lfWeight;
  uint8_t lfItalic, lfUnderline, lfStrikeOut, lfCharSet, lfOutPrecision, lfClipPrecision, lfQuality,
      lfPitchAndFamily;
  char lfFaceName[32];
  friend bool operator==(const TQVAnnotLogFont&, const TQVAnnotLogFont&) = default;
};

// A mark's attribute record: 164 little-endian bytes, filled and stored by byte copies only
// (never by pointing the struct at a buffer), so the layout below is the stored one.
struct OIAN_MARK_ATTRIBUTES {
  static constexpr size_t kSize = 164;
  uint32_t uType;
  int32_t lrBounds[4];  // left, top, right, bottom
  uint8_t rgbColor1[4];  // blue, green, red, reserved
  uint8_t rgbColor2[4];
  int32_t bHighlighting;
  int32_t bTransparent;
  uint32_t uLineSize;
  uint32_t uReserved1;
  uint32_t uReserved2;
  TQVAnnotLogFont lfFont;
  int32_t bReserved3;
  uint32_t Time;
  int32_t bVisible;
  uint32_t dwReserved4;
  int32_t lReserved[10];

  static OIAN_MARK_ATTRIBUTES FromBytes(const uint8_t* bytes) {
    OIAN_MARK_ATTRIBUTES a;
    std::memcpy(&a, bytes, kSize);
    return a;
  }
  void ToBytes(uint8_t* bytes) const { std::memcpy(bytes, this, kSize); }
  friend bool operator==(const OIAN_MARK_ATTRIBUTES&, const OIAN_MARK_ATTRIBUTES&) = default;
};
static_assert(sizeof(TQVAnnotLogFont) == 60);
static_assert(sizeof(OIAN_MARK_ATTRIBUTES) == OIAN_MARK_ATTRIBUTES::kSize);
static_assert(offsetof(OIAN_MARK_ATTRIBUTES, lfFont) == 48 && offsetof(OIAN_MARK_ATTRIBUTES, Time) == 112 &&
              offsetof(OIAN_MARK_ATTRIBUTES, lReserved) == 124);
static_assert(std::endian::native == std::endian::little, "mark attributes are copied as little-endian bytes");

// Mark types by the data the annotation block attaches to them.
constexpr uint32_t qvAnnotImageEmbedded = 1, qvAnnotImageReference = 2, qvAnnotStraightLine = 3,
                   qvAnnotFreehandLine = 4, qvAnnotAttachANote = 10, qvAnnotFormImage = 12;

// One mark: its attribute record kept as read, and by its type its points, text or image.
class QUARVEL_EXPORT TQVImagingObject {
 public:
  TQVImagingObject();
  // Deep: the copy owns its own image.
  TQVImagingObject(const TQVImagingObject& source);
  TQVImagingObject& operator=(const TQVImagingObject&) = delete;
  ~TQVImagingObject();

  OIAN_MARK_ATTRIBUTES attrib{};
  std::vector<TQVAnnotPoint> points;
  std::optional<std::string> text;  // none: the mark carries no text block
  std::unique_ptr<TQVBitmap> image;

  int32_t pointsLen() const { return static_cast<int32_t>(points.size()); }
};

class QUARVEL_EXPORT TQVImagingAnnot {
 public:
  explicit TQVImagingAnnot(TIOParams* parent = nullptr) : fParent(parent) {}
  TIOParams* Parent() const { return fParent; }
  bool UserChanged() const { return fUserChanged; }
  void SetUserChanged(bool v) { fUserChanged = v; }

  int32_t GetObjectsCount() const { return static_cast<int32_t>(fObjects.size()); }
  TQVImagingObject* GetObject(int32_t index) const {
    return index >= 0 && index < GetObjectsCount() ? fObjects[static_cast<size_t>(index)].get() : nullptr;
  }
  TQVImagingObject& AddObject() { return *fObjects.emplace_back(std::make_unique<TQVImagingObject>()); }
  void Clear() { fObjects.clear(); }
  // Clears, then appends a deep copy of every source object; the parent stays.
  void Assign(const TQVImagingAnnot* source) {
    if (source == this) return;
    Clear();
    if (!source) return;
    fUserChanged = source->fUserChanged;
    for (const auto& o : source->fObjects) fObjects.push_back(std::make_unique<TQVImagingObject>(*o));
  }
  // The marks travel only inside their TIFF tag; the record's own binary persistence keeps none.
  void LoadFromStream(TQVStream&) {}
  void SaveToStream(TQVStream&) const {}

 private:
  TIOParams* fParent;
  bool fUserChanged = false;
  std::vector<std::unique_ptr<TQVImagingObject>> fObjects;
};

// The engine's own annotations: the bytes that follow the "QUARVELANNOT" signature.
class QUARVEL_EXPORT TQVQuarvelAnnot {
 public:
  static constexpr char kSignature[] = "QUARVELANNOT";
  static constexpr int64_t kSignatureLength = 12;

  static bool BufferContainsQuarvelAnnot(const uint8_t* data, int64_t length) {
    if (!data || length < kSignatureLength) return false;
    for (int64_t i = 0; i < kSignatureLength; ++i)
      if (data[i] != static_cast<uint8_t>(kSignature[i])) return false;
    return true;
  }
  // Empties the object, then keeps what follows the signature when the buffer has one.
  void LoadFromBuffer(const uint8_t* data, int64_t length) {
    Clear();
    if (BufferContainsQuarvelAnnot(data, length))
      fData = QVShareBytes(data + kSignatureLength, length - kSignatureLength);
  }
  bool IsEmpty() const { return QVBytesOf(fData).empty(); }
  const TQVBytes& Data() const { return QVBytesOf(fData); }
  void Clear() { fData.reset(); }
  void Assign(const TQVQuarvelAnnot& source) { fData = source.fData; }

 private:
  TQVSharedBytes fData;
};

}  // namespace quarvel
