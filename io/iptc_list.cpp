/*
 * Keeps an ordered list of IPTC datasets, each a record number, a dataset number and shared bytes,
 * and moves it between three forms: the IIM byte stream (optionally wrapped as a Photoshop image
 * resource), a little-endian stream layout, and per-item text. Text is encoded according to the
 * first coded-character-set dataset (record 1, dataset 90): UTF-8 when it holds the UTF-8 escape,
 * Latin-1 otherwise, checked on every text read and write. Edits set fUserChanged;
 * LoadFromStandardBuffer clears it, LoadFromStream sets it and Assign copies it. Index-checked
 * access throws through ListIndexError, except Strings, ItemData and ItemLength, which give empty
 * results.
 */
#include "io/iptc_list.h"

#include <algorithm>

#include "io/image_resources.h"
#include "io/list_stream.h"
#include "platform/errors.h"
#include "platform/latin1.h"

namespace quarvel {

namespace {
[[noreturn]] void ListIndexError(int32_t index) {
  throw EQVException("List index out of bounds (" + std::to_string(index) + ")");
}
constexpr uint8_t kTag = 0x1C;
constexpr int32_t kCodedCharacterSetRecord = 1, kCodedCharacterSetDataSet = 90;
constexpr uint8_t kUTF8Escape[] = {0x1B, 0x25, 0x47};  // ESC % G
constexpr uint8_t kRecordVersion[] = {kTag, 0x02, 0x00, 0x00, 0x02, 0x00, 0x02};
// "Photoshop 3.0" and its zero byte, then "8BIM" 04 04, an empty name and the size.
constexpr int64_t kWrapperSize = kQVPhotoshopHeaderSize + 12;

// Most significant byte first, e.g. v 0x1234 with 2 bytes appends 12 34; higher bytes beyond the
// count are dropped.
void PutBE(TQVBytes& out, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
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

bool TQVIPTCInfoList::DataIsUTF8() const {
  // Only the first 1:90 dataset counts, and its data must be exactly the three escape bytes.
  const int32_t i = IndexOf(kCodedCharacterSetRecord, kCodedCharacterSetDataSet);
  if (i < 0) return false;
  const TQVBytes& d = QVBytesOf(fItems[static_cast<size_t>(i)].Data);
  return d.size() == sizeof kUTF8Escape && std::equal(d.begin(), d.end(), kUTF8Escape);
}

TQVSharedBytes TQVIPTCInfoList::ShareText(const std::string& text) const {
  std::string bytes = text;
  // Stored bytes follow the character set in force now, so changing the 1:90 dataset later leaves
  // items already stored as they are. '?' is passed as the replacement character for the Latin-1
  // conversion.
  if (!DataIsUTF8()) QVUTF8ToLatin1(text, bytes, '?');
  return QVShareBytes(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()));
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
  const char* text = reinterpret_cast<const char*>(d.data());
  // Latin-1 data is converted to UTF-8, while data under the UTF-8 escape is returned as stored.
  return DataIsUTF8() ? std::string(text, d.size()) : QVLatin1ToUTF8(text, d.size());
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
  // The new item is the last one, so its index is Count() - 1.
  return Count() - 1;
}
int32_t TQVIPTCInfoList::AddBufferItem(int32_t record, int32_t dataSet, int32_t length, const uint8_t* buffer) {
  fItems.push_back({record, dataSet, QVShareBytes(buffer, length)});
  fUserChanged = true;
  return Count() - 1;
}
void TQVIPTCInfoList::InsertStringItem(int32_t index, int32_t record, int32_t dataSet, const std::string& value) {
  // index may equal Count(), which appends.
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
  // Called only for its range check, so a bad index throws before erase runs.
  Item(index);
  fItems.erase(fItems.begin() + index);
  fUserChanged = true;
}
void TQVIPTCInfoList::Clear() {
  // Clearing an empty list does not count as a change.
  if (!fItems.empty()) fUserChanged = true;
  fItems.clear();
}
void TQVIPTCInfoList::Assign(const TQVIPTCInfoList* source) {
  // A null or self source is ignored, and the change flag is copied along with the items.
  if (!source || source == this) return;
  fItems = source->fItems;
  fUserChanged = source->fUserChanged;
}

void TQVIPTCInfoList::SaveToStandardBuffer(TQVBytes& buffer, bool writeHeader) const {
  buffer.clear();
  // An empty list writes nothing at all, not even the header.
  if (fItems.empty()) return;
  if (writeHeader) {
    const char header[] = "Photoshop 3.0\0" "8BIM\x04\x04\0\0";
    buffer.assign(header, header + kQVPhotoshopHeaderSize + 8);
    PutBE(buffer, 0, 4);  // the size, filled in below
  } else {
    buffer.assign(kRecordVersion, kRecordVersion + sizeof kRecordVersion);
  }
  uint64_t iim = 0;
  for (const TItem& item : fItems) {
    const TQVBytes& d = QVBytesOf(item.Data);
    // Empty datasets and the record-version dataset 2:0 are not written.
    if (d.empty() || (item.RecordNumber == 2 && item.DataSet == 0)) continue;
    buffer.push_back(kTag);
    buffer.push_back(static_cast<uint8_t>(item.RecordNumber));
    buffer.push_back(static_cast<uint8_t>(item.DataSet));
    // e.g. 40000 bytes of data take the extended form, 0x80 0x04 and a 4-byte length, a 9-byte
    // dataset header instead of 5.
    if (d.size() < 0x8000) {
      PutBE(buffer, static_cast<uint32_t>(d.size()), 2);
      iim += 5;
    } else {
      buffer.push_back(0x80);
      buffer.push_back(0x04);
      PutBE(buffer, static_cast<uint32_t>(d.size()), 4);
      iim += 9;
    }
    buffer.insert(buffer.end(), d.begin(), d.end());
    iim += d.size();
  }
  // The whole buffer is padded to an even size.
  if (buffer.size() & 1) buffer.push_back(0);
  if (writeHeader) {
    // The resource's size leaves the pad byte out.
    const uint32_t size = static_cast<uint32_t>(iim);
    // Patched big-endian into the four size bytes that end the wrapper.
    for (int i = 0; i < 4; ++i) buffer[kWrapperSize - 4 + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
  }
}

TQVBytes TQVIPTCInfoList::IPTCResource() const {
  TQVBytes block;
  SaveToStandardBuffer(block, true);
  if (block.empty()) return block;
  // Drops the Photoshop header, leaving the 8BIM resource with its size, data and pad.
  return TQVBytes(block.begin() + kQVPhotoshopHeaderSize, block.end());
}

bool TQVIPTCInfoList::LoadFromStandardBuffer(const uint8_t* buffer, int64_t length) {
  fItems.clear();
  fUserChanged = false;
  // The list is emptied and the change flag cleared even when the buffer is then rejected.
  if (!buffer || length <= 0) return false;
  int64_t pos = 0, end = length;
  if (QVHasPhotoshopHeader(buffer, length)) {
    // Only the IPTC resource's data: the bytes of other resources (and of its own size
    // field) may hold 0x1C as well.
    TQVImageResource r;
    if (!QVFindImageResource(buffer, length, kQVResourceIPTC, r)) return false;
    pos = r.DataStart;
    end = r.DataStart + r.DataSize;
  }
  while (pos < end && buffer[pos] != kTag) ++pos;
  // The last of a run of tag markers is the first dataset's.
  while (pos + 1 < end && buffer[pos + 1] == kTag) ++pos;
  // Parsing stops quietly at the first byte that is not a tag marker, or at a dataset that would
  // run past end, keeping what was read so far. e.g. 1C 02 05 00 03 followed by 3 bytes gives
  // record 2, dataset 5 with 3 bytes of data.
  while (pos < end) {
    if (buffer[pos] != kTag || end - pos < 5) break;
    const int32_t record = buffer[pos + 1], dataSet = buffer[pos + 2];
    int64_t size = 0, data = 0;
    if (buffer[pos + 3] & 0x80) {
      // The extended form with a 4-byte length is the only one in use; others are malformed.
      if (buffer[pos + 3] != 0x80 || buffer[pos + 4] != 0x04 || end - pos < 9) break;
      size = (int64_t{buffer[pos + 5]} << 24) | (int64_t{buffer[pos + 6]} << 16) | (int64_t{buffer[pos + 7]} << 8) |
             buffer[pos + 8];
      data = pos + 9;
    } else {
      // The top bit is 0 on this path, so short-form sizes run up to 0x7FFF.
      size = (int64_t{buffer[pos + 3]} << 8) | buffer[pos + 4];
      data = pos + 5;
    }
    // Comparing against end - data avoids overflowing data + size on a huge declared length.
    if (size > end - data) break;
    fItems.push_back({record, dataSet, QVShareBytes(buffer + data, size)});
    pos = data + size;
  }
  return !fItems.empty();
}

void TQVIPTCInfoList::SaveToStream(TQVStream& stream) const {
  // A leading zero word, then the count, then for each item its record, dataset and length as
  // little-endian words, followed by the bytes.
  list_stream::WriteLE32(stream, 0);
  list_stream::WriteLE32(stream, static_cast<uint32_t>(fItems.size()));
  for (const TItem& item : fItems) {
    const TQVBytes& d = QVBytesOf(item.Data);
    list_stream::WriteLE32(stream, static_cast<uint32_t>(item.RecordNumber));
    list_stream::WriteLE32(stream, static_cast<uint32_t>(item.DataSet));
    list_stream::WriteLE32(stream, static_cast<uint32_t>(d.size()));
    if (!d.empty()) stream.WriteBuffer(d.data(), static_cast<int64_t>(d.size()));
  }
}

void TQVIPTCInfoList::LoadFromStream(TQVStream& stream) {
  fItems.clear();
  // Loading from a stream counts as a user change, unlike loading from a buffer.
  fUserChanged = true;
  list_stream::ReadLE32(stream);
  const uint32_t count = list_stream::ReadLE32(stream);
  list_stream::CheckCount(stream, count, 12, "IPTC list");
  // Items go into a local vector first, so if a read throws, the list is left empty rather than
  // half filled.
  std::vector<TItem> items;
  items.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t record = static_cast<int32_t>(list_stream::ReadLE32(stream));
    const int32_t dataSet = static_cast<int32_t>(list_stream::ReadLE32(stream));
    const uint32_t length = list_stream::ReadLE32(stream);
    items.push_back({record, dataSet, QVShareBytes(list_stream::ReadBlock(stream, length, "IPTC list"))});
  }
  fItems = std::move(items);
}

}  // namespace quarvel
