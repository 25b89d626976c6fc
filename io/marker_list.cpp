/*
 * Keeps the JPEG marker segments as a vector of code-and-payload items whose payloads are shared
 * immutable blocks, so copying a list or an item copies references, not bytes. Every indexed
 * accessor and mutator goes through Item, which raises EQVException for a bad index before
 * anything is touched; the setters and DeleteMarker call it only for that check. SaveToStream and
 * LoadFromStream write and read the same little-endian layout. Sort and the EXIF helper reorder or
 * trim the finished list for the writer.
 */
#include "io/marker_list.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "io/list_stream.h"
#include "platform/errors.h"

namespace quarvel {

namespace {
// Every index check uses this, so all of them raise the same EQVException text carrying the bad
// index.
[[noreturn]] void ListIndexError(int32_t index) {
  throw EQVException("List index out of bounds (" + std::to_string(index) + ")");
}
constexpr char kICCSignature[] = "ICC_PROFILE";  // with its zero byte: 12 bytes
}  // namespace

bool QVIsICCChunk(const uint8_t* data, int64_t length) {
  // The length test guarantees all 14 header bytes, so the 12-byte compare (signature plus its
  // zero) and Sort's later read of the sequence byte at offset 12 stay inside the payload.
  return data && length >= kQVICCChunkHeader && std::memcmp(data, kICCSignature, 12) == 0;
}

const TQVMarkerList::TItem& TQVMarkerList::Item(int32_t index) const {
  if (index < 0 || index >= Count()) ListIndexError(index);
  return fItems[static_cast<size_t>(index)];
}

uint8_t TQVMarkerList::MarkerType(int32_t index) const { return Item(index).Type; }

const uint8_t* TQVMarkerList::MarkerData(int32_t index) const { return QVBytesOf(Item(index).Data).data(); }

// Truncates: a 70000-byte payload reports 4464 here while MarkerSize reports 70000.
uint16_t TQVMarkerList::MarkerLength(int32_t index) const { return static_cast<uint16_t>(MarkerSize(index)); }

int64_t TQVMarkerList::MarkerSize(int32_t index) const {
  return static_cast<int64_t>(QVBytesOf(Item(index).Data).size());
}

const TQVSharedBytes& TQVMarkerList::MarkerPayload(int32_t index) const { return Item(index).Data; }

int32_t TQVMarkerList::IndexOf(uint8_t type) const {
  for (size_t i = 0; i < fItems.size(); ++i)
    if (fItems[i].Type == type) return static_cast<int32_t>(i);
  return -1;
}

// The returned index is that of the new last item.
int32_t TQVMarkerList::AddMarker(uint8_t type, const uint8_t* data, int64_t length) {
  fItems.push_back({type, QVShareBytes(data, length)});
  return Count() - 1;
}

int32_t TQVMarkerList::AddMarker(uint8_t type, TQVBytes data) {
  fItems.push_back({type, QVShareBytes(std::move(data))});
  return Count() - 1;
}

void TQVMarkerList::InsertMarker(int32_t index, const uint8_t* data, uint8_t type, int64_t length) {
  // Count itself is accepted and appends at the end; anything past it raises.
  if (index < 0 || index > Count()) ListIndexError(index);
  fItems.insert(fItems.begin() + index, TItem{type, QVShareBytes(data, length)});
}

void TQVMarkerList::SetMarker(int32_t index, uint8_t type, const uint8_t* data, int64_t length) {
  // Called only for its range check; the result is ignored.
  Item(index);
  fItems[static_cast<size_t>(index)] = {type, QVShareBytes(data, length)};
}

void TQVMarkerList::SetMarker(int32_t index, uint8_t type, TQVBytes data) {
  Item(index);
  fItems[static_cast<size_t>(index)] = {type, QVShareBytes(std::move(data))};
}

void TQVMarkerList::DeleteMarker(int32_t index) {
  // The range check comes first, so erase never receives an iterator past the end.
  Item(index);
  fItems.erase(fItems.begin() + index);
}

void TQVMarkerList::DeleteMarkerInstances(uint8_t type) {
  // Removes every segment with that code and keeps the others in order; no match leaves the list
  // unchanged.
  std::erase_if(fItems, [type](const TItem& item) { return item.Type == type; });
}

void TQVMarkerList::Assign(const TQVMarkerList* source) {
  // Self-assignment returns early; otherwise the vector copy shares every payload with the source.
  if (!source || source == this) return;
  fItems = source->fItems;
}

void TQVMarkerList::SaveToStream(TQVStream& stream) const {
  const uint8_t zero = 0;
  // A leading zero byte, matched by the byte LoadFromStream reads and ignores.
  stream.WriteBuffer(&zero, 1);
  list_stream::WriteLE32(stream, static_cast<uint32_t>(fItems.size()));
  for (const TItem& item : fItems) {
    const TQVBytes& data = QVBytesOf(item.Data);
    stream.WriteBuffer(&item.Type, 1);
    list_stream::WriteLE32(stream, static_cast<uint32_t>(data.size()));
    if (!data.empty()) stream.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  }
}

void TQVMarkerList::LoadFromStream(TQVStream& stream) {
  // The list is emptied first, so any exception below leaves it empty rather than partly loaded.
  Clear();
  uint8_t zero = 0;
  stream.ReadBuffer(&zero, 1);
  const uint32_t count = list_stream::ReadLE32(stream);
  // Each segment takes at least its code and its length.
  list_stream::CheckCount(stream, count, 5, "marker list");
  // Items gather in a local vector and replace fItems only after every segment has been read.
  std::vector<TItem> items;
  items.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t type = 0;
    stream.ReadBuffer(&type, 1);
    const uint32_t length = list_stream::ReadLE32(stream);
    // ReadBlock checks each length against the bytes left before allocating.
    items.push_back({type, QVShareBytes(list_stream::ReadBlock(stream, length, "marker list"))});
  }
  fItems = std::move(items);
}

