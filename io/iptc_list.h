// The IPTC-IIM records of an image (record number, dataset number, data), shared by the
// JPEG, TIFF and PSD codecs. Data blocks are immutable and shared between copies.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "io/shared_bytes.h"
#include "platform/export.h"

namespace quarvel {

class QUARVEL_EXPORT TQVIPTCInfoList {
 public:
  int32_t Count() const { return static_cast<int32_t>(fItems.size()); }
  // Indexed access raises EQVException for an index out of range, except for the data
  // accessors, which answer empty.
  int32_t RecordNumber(int32_t index) const;
  void SetRecordNumber(int32_t index, int32_t value);
  int32_t DataSet(int32_t index) const;
  void SetDataSet(int32_t index, int32_t value);
  // The data as 8-bit text.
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

  // Set by every change made through the list's operations.
  bool UserChanged() const { return fUserChanged; }
  void SetUserChanged(bool v) { fUserChanged = v; }

 private:
  struct TItem {
    int32_t RecordNumber;
    int32_t DataSet;
    TQVSharedBytes Data;
  };
  TItem& Item(int32_t index);
  const TItem& Item(int32_t index) const;
  std::vector<TItem> fItems;
  bool fUserChanged = false;
};

}  // namespace quarvel
