// Colour test helpers: a scope that restores the colour settings, and Little CMS profiles
// saved to bytes.
#pragma once
#include <lcms2.h>

#include <cstdint>
#include <tuple>
#include <vector>

#include "platform/settings.h"

namespace quarvel::test {

// The colour settings as one tuple of references.
inline auto ColourSettingFields(TQVQuarvelGlobalSettings& s) {
  return std::tie(s.RedToGrayCoef, s.GreenToGrayCoef, s.BlueToGrayCoef, s.UseCMYKProfile, s.EnableCMS,
                  s.ColorReductionAlgorithm, s.ColorReductionQuality);
}

// Restores the colour settings a test changes.
class ScopedColourSettings {
 public:
  ScopedColourSettings() : fSaved(ColourSettingFields(QVGlobalSettings())) {}
  ~ScopedColourSettings() { ColourSettingFields(QVGlobalSettings()) = fSaved; }
  ScopedColourSettings(const ScopedColourSettings&) = delete;
  ScopedColourSettings& operator=(const ScopedColourSettings&) = delete;

 private:
  std::tuple<int32_t, int32_t, int32_t, bool, bool, int32_t, int32_t> fSaved;
};

// Saves (and closes) a Little CMS profile as the given ICC version.
inline std::vector<uint8_t> SaveProfile(cmsHPROFILE profile, double version) {
  cmsSetProfileVersion(profile, version);
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::vector<uint8_t> bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

}  // namespace quarvel::test
