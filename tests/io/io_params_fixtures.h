// Owners and helpers shared by the parameter-record tests.
#pragma once
#include <atomic>
#include <stdexcept>
#include <string>

#include "io/io_params.h"

namespace quarvel::test {

// Stands in for the single-image controller: image size, abort flag, view notifications.
class FakeController : public TIOParamsOwner {
 public:
  FakeController(int32_t w = 0, int32_t h = 0) : fW(w), fH(h) {}
  TKind ParamsOwnerKind() const override { return okController; }
  void ParamsOwnerImageSize(int32_t& w, int32_t& h) override {
    if (fThrows) throw std::runtime_error("no bitmap attached");
    w = fW;
    h = fH;
  }
  std::atomic<bool>* ParamsOwnerAborting() override { return &fAborting; }
  void ParamsOwnerDpiChanged(int32_t x, int32_t y) override {
    ++fDpiNotes;
    fLastDpiX = x;
    fLastDpiY = y;
  }
  int32_t fW, fH;
  bool fThrows = false;
  std::atomic<bool> fAborting{false};
  int32_t fDpiNotes = 0, fLastDpiX = 0, fLastDpiY = 0;
};

// A fixed clock for TGA_Date: day 45123 at 18:00.
inline double FixedNow() { return 45123.75; }

class ScopedFixedClock {
 public:
  ScopedFixedClock() : fPrevious(QVSetParamsClock(&FixedNow)) {}
  ~ScopedFixedClock() { QVSetParamsClock(fPrevious); }

 private:
  TQVNowFunction fPrevious;
};

// A registry stand-in for FileTypeStr.
inline bool FakeFileTypeInfo(TQVFileType t, std::string& name, std::string& ext) {
  switch (t) {
    case ioTIFF: name = "TIFF Image"; ext = "tiff"; return true;
    case ioBMP: name = "Windows Bitmap"; ext = "bmp"; return true;
    case ioJPEG: name = "JPEG Image"; ext = "jpeg"; return true;
    default: return false;
  }
}

class ScopedFakeRegistry {
 public:
  ScopedFakeRegistry() : fPrevious(QVSetFileTypeInfoLookup(&FakeFileTypeInfo)) {}
  ~ScopedFakeRegistry() { QVSetFileTypeInfoLookup(fPrevious); }

 private:
  TQVFileTypeInfoLookup fPrevious;
};

}  // namespace quarvel::test