void TQVMarkerList::Sort() {
  // Stable, so comments, several APP1s and an image-resource block split over several APP13s
  // keep their order; ICC chunks go by sequence after any other APP2.
  auto rank = [](const TItem& item) {
    const TQVBytes& d = QVBytesOf(item.Data);
    const int32_t seq = item.Type == QV_MARKER_APP2 && QVIsICCChunk(d.data(), static_cast<int64_t>(d.size()))
                            ? d[12]
                            : 0;
    // The code goes in the high byte and the ICC sequence in the low byte: an ICC chunk numbered 2
    // ranks 0xE202, after a plain APP2 at 0xE200 and after chunk 1 at 0xE201.
    return (int32_t{item.Type} << 8) | seq;
  };
  std::stable_sort(fItems.begin(), fItems.end(), [&](const TItem& a, const TItem& b) { return rank(a) < rank(b); });
  // Every later EXIF segment is swapped to the place of the first APP1: the last one ends first.
  size_t first = fItems.size();
  for (size_t i = 0; i < fItems.size(); ++i)
    if (fItems[i].Type == QV_MARKER_APP1) {
      first = i;
      break;
    }
  // Each EXIF APP1 after the first APP1 is swapped into that slot: with EXIF segments a, b, c
  // there, j=1 gives b, a, c and j=2 gives c, a, b.
  for (size_t j = first + 1; j < fItems.size(); ++j) {
    const TQVBytes& d = QVBytesOf(fItems[j].Data);
    if (fItems[j].Type == QV_MARKER_APP1 && CheckEXIFFromStandardBuffer(d.data(), static_cast<int64_t>(d.size())))
      std::swap(fItems[first], fItems[j]);
  }
}

bool TQVMarkerList::DeleteFirstEXIFMarker() {
  // Scans in list order, so when there are several EXIF segments only the earliest is removed.
  for (size_t i = 0; i < fItems.size(); ++i) {
    const TQVBytes& payload = QVBytesOf(fItems[i].Data);
    if (fItems[i].Type == QV_MARKER_APP1 &&
        CheckEXIFFromStandardBuffer(payload.data(), static_cast<int64_t>(payload.size()))) {
      fItems.erase(fItems.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  }
  return false;
}

}  // namespace quarvel
