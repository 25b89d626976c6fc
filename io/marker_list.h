// The JPEG marker segments of an image in file order: the JPEG reader fills the list and
// the writer emits it. Payloads are immutable and shared between copies of a list.
#pragma once
#include <cstdint>
#include <vector>

#include "io/shared_bytes.h"
#include "platform/export.h"

namespace quarvel {

// An APP1 payload holding an EXIF block starts with "Exif" and its terminating zero byte;
// all five bytes must be there before any of them is compared.
inline bool CheckEXIFFromStandardBuffer(const uint8_t* data, int64_t length) {
  return data && length >= 5 && data[0] == 'E' && data[1] == 'x' && data[2] == 'i' && data[3] == 'f' &&
         data[4] == 0;
}

constexpr uint8_t QV_MARKER_APP1 = 0xE1;

class QUARVEL_EXPORT TQVMarkerList {
 public:
  int32_t Count() const { return static_cast<int32_t>(fItems.size()); }
  // Indexed access raises EQVException for an index out of range.
  uint8_t MarkerType(int32_t index) const;
  const uint8_t* MarkerData(int32_t index) const;
  // Payload lengths are 16-bit in the segment format.
  uint16_t MarkerLength(int32_t index) const;
  const TQVSharedBytes& MarkerPayload(int32_t index) const;

  int32_t IndexOf(uint8_t type) const;
  int32_t AddMarker(uint8_t type, const uint8_t* data, uint16_t length);
  void InsertMarker(int32_t index, const uint8_t* data, uint8_t type, uint16_t length);
  void SetMarker(int32_t index, uint8_t type, const uint8_t* data, uint16_t length);
  void DeleteMarker(int32_t index);
  void DeleteMarkerInstances(uint8_t type);
  void Clear() { fItems.clear(); }
  // A null source changes nothing; otherwise the list becomes a copy sharing the payloads.
  void Assign(const TQVMarkerList* source);

  // Removes the first APP1 segment that holds an EXIF block; true when one was removed.
  bool DeleteFirstEXIFMarker();

 private:
  struct TItem {
    uint8_t Type;
    TQVSharedBytes Data;
  };
  const TItem& Item(int32_t index) const;
  std::vector<TItem> fItems;
};

}  // namespace quarvel
