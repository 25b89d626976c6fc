#include "io/iptc_list.h"

#include "platform/errors.h"

namespace quarvel {

namespace {
[[noreturn]] void ListIndexError(int32_t index) {
  throw EQVException("List index out of bounds (" + std::to_string(index) + ")");
}
TQVSharedBytes ShareText(const std::string& s) {
  return QVShareBytes(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int64_t>(s.size()));
}
}  // namespace

TQVIPTCInfoList::TItem& TQVIPTCInfoList::Item(int32_t index) {
  if (index < 0 || index >= Count()) ListIndexError(index);
  return fItems[static_cast<size_t>(index)];
}
const TQVIPTCInfoList::TItem& TQVIPTCInfoList::Item(int32_t index) const {
  if (index < 0 || index >= Count()) ListIndexError(index);
  return fItems[static_cast<size_t>(index)];
}

int32_t TQVIPTCInfoList::RecordNumber(int32_t index) const { return Item(index).RecordNumber; }
void TQVIPTCInfoList::SetRecordNumber(int32_t index, int32_t value) {
  Item(index).RecordNumber = value;
  fUserChanged = true;
}
int32_t TQVIPTCInfoList::DataSet(int32_t index) const { return Item(index).DataSet; }
void TQVIPTCInfoList::SetDataSet(int32_t index, int32_t value) {
  Item(index).DataSet = value;
  fUserChanged = true;
}

std::string TQVIPTCInfoList::Strings(int32_t index) const {
  if (index < 0 || index >= Count()) return {};
  const TQVBytes& d = QVBytesOf(fItems[static_cast<size_t>(index)].Data);
  return std::string(d.begin(), d.end());
}
void TQVIPTCInfoList::SetStrings(int32_t index, const std::string& value) {
  Item(index).Data = ShareText(value);
  fUserChanged = true;
}
const uint8_t* TQVIPTCInfoList::ItemData(int32_t index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return QVBytesOf(fItems[static_cast<size_t>(index)].Data).data();
}
int32_t TQVIPTCInfoList::ItemLength(int32_t index) const {
  if (index < 0 || index >= Count()) return 0;
  return static_cast<int32_t>(QVBytesOf(fItems[static_cast<size_t>(index)].Data).size());
}

int32_t TQVIPTCInfoList::AddStringItem(int32_t record, int32_t dataSet, const std::string& value) {
  fItems.push_back({record, dataSet, ShareText(value)});
  fUserChanged = true;
  return Count() - 1;
}
int32_t TQVIPTCInfoList::AddBufferItem(int32_t record, int32_t dataSet, int32_t length, const uint8_t* buffer) {
  fItems.push_back({record, dataSet, QVShareBytes(buffer, length)});
  fUserChanged = true;
  return Count() - 1;
}
void TQVIPTCInfoList::InsertStringItem(int32_t index, int32_t record, int32_t dataSet, const std::string& value) {
  if (index < 0 || index > Count()) ListIndexError(index);
  fItems.insert(fItems.begin() + index, TItem{record, dataSet, ShareText(value)});
  fUserChanged = true;
}
int32_t TQVIPTCInfoList::IndexOf(int32_t record, int32_t dataSet) const {
  for (size_t i = 0; i < fItems.size(); ++i)
    if (fItems[i].RecordNumber == record && fItems[i].DataSet == dataSet) return static_cast<int32_t>(i);
  return -1;
}
void TQVIPTCInfoList::DeleteItem(int32_t index) {
  Item(index);
  fItems.erase(fItems.begin() + index);
  fUserChanged = true;
}
void TQVIPTCInfoList::Clear() {
  if (!fItems.empty()) fUserChanged = true;
  fItems.clear();
}
void TQVIPTCInfoList::Assign(const TQVIPTCInfoList* source) {
  if (!source || source == this) return;
  fItems = source->fItems;
  fUserChanged = source->fUserChanged;
}

}  // namespace quarvel
