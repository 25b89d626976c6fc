// Writes the engine's built-in colour profiles as a C++ source file at build time, so the
// repository holds the recipe instead of profile bytes from elsewhere:
//  - an RGB profile with the Adobe RGB (1998) primaries, D65 white and gamma 563/256;
//  - a CMYK output profile (Lab connection space, 16-bit AToB0/BToA0 tables) sampled from
//    the engine's plain ink model, zlib-compressed.
// Both are ICC version 2, so their "desc"/"cprt" tags are plain text, and the header date
// is fixed so every build writes the same bytes.
//
// The ink model (CMYK in ink form, 0 = no ink, 1 = full ink; s = 1 - ink is the stored value):
//   R = s_c * s_k, G = s_m * s_k, B = s_y * s_k, read as sRGB-encoded values, then sRGB to Lab.
// Its inverse, used for BToA0: Lab to sRGB (clipped to 0..1), then
//   s_k = max(R, G, B); s_c = R / s_k, s_m = G / s_k, s_y = B / s_k (all 1 when s_k = 0).
// These are the continuous forms of the engine's plain CMYK formulas. The profile describes
// no measured press: it is not a characterised printing condition.
//
// Usage: qv_make_icc_profiles <output.cpp>
#include <lcms2.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kAToBGrid = 11;  // 4 inputs: 11^4 points
constexpr uint32_t kBToAGrid = 33;  // 3 inputs: 33^3 points

struct Transforms {
  cmsHTRANSFORM rgbToLab = nullptr;
  cmsHTRANSFORM labToRgb = nullptr;
};

// v2 16-bit Lab encoding: L 0..100 -> 0..0xFF00, a and b -128..127.996 -> 0..0xFFFF.
uint16_t EncodeV2(double v, double scale, double offset) {
  const double e = (v + offset) * scale;
  return static_cast<uint16_t>(std::clamp(e + 0.5, 0.0, 65535.0));
}

cmsInt32Number SampleAToB(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
  const auto* t = static_cast<const Transforms*>(cargo);
  double s[4];
  for (int i = 0; i < 4; ++i) s[i] = 1.0 - in[i] / 65535.0;
  const double rgb[3] = {s[0] * s[3], s[1] * s[3], s[2] * s[3]};
  cmsCIELab lab;
  cmsDoTransform(t->rgbToLab, rgb, &lab, 1);
  out[0] = EncodeV2(lab.L, 65280.0 / 100.0, 0.0);
  out[1] = EncodeV2(lab.a, 256.0, 128.0);
  out[2] = EncodeV2(lab.b, 256.0, 128.0);
  return TRUE;
}

cmsInt32Number SampleBToA(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
  const auto* t = static_cast<const Transforms*>(cargo);
  cmsCIELab lab;
  lab.L = in[0] * 100.0 / 65280.0;
  lab.a = in[1] / 256.0 - 128.0;
  lab.b = in[2] / 256.0 - 128.0;
  double rgb[3];
  cmsDoTransform(t->labToRgb, &lab, rgb, 1);
  for (double& v : rgb) v = std::clamp(v, 0.0, 1.0);
  const double k = std::max({rgb[0], rgb[1], rgb[2]});
  double s[4] = {1.0, 1.0, 1.0, k};
  if (k > 0) {
    for (int i = 0; i < 3; ++i) s[i] = rgb[i] / k;
  }
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint16_t>(std::clamp((1.0 - s[i]) * 65535.0 + 0.5, 0.0, 65535.0));
  return TRUE;
}

bool SetText(cmsHPROFILE p, cmsTagSignature sig, const char* text) {
  cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
  const bool ok = mlu && cmsMLUsetASCII(mlu, "en", "US", text) && cmsWriteTag(p, sig, mlu);
  if (mlu) cmsMLUfree(mlu);
  return ok;
}

cmsPipeline* ClutPipeline(uint32_t in, uint32_t out, uint32_t grid, cmsSAMPLER16 sampler, void* cargo) {
  cmsPipeline* lut = cmsPipelineAlloc(nullptr, in, out);
  cmsStage* clut = cmsStageAllocCLut16bit(nullptr, grid, in, out, nullptr);
  if (!lut || !clut || !cmsStageSampleCLut16bit(clut, sampler, cargo, 0)) return nullptr;
  cmsPipelineInsertStage(lut, cmsAT_BEGIN, cmsStageAllocToneCurves(nullptr, in, nullptr));
  cmsPipelineInsertStage(lut, cmsAT_END, clut);
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, out, nullptr));
  return lut;
}

// Saves as version 2 with a fixed creation date (2024-01-01 00:00:00).
std::vector<uint8_t> Save(cmsHPROFILE p) {
  cmsSetProfileVersion(p, 2.1);
  cmsUInt32Number n = 0;
  if (!cmsSaveProfileToMem(p, nullptr, &n) || n < 128) return {};
  std::vector<uint8_t> bytes(n);
  if (!cmsSaveProfileToMem(p, bytes.data(), &n)) return {};
  const uint8_t date[12] = {0x07, 0xE8, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};
  std::memcpy(bytes.data() + 24, date, sizeof date);
  return bytes;
}

