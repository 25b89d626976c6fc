// Number conversions shared by the parameter record's source files; not for other units.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "io/io_params.h"

namespace quarvel::iop_internal {

// Not a number gives 0; values beyond 32 bits saturate.
int32_t SafeTrunc(double v);
// Round half to even, then as SafeTrunc.
int32_t SafeRound(double v);

// Text of caller values, independent of the locale. Malformed text gives 0.
std::string_view Trim(std::string_view s);
// Optional sign and decimal digits after trimming; more than 32 bits is malformed.
int32_t ParseInt(std::string_view s);
bool ParseIntStrict(std::string_view s, int64_t& out);
double ParseDouble(std::string_view s);
std::string DoubleToText(double v);

// What a record attached to a bitmap asks its owner.
class TBitmapOwner final : public TIOParamsOwner {
 public:
  explicit TBitmapOwner(TQVBitmap* bitmap) : fBitmap(bitmap) {}
  TKind ParamsOwnerKind() const override { return okBitmap; }
  void ParamsOwnerImageSize(int32_t& width, int32_t& height) override;

 private:
  TQVBitmap* fBitmap;
};

}  // namespace quarvel::iop_internal
