// The JPEG marker segments of an image in file order: the JPEG reader fills the list and
// the writer emits it. Payloads are immutable and shared between copies of a list.
#pragma once
#include <cstdint>
#include <vector>

#include "io/shared_bytes.h"
#include "platform/export.h"

namespace quarvel {

class TQVStream;

// An APP1 payload holding an EXIF block starts with "Exif" and its terminating zero byte;
// all five bytes must be there before any of them is compared.
inline bool CheckEXIFFromStandardBuffer(const uint8_t* data, int64_t length) {
  return data && length >= 5 && data[0] == 'E' && data[1] == 'x' && data[2] == 'i' && data[3] == 'f' &&
         data[4] == 0;
}

constexpr uint8_t QV_MARKER_APP1 = 0xE1;
constexpr uint8_t QV_MARKER_APP2 = 0xE2;
constexpr uint8_t QV_MARKER_APP13 = 0xED;
// The most payload bytes one segment can carry (its 16-bit length counts itself).
constexpr int64_t kQVMaxMarkerPayload = 65533;

// An APP2 payload that is one chunk of an ICC profile: "ICC_PROFILE", a zero byte, the
// chunk's 1-based sequence number and the chunk count, then the profile bytes.
constexpr int64_t kQVICCChunkHeader = 14;
QUARVEL_EXPORT bool QVIsICCChunk(const uint8_t* data, int64_t length);

class QUARVEL_EXPORT TQVMarkerList {
 public:
  int32_t Count() const { return static_cast<int32_t>(fItems.size()); }
  // Indexed access raises EQVException for an index out of range.
  uint8_t MarkerType(int32_t index) const;
  const uint8_t* MarkerData(int32_t index) const;
  // The payload length cut to 16 bits, as the segment format stores it; MarkerSize is the
  // whole length, which is what copies and writes go by.
  uint16_t MarkerLength(int32_t index) const;
  int64_t MarkerSize(int32_t index) const;
  const TQVSharedBytes& MarkerPayload(int32_t index) const;

  int32_t IndexOf(uint8_t type) const;
  // Each copies all `length` bytes; a payload too long for one segment is refused by the
  // writer, never cut here.
  int32_t AddMarker(uint8_t type, const uint8_t* data, int64_t length);
  void InsertMarker(int32_t index, const uint8_t* data, uint8_t type, int64_t length);
  void SetMarker(int32_t index, uint8_t type, const uint8_t* data, int64_t length);
  void SetMarker(int32_t index, uint8_t type, TQVBytes data);
  int32_t AddMarker(uint8_t type, TQVBytes data);
  void DeleteMarker(int32_t index);
  void DeleteMarkerInstances(uint8_t type);
  void Clear() { fItems.clear(); }
  // A null source changes nothing; otherwise the list becomes a copy sharing the payloads.
  void Assign(const TQVMarkerList* source);

  // Byte 0, a 32-bit count, then per segment the code, a 32-bit length and the payload
  // (little-endian). Loading clears first; counts and lengths are checked against the bytes
  // the stream has left, and a list that does not fit raises EQVException.
  void SaveToStream(TQVStream& stream) const;
  void LoadFromStream(TQVStream& stream);

  // The order the JPEG writer emits: by code (ICC chunks by sequence), segments of equal rank
  // in their list order, then the last EXIF segment first among the APP1 segments.
  void Sort();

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