std::vector<uint8_t> MakeRGB1998() {
  const cmsCIExyY white = {0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 563.0 / 256.0);
  cmsToneCurve* curves[3] = {gamma, gamma, gamma};
  cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(gamma);
  if (!p) return {};
  std::vector<uint8_t> out;
  if (SetText(p, cmsSigProfileDescriptionTag, "Quarvel RGB (Adobe RGB (1998) primaries)") &&
      SetText(p, cmsSigCopyrightTag, "Public domain"))
    out = Save(p);
  cmsCloseProfile(p);
  return out;
}

std::vector<uint8_t> MakeCMYK() {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  Transforms t;
  const cmsUInt32Number flags = cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE;
  t.rgbToLab = cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, flags);
  t.labToRgb = cmsCreateTransform(lab, TYPE_Lab_DBL, srgb, TYPE_RGB_DBL, INTENT_RELATIVE_COLORIMETRIC, flags);
  cmsCloseProfile(srgb);
  cmsCloseProfile(lab);
  std::vector<uint8_t> out;
  cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
  cmsPipeline* aToB = ClutPipeline(4, 3, kAToBGrid, SampleAToB, &t);
  cmsPipeline* bToA = ClutPipeline(3, 4, kBToAGrid, SampleBToA, &t);
  if (p && t.rgbToLab && t.labToRgb && aToB && bToA) {
    cmsSetProfileVersion(p, 2.1);
    cmsSetDeviceClass(p, cmsSigOutputClass);
    cmsSetColorSpace(p, cmsSigCmykData);
    cmsSetPCS(p, cmsSigLabData);
    cmsSetHeaderRenderingIntent(p, INTENT_PERCEPTUAL);
    const bool ok = SetText(p, cmsSigProfileDescriptionTag, "Quarvel generic CMYK (plain ink model)") &&
                    SetText(p, cmsSigCopyrightTag, "Public domain") &&
                    cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ()) &&
                    cmsWriteTag(p, cmsSigAToB0Tag, aToB) && cmsWriteTag(p, cmsSigBToA0Tag, bToA) &&
                    cmsLinkTag(p, cmsSigAToB1Tag, cmsSigAToB0Tag) && cmsLinkTag(p, cmsSigAToB2Tag, cmsSigAToB0Tag) &&
                    cmsLinkTag(p, cmsSigBToA1Tag, cmsSigBToA0Tag) && cmsLinkTag(p, cmsSigBToA2Tag, cmsSigBToA0Tag);
    if (ok) out = Save(p);
  }
  if (aToB) cmsPipelineFree(aToB);
  if (bToA) cmsPipelineFree(bToA);
  if (p) cmsCloseProfile(p);
  if (t.rgbToLab) cmsDeleteTransform(t.rgbToLab);
  if (t.labToRgb) cmsDeleteTransform(t.labToRgb);
  return out;
}

void WriteArray(FILE* f, const char* name, const std::vector<uint8_t>& bytes) {
  std::fprintf(f, "alignas(4) const uint8_t %s[] = {", name);
  for (size_t i = 0; i < bytes.size(); ++i) std::fprintf(f, "%s%u,", i % 24 == 0 ? "\n    " : "", bytes[i]);
  std::fprintf(f, "\n};\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output.cpp>\n", argv[0]);
    return 2;
  }
  const std::vector<uint8_t> rgb = MakeRGB1998();
  const std::vector<uint8_t> cmyk = MakeCMYK();
  if (rgb.empty() || cmyk.empty()) {
    std::fprintf(stderr, "make_icc_profiles: Little CMS could not build the profiles\n");
    return 1;
  }
  uLongf zlen = compressBound(static_cast<uLong>(cmyk.size()));
  std::vector<uint8_t> z(zlen);
  if (compress2(z.data(), &zlen, cmyk.data(), static_cast<uLong>(cmyk.size()), Z_BEST_COMPRESSION) != Z_OK) {
    std::fprintf(stderr, "make_icc_profiles: compression failed\n");
    return 1;
  }
  z.resize(zlen);

  const std::string tmp = std::string(argv[1]) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) {
    std::perror(tmp.c_str());
    return 1;
  }
  std::fprintf(f, "// Generated by tools/iccgen/make_icc_profiles.cpp at build time; do not edit.\n");
  std::fprintf(f, "#include \"image/icc_builtin.h\"\n\nnamespace quarvel {\n\n");
  WriteArray(f, "kQVRGB1998Profile", rgb);
  std::fprintf(f, "const size_t kQVRGB1998ProfileSize = %zu;\n\n", rgb.size());
  WriteArray(f, "kQVCMYKProfileZ", z);
  std::fprintf(f, "const size_t kQVCMYKProfileZSize = %zu;\n", z.size());
  std::fprintf(f, "const size_t kQVCMYKProfileSize = %zu;\n\n}  // namespace quarvel\n", cmyk.size());
  const bool ok = std::fclose(f) == 0;
  if (!ok || std::rename(tmp.c_str(), argv[1]) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
