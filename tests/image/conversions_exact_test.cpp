// The table-driven CIELab paths against the formulas written out, over every input. Slow
// (tens of seconds), so it runs in optimised builds without sanitizers only.
#include <gtest/gtest.h>

#include "image/conversions.h"

using namespace quarvel;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

#ifdef NDEBUG
constexpr bool kOptimised = true;
#else
constexpr bool kOptimised = false;
#endif

TEST(ExactSpeedups, RGBToLabOverEveryColour) {
  if (kSanitized || !kOptimised) GTEST_SKIP() << "runs in the optimised build";
  int64_t mismatches = 0;
  for (uint32_t v = 0; v < (1u << 24); ++v) {
    const TRGB c{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16)};
    const TCIELab fast = QVRGB2CIELAB(c), ref = detail::RGB2CIELABReference(c);
    if (!(fast == ref) && ++mismatches <= 5)
      ADD_FAILURE() << "colour " << v << ": " << int(fast.l) << "," << int(fast.a) << "," << int(fast.b) << " vs "
                    << int(ref.l) << "," << int(ref.a) << "," << int(ref.b);
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(ExactSpeedups, LabToRGBOverEveryLabValue) {
  if (kSanitized || !kOptimised) GTEST_SKIP() << "runs in the optimised build";
  int64_t mismatches = 0;
  for (uint32_t v = 0; v < (1u << 24); ++v) {
    const TCIELab lab{static_cast<uint8_t>(v), static_cast<int8_t>(v >> 8), static_cast<int8_t>(v >> 16)};
    const TRGB fast = QVCIELAB2RGB(lab), ref = detail::CIELAB2RGBReference(lab);
    if (!(fast == ref) && ++mismatches <= 5)
      ADD_FAILURE() << "lab " << v << ": " << int(fast.r) << "," << int(fast.g) << "," << int(fast.b) << " vs "
                    << int(ref.r) << "," << int(ref.g) << "," << int(ref.b);
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
