#!/bin/sh
# Seeds for icc_profile_fuzz: our built-in profiles and Little CMS sRGB, gray and Lab profiles
# in versions 2 and 4. Needs g++, Little CMS and zlib headers.
# Usage: fuzz/icc_profile_seeds.sh [OUTDIR] (default: the kept seeds, fuzz/seeds/icc_profile_fuzz)
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${1:-$here/seeds/icc_profile_fuzz}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
g++ -O1 -o "$work/gen" "$root/tools/iccgen/make_icc_profiles.cpp" -llcms2 -lz
"$work/gen" "$work/builtin.cpp"
cat > "$work/seeds.cpp" <<'CPP'
#include <lcms2.h>
#include <zlib.h>
#include <cstdio>
#include <string>
#include <vector>
#include "builtin.cpp"
static void Put(const std::string& name, const void* p, size_t n) {
  FILE* f = std::fopen(name.c_str(), "wb");
  std::fwrite(p, 1, n, f);
  std::fclose(f);
}
static void Save(const std::string& name, cmsHPROFILE h, double version) {
  cmsSetProfileVersion(h, version);
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(h, nullptr, &n);
  std::vector<unsigned char> b(n);
  cmsSaveProfileToMem(h, b.data(), &n);
  Put(name, b.data(), n);
  cmsCloseProfile(h);
}
int main(int, char** argv) {
  const std::string dir = argv[1];
  Put(dir + "/builtin-rgb1998.icc", quarvel::kQVRGB1998Profile, quarvel::kQVRGB1998ProfileSize);
  std::vector<unsigned char> cmyk(quarvel::kQVCMYKProfileSize);
  uLongf n = cmyk.size();
  uncompress(cmyk.data(), &n, quarvel::kQVCMYKProfileZ, quarvel::kQVCMYKProfileZSize);
  Put(dir + "/builtin-cmyk.icc", cmyk.data(), n);
  for (double v : {2.1, 4.3}) {
    const std::string s = v < 3 ? "v2" : "v4";
    Save(dir + "/srgb-" + s + ".icc", cmsCreate_sRGBProfile(), v);
    Save(dir + "/lab-" + s + ".icc", v < 3 ? cmsCreateLab2Profile(nullptr) : cmsCreateLab4Profile(nullptr), v);
    cmsToneCurve* g = cmsBuildGamma(nullptr, 2.2);
    Save(dir + "/gray-" + s + ".icc", cmsCreateGrayProfile(cmsD50_xyY(), g), v);
    cmsFreeToneCurve(g);
  }
}
CPP
sed -i 's|#include "image/icc_builtin.h"|#include <cstddef>\n#include <cstdint>\nnamespace quarvel { extern const uint8_t kQVRGB1998Profile[]; extern const size_t kQVRGB1998ProfileSize; extern const uint8_t kQVCMYKProfileZ[]; extern const size_t kQVCMYKProfileZSize; extern const size_t kQVCMYKProfileSize; }|' "$work/builtin.cpp"
g++ -O1 -I"$work" -o "$work/seeds" "$work/seeds.cpp" -llcms2 -lz
mkdir -p "$out"
"$work/seeds" "$out"
