// The DICOM data elements read with an image (group, element, value representation and
// the raw value), kept, reset and copied with the parameter record.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "io/shared_bytes.h"
#include "platform/export.h"

namespace quarvel {

class QUARVEL_EXPORT TQVDICOMTags {
 public:
  struct TTag {
    uint16_t Group = 0;
    uint16_t Element = 0;
    std::string VR;  // two letters
    TQVSharedBytes Data;
  };

  int32_t Count() const { return static_cast<int32_t>(fTags.size()); }
  const TTag* Tag(int32_t index) const {
    return index >= 0 && index < Count() ? &fTags[static_cast<size_t>(index)] : nullptr;
  }
  const TTag* Find(uint16_t group, uint16_t element) const {
    for (const TTag& t : fTags)
      if (t.Group == group && t.Element == element) return &t;
    return nullptr;
  }
  void Add(TTag tag) { fTags.push_back(std::move(tag)); }
  void Clear() { fTags.clear(); }
  void Assign(const TQVDICOMTags& source) { fTags = source.fTags; }

 private:
  std::vector<TTag> fTags;
};

}  // namespace quarvel
