// Colour profile holder. The bitmap and the parameter record copy and clear it without
// looking inside; the colour-management operations arrive with the conversions unit.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace quarvel {

class TQVICC {
 public:
  TQVICC() = default;
  TQVICC(const TQVICC&) = default;
  TQVICC& operator=(const TQVICC&) = default;
  virtual ~TQVICC() = default;

  void Clear() {
    fRaw.clear();
    fApplied = false;
    fCopyright.clear();
    fDescription.clear();
    fInputColorSpace.clear();
    fOutputColorSpace.clear();
  }
  void Assign(const TQVICC* source) {
    if (source) *this = *source;
    else Clear();
  }
  bool IsValid() const { return !fRaw.empty(); }
  const std::vector<uint8_t>& Raw() const { return fRaw; }
  int32_t RawLength() const { return static_cast<int32_t>(fRaw.size()); }
  void LoadFromBuffer(const uint8_t* data, int64_t size) { fRaw.assign(data, data + size); }
  bool IsApplied() const { return fApplied; }

 protected:
  std::vector<uint8_t> fRaw;
  bool fApplied = false;
  std::string fCopyright, fDescription, fInputColorSpace, fOutputColorSpace;
};

}  // namespace quarvel
