#include "io/marker_list.h"

#include <string>

#include "platform/errors.h"

namespace quarvel {

namespace {
[[noreturn]] void ListIndexError(int32_t index) {
  throw EQVException("List index out of bounds (" + std::to_string(index) + ")");
}
}  // namespace

const TQVMarkerList::TItem& TQVMarkerList::Item(int32_t index) const {
  if (index < 0 || index >= Count()) ListIndexError(index);
  return fItems[static_cast<size_t>(index)];
}

uint8_t TQVMarkerList::MarkerType(int32_t index) const { return Item(index).Type; }

const uint8_t* TQVMarkerList::MarkerData(int32_t index) const { return QVBytesOf(Item(index).Data).data(); }

uint16_t TQVMarkerList::MarkerLength(int32_t index) const {
  return static_cast<uint16_t>(QVBytesOf(Item(index).Data).size());
}

const TQVSharedBytes& TQVMarkerList::MarkerPayload(int32_t index) const { return Item(index).Data; }

int32_t TQVMarkerList::IndexOf(uint8_t type) const {
  for (size_t i = 0; i < fItems.size(); ++i)
    if (fItems[i].Type == type) return static_cast<int32_t>(i);
  return -1;
}

int32_t TQVMarkerList::AddMarker(uint8_t type, const uint8_t* data, uint16_t length) {
  fItems.push_back({type, QVShareBytes(data, length)});
  return Count() - 1;
}

void TQVMarkerList::InsertMarker(int32_t index, const uint8_t* data, uint8_t type, uint16_t length) {
  if (index < 0 || index > Count()) ListIndexError(index);
  fItems.insert(fItems.begin() + index, TItem{type, QVShareBytes(data, length)});
}

void TQVMarkerList::SetMarker(int32_t index, uint8_t type, const uint8_t* data, uint16_t length) {
  Item(index);
  fItems[static_cast<size_t>(index)] = {type, QVShareBytes(data, length)};
}

void TQVMarkerList::DeleteMarker(int32_t index) {
  Item(index);
  fItems.erase(fItems.begin() + index);
}

void TQVMarkerList::DeleteMarkerInstances(uint8_t type) {
  std::erase_if(fItems, [type](const TItem& item) { return item.Type == type; });
}

void TQVMarkerList::Assign(const TQVMarkerList* source) {
  if (!source || source == this) return;
  fItems = source->fItems;
}

bool TQVMarkerList::DeleteFirstEXIFMarker() {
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
