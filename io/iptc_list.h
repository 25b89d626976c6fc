// The IPTC-IIM records of an image (record number, dataset number, data), shared by the
// JPEG, TIFF and PSD codecs, and their standard buffer: the IIM datasets, alone (as TIFF
// stores them) or wrapped as the IPTC resource of a Photoshop block (as APP13 stores them).
// Data blocks are immutable and shared between copies.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "io/shared_bytes.h"
#include "platform/export.h"

namespace quarvel {

class TQVStream;

class QUARVEL_EXPORT TQVIPTCInfoList {
 public:
  int32_t Count() const { return static_cast<int32_t>(fItems.size()); }
  // Indexed access raises EQVException for an index out of range, except for the data
  // accessors, which answer empty.
  int32_t RecordNumber(int32_t index) const;
  void SetRecordNumber(int32_t index, int32_t value);
  int32_t DataSet(int32_t index) const;
  void SetDataSet(int32_t index, int32_t value);
  // The data as UTF-8 text. The bytes are Latin-1 unless the list holds the coded character
  // set 1:90 = ESC % G, which marks them as UTF-8; text set through the string operations is
  // stored the same way (characters Latin-1 lacks become '?').
  std::string Strings(int32_t index) const;
  void SetStrings(int32_t index, const std::string& value);
  const uint8_t* ItemData(int32_t index) const;
  int32_t ItemLength(int32_t index) const;

  int32_t AddStringItem(int32_t record, int32_t dataSet, const std::string& value);
  int32_t AddBufferItem(int32_t record, int32_t dataSet, int32_t length, const uint8_t* buffer);
  void InsertStringItem(int32_t index, int32_t record, int32_t dataSet, const std::string& value);
  int32_t IndexOf(int32_t record, int32_t dataSet) const;
  void DeleteItem(int32_t index);
  void Clear();
  // A null source changes nothing; otherwise a copy of every item and of the changed flag.
  void Assign(const TQVIPTCInfoList* source);

  // The IIM datasets (items of length 0 and the record version 2:0 left out), led by the
  // record version without the header, or as a Photoshop block with the header. An empty
  // list gives an empty buffer.
  void SaveToStandardBuffer(TQVBytes& buffer, bool writeHeader) const;
  // The IPTC resource alone ("8BIM" 04 04 ...), or empty for an empty list.
  TQVBytes IPTCResource() const;
  // Replaces the list by the datasets found (in a Photoshop block: in its IPTC resource
  // only); stops at the first malformed one, keeping those before it. True when at least
  // one was read; the list then counts as unchanged.
  bool LoadFromStandardBuffer(const uint8_t* buffer, int64_t length);
  // A 32-bit 0, a 32-bit count, then per item record, dataset and length (32-bit
  // little-endian each) and the data. Loading clears first and counts as a change; a list
  // that does not fit in the stream raises EQVException.
  void SaveToStream(TQVStream& stream) const;
  void LoadFromStream(TQVStream& stream);

  // Set by every change made through the list's operations.
  bool UserChanged() const { return fUserChanged; }
  void SetUserChanged(bool v) { fUserChanged = v; }

 private:
  struct TItem {
    int32_t RecordNumber;
    int32_t DataSet;
    TQVSharedBytes Data;
  };
  bool DataIsUTF8() const;
  TQVSharedBytes ShareText(const std::string& text) const;
  TItem& Item(int32_t index);
  const TItem& Item(int32_t index) const;
  std::vector<TItem> fItems;
  bool fUserChanged = false;
};

}  // namespace quarvel
