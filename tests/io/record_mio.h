// A stand-in for the multi-image controller as the grid sees it: real parameter records
// kept at the index of their images through the grid's change notifications.
#pragma once
#include <memory>
#include <vector>

#include "image/mview.h"
#include "io/io_params.h"

namespace quarvel::test {

// Real parameter records kept at the index of their images.
class RecordList : public TQVParamsList {
 public:
  // Creates one default record for each image the grid holds at construction, so record i starts
  // out matched to image i.
  explicit RecordList(int32_t count) {
    for (int32_t i = 0; i < count; ++i) fRecords.push_back(std::make_unique<TIOParams>());
  }
  int32_t Count() const override { return static_cast<int32_t>(fRecords.size()); }
  TIOParams* Params(int32_t idx) override {
    // Any index outside 0..Count()-1, negative ones included, yields nullptr rather than a record.
    return idx >= 0 && idx < Count() ? fRecords[static_cast<size_t>(idx)].get() : nullptr;
  }
  // Mirrors the grid's list edits so indices stay aligned. An insert adds a fresh default record
  // at op.Idx and shifts later ones up, and a delete closes the gap. op.Idx must lie in 0..Count()
  // for an insert and below Count() for a delete.
  void UpdateEx(const TQVListOperation& op) override {
    switch (op.Operation) {
      case QVM_OP_INSERT: fRecords.insert(fRecords.begin() + op.Idx, std::make_unique<TIOParams>()); break;
      case QVM_OP_DELETE: fRecords.erase(fRecords.begin() + op.Idx); break;
      case QVM_OP_CLEAR: fRecords.clear(); break;
      default: break;
    }
  }
  // Uses at(), so a bad index throws std::out_of_range, unlike Params.
  void CopyParamsTo(int32_t idx, TIOParams& dest) override { dest.Assign(*fRecords.at(static_cast<size_t>(idx))); }
  // Rebuilds as deep copies, one new record per source record. source.Params(i) must be non-null
  // for every i below source.Count().
  void Assign(TQVParamsList& source) override {
    fRecords.clear();
    for (int32_t i = 0; i < source.Count(); ++i) {
      fRecords.push_back(std::make_unique<TIOParams>());
      fRecords.back()->Assign(*source.Params(i));
    }
  }

 private:
  std::vector<std::unique_ptr<TIOParams>> fRecords;
};

struct RecordMIO : TQVMultiImageIO, TQVBitmapChangeListener {
  // Registers for change notifications on construction and unregisters in the destructor, so the
  // grid must outlive this object.
  explicit RecordMIO(TQuarvelMView& grid) : fGrid(grid), fList(grid.ImageCount()) { grid.AddBitmapChangeListener(this); }
  ~RecordMIO() override { fGrid.RemoveBitmapChangeListener(this); }
  TIOParams* Params(int32_t idx) override { return fList.Params(idx); }
  TQVParamsList* ParamsList() override { return &fList; }
  bool AutoAdjustDPI() override { return adjust; }
  // Notifications carrying QVM_OP_NONE are dropped; all others reach the record list.
  void BitmapChanged(TQuarvelMView&, const TQVListOperation& op) override {
    if (op.Operation != QVM_OP_NONE) fList.UpdateEx(op);
  }
  TQuarvelMView& fGrid;
  RecordList fList;
  // Lets a test choose what AutoAdjustDPI reports.
  bool adjust = false;
};

}  // namespace quarvel::test
