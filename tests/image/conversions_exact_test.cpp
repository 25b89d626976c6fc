// The table-driven CIELab paths against the formulas written out, over every input. Slow
// (tens of seconds), so it runs in optimised builds without sanitizers only.
#include <string>

#include <gtest/gtest.h>

#include "image/conversions.h"
#include "platform/sanitizers.h"

using namespace quarvel;

namespace {

constexpr bool kSanitized = kQVAddressSanitizer || kQVUndefinedSanitizer;

#ifdef NDEBUG
constexpr bool kOptimised = true;
#else
constexpr bool kOptimised = false;
#endif

// Runs fast and reference over all 2^24 inputs made by `make`; reports the first mismatches.
template <class In, class Make, class Fast, class Ref, class Show>
void ExpectIdentical(Make make, Fast fast, Ref ref, Show show) {
  int64_t mismatches = 0;
  for (uint32_t v = 0; v < (1u << 24); ++v) {
    const In in = make(v);
    const auto a = fast(in), b = ref(in);
    if (!(a == b) && ++mismatches <= 5) ADD_FAILURE() << "input " << v << ": " << show(a) << " vs " << show(b);
  }
  EXPECT_EQ(mismatches, 0);
}

std::string Show(TCIELab c) { return std::to_string(c.l) + "," + std::to_string(c.a) + "," + std::to_string(c.b); }
std::string Show(TRGB c) { return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b); }

TEST(ExactSpeedups, RGBToLabOverEveryColour) {
  if (kSanitized || !kOptimised) GTEST_SKIP() << "runs in the optimised build";
  ExpectIdentical<TRGB>(
      [](uint32_t v) { return TRGB{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16)}; },
      QVRGB2CIELAB, detail::RGB2CIELABReference, [](TCIELab c) { return Show(c); });
}

TEST(ExactSpeedups, LabToRGBOverEveryLabValue) {
  if (kSanitized || !kOptimised) GTEST_SKIP() << "runs in the optimised build";
  ExpectIdentical<TCIELab>(
      [](uint32_t v) { return TCIELab{static_cast<uint8_t>(v), static_cast<int8_t>(v >> 8), static_cast<int8_t>(v >> 16)}; },
      QVCIELAB2RGB, detail::CIELAB2RGBReference, [](TRGB c) { return Show(c); });
}

}  // namespace
