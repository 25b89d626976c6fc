// The annotation objects a parameter record carries: the marks of the TIFF imaging
// annotation tag and the engine's own annotation block. This holds what copying and
// resetting a record needs; parsing and writing the marks come with the TIFF metadata.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/shared_bytes.h"
#include "platform/export.h"

namespace quarvel {

class TIOParams;

struct TQVAnnotPoint {
  int32_t x = 0, y = 0;
  friend bool operator==(const TQVAnnotPoint&, const TQVAnnotPoint&) = default;
};

// One mark: its 164-byte attribute record kept byte for byte, and its points or text.
class QUARVEL_EXPORT TQVImagingObject {
 public:
  std::array<uint8_t, 164> attrib{};
  std::vector<TQVAnnotPoint> points;
  std::string text;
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
