#include "image/icc.h"

#include <lcms2.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/conversions.h"
#include "io/io_params.h"
#include "platform/settings.h"
#include "platform/stream.h"
#include "support/colour_support.h"

using namespace quarvel;

namespace {

TRGB RGB(int r, int g, int b) { return TRGB{static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r)}; }

using test::SaveProfile;

// Writes v big-endian, the byte order of ICC profile fields; b must already hold at least at + 4
// bytes.
void PutBE32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 24);
  b[at + 1] = static_cast<uint8_t>(v >> 16);
  b[at + 2] = static_cast<uint8_t>(v >> 8);
  b[at + 3] = static_cast<uint8_t>(v);
}

// A bare profile: header with the given colour spaces, then a tag table of `tags` entries
// (signature, offset, size), then `tail`.
std::vector<uint8_t> Bare(const std::vector<std::array<uint32_t, 3>>& tags, const std::vector<uint8_t>& tail,
                          uint32_t countField = UINT32_MAX) {
  // 132 is the 128-byte header plus the 4-byte tag count, and each tag entry takes 12 bytes. Only
  // the colour space at offset 16 and the connection space at 20 are filled; a countField other
  // than UINT32_MAX overrides the stored count so it can disagree with the entries.
  std::vector<uint8_t> b(132 + 12 * tags.size(), 0);
  std::memcpy(&b[16], "CMYK", 4);
  std::memcpy(&b[20], "Lab ", 4);
  PutBE32(b, 128, countField == UINT32_MAX ? static_cast<uint32_t>(tags.size()) : countField);
  for (size_t i = 0; i < tags.size(); ++i)
    for (size_t k = 0; k < 3; ++k) PutBE32(b, 132 + 12 * i + 4 * k, tags[i][k]);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// Builds tag data from a 4-byte type signature padded with zeros up to skip bytes, then the text,
// zero-terminated unless terminate is false; the tests use 8 for "text" and 12 for "desc".
std::vector<uint8_t> TextTag(const char* type, size_t skip, const std::string& text, bool terminate = true) {
  std::vector<uint8_t> t(type, type + 4);
  t.resize(skip, 0);
  t.insert(t.end(), text.begin(), text.end());
  if (terminate) t.push_back(0);
  return t;
}

constexpr uint32_t kDesc = 0x64657363, kCprt = 0x63707274;

TEST(ICCProfile, BuiltInProfiles) {
  TQVICC rgb, cmyk, srgb;
  rgb.Assign_AdobeRGB1998();
  ASSERT_TRUE(rgb.IsValid());
  EXPECT_EQ(rgb.InputColorSpace(), "RGB ");
  EXPECT_EQ(rgb.OutputColorSpace(), "XYZ ");
  EXPECT_NE(rgb.Description().find("Adobe RGB (1998)"), std::string::npos);
  EXPECT_EQ(rgb.Copyright(), "Public domain");
  ASSERT_TRUE(cmyk.Assign_CMYKProfile());
  EXPECT_TRUE(cmyk.IsValid());
  EXPECT_EQ(cmyk.InputColorSpace(), "CMYK");
  EXPECT_EQ(cmyk.OutputColorSpace(), "Lab ");
  EXPECT_FALSE(cmyk.Description().empty());
  srgb.Assign_sRGBProfile();
  EXPECT_TRUE(srgb.IsValid());
  // The sRGB holder keeps no raw bytes and is still valid.
  EXPECT_EQ(srgb.RawLength(), 0);
  // Copies of an sRGB holder stay sRGB; a copy of a loaded one has the same bytes.
  TQVICC copy(srgb), copy2;
  EXPECT_TRUE(copy.IsValid());
  copy2 = cmyk;
  EXPECT_EQ(copy2.Raw(), cmyk.Raw());
  EXPECT_TRUE(copy2.IsValid());
  // Assigning null clears the profile.
  copy2.Assign(nullptr);
  EXPECT_FALSE(copy2.IsValid());
}

TEST(ICCProfile, CheckTransform) {
  TQVICC cmyk, empty;
  cmyk.Assign_CMYKProfile();
  const struct {
    TQVColorSpace cs;
    bool cmyk;
  } cases[] = {{qvcmsCMYK, true},  {qvcmsCMYK6, true},  {qvcmsBGR, false}, {qvcmsRGB, false},
               {qvcmsGray8, false}, {qvcmsCIELab, false}, {qvcmsYCBCR, false}};
  for (const auto& c : cases) {
    // A CMYK profile accepts only the two CMYK colour spaces; a profile with nothing loaded
    // accepts every listed space.
    EXPECT_EQ(cmyk.CheckTransform(c.cs), c.cmyk) << c.cs;
    EXPECT_TRUE(empty.CheckTransform(c.cs)) << c.cs;
  }
  // Values outside the enumeration, such as 9 and -1, are refused even without a profile.
  EXPECT_FALSE(empty.CheckTransform(static_cast<TQVColorSpace>(9)));
  EXPECT_FALSE(empty.CheckTransform(static_cast<TQVColorSpace>(-1)));
}

TEST(ICCProfile, StreamRoundTripsAndHostileLengths) {
  TQVICC rgb;
  rgb.Assign_AdobeRGB1998();
  for (bool standard : {true, false}) {
    TQVMemoryStream s;
    const uint8_t junk[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    s.Write(junk, 10);  // the profile starts at position 10
    rgb.SaveToStream(s, standard);
    // The standard form writes the raw profile alone, while the other form adds 4 bytes; loading
    // starts at position 10, after the junk.
    EXPECT_EQ(s.Size(), 10 + rgb.RawLength() + (standard ? 0 : 4));
    s.SetPosition(10);
    TQVICC back;
    EXPECT_TRUE(back.LoadFromStream(s, standard));
    EXPECT_EQ(back.Raw(), rgb.Raw());
    EXPECT_EQ(back.Description(), rgb.Description());
  }
  // A 4-byte length beyond the stream's end: nothing is allocated or kept.
  TQVMemoryStream s;
  // Read as a length, the first four bytes go far beyond the stream's eight bytes.
  const uint8_t huge[8] = {0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3, 4};
  s.Write(huge, 8);
  s.SetPosition(0);
  TQVICC p;
  p.Assign_AdobeRGB1998();
  EXPECT_FALSE(p.LoadFromStream(s, false));
  // The failed load also clears the profile that was loaded before.
  EXPECT_FALSE(p.IsValid());
  EXPECT_EQ(p.RawLength(), 0);
  EXPECT_THROW(p.LoadFromFile("/nonexistent/profile.icc"), EQVFOpenError);
}

TEST(ICCProfile, ExtractInfoStaysInsideTheProfile) {
  const std::vector<uint8_t> cprt = TextTag("text", 8, "(c) us");
  const std::vector<uint8_t> desc = TextTag("desc", 12, "Our profile");
  // Tag data starts after the header, the count and two 12-byte entries.
  const uint32_t base = 132 + 24;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string copyright, description;
  } cases[] = {
      {"both texts",
       Bare({{{kCprt, base, static_cast<uint32_t>(cprt.size())}},
             {{kDesc, base + static_cast<uint32_t>(cprt.size()), static_cast<uint32_t>(desc.size())}}},
            [&] {
              auto t = cprt;
              t.insert(t.end(), desc.begin(), desc.end());
              return t;
            }()),
       "(c) us", "Our profile"},
      {"second tag ends past the profile",
       Bare({{{kCprt, base, static_cast<uint32_t>(cprt.size())}}, {{kDesc, base, 0x7FFFFFF0u}}}, cprt), "(c) us", ""},
      {"offset + size past the end although each fits",
       Bare({{{kDesc, base + 4, static_cast<uint32_t>(desc.size())}}, {{kCprt, base, 8}}}, desc), "", ""},
      {"negative offset", Bare({{{kDesc, 0x80000000u, 16}}}, desc), "", ""},
      {"unterminated description",
       Bare({{{kDesc, 132 + 12, static_cast<uint32_t>(desc.size() - 1)}}}, TextTag("desc", 12, "Our profile", false)),
       "", ""},
      {"text runs into the next bytes",
       Bare({{{kDesc, 132 + 12, 14}}}, TextTag("desc", 12, "Our profile")), "", ""},
      // Entries past the table are read from the tag data until one points outside; the
      // second "entry" here is a desc of size 0, which leaves the text empty.
      {"tag count larger than the table", Bare({{{kDesc, 132 + 12, 20}}}, desc, 1000), "", ""},
      {"tag count zero", Bare({{{kDesc, 132 + 12, 20}}}, desc, 0), "", ""},
      {"tag count above 1000", Bare({{{kDesc, 132 + 12, 20}}}, desc, 1001), "", ""},
  };
  // Each case must keep the header's CMYK colour space even when its tags are rejected, and a text
  // that was read before a bad tag survives.
  for (const Case& c : cases) {
    TQVICC p;
    p.LoadFromBuffer(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
    EXPECT_EQ(p.InputColorSpace(), "CMYK") << c.name;
    EXPECT_EQ(p.Copyright(), c.copyright) << c.name;
    EXPECT_EQ(p.Description(), c.description) << c.name;
  }
  // Little CMS v4 profiles keep their texts in 'mluc' records, which this reading leaves empty.
  TQVICC v4;
  const std::vector<uint8_t> srgb4 = SaveProfile(cmsCreate_sRGBProfile(), 4.3);
  v4.LoadFromBuffer(srgb4.data(), static_cast<int64_t>(srgb4.size()));
  EXPECT_TRUE(v4.IsValid());
  EXPECT_EQ(v4.Description(), "");
}

TEST(ICCProfile, TransformsAndTheirCache) {
  TQVICC rgb, dest;
  rgb.Assign_AdobeRGB1998();
  dest.Assign_sRGBProfile();
  const uint8_t in[3] = {32, 64, 128};  // BGR
  uint8_t toSRGB[3], again[3];
  // Adobe RGB to sRGB must change the pixel and leave the transform held by the profile.
  ASSERT_TRUE(rgb.Transform(&dest, qvcmsBGR, qvcmsBGR, 0, 0, in, toSRGB, 1));
  EXPECT_TRUE(rgb.IsTransforming());
  EXPECT_NE(std::vector<uint8_t>(toSRGB, toSRGB + 3), std::vector<uint8_t>(in, in + 3));
  // The same destination object loads another profile: the old transform must not be reused.
  dest.Assign_AdobeRGB1998();
  ASSERT_TRUE(rgb.Transform(&dest, qvcmsBGR, qvcmsBGR, 0, 0, in, again, 1));
  // Both profiles are now Adobe RGB, so a result within 1 of the input shows the transform was
  // built again.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(again[c], in[c], 1) << c;
  // Outputs other than BGR and CMYK are refused and nothing is written.
  uint8_t untouched[3] = {7, 7, 7};
  // The converter is asked for Lab output here, which it refuses.
  EXPECT_FALSE(rgb.Transform(&dest, qvcmsBGR, qvcmsCIELab, 0, 0, in, untouched, 1));
  EXPECT_EQ(untouched[0], 7);
  // A CMYK row into an RGB profile cannot be made.
  EXPECT_FALSE(rgb.Transform(&dest, qvcmsCMYK, qvcmsBGR, 0, 0, in, untouched, 1));
  EXPECT_FALSE(rgb.Transform(nullptr, qvcmsBGR, qvcmsBGR, 0, 0, in, untouched, 1));
  // Releasing a transform marks the profile applied; loading again clears the mark.
  ASSERT_TRUE(rgb.InitTransform(&dest, qvcmsBGR, 0, 0, qvcmsBGR));
  rgb.FreeTransform();
  EXPECT_TRUE(rgb.IsApplied());
  rgb.Assign_AdobeRGB1998();
  EXPECT_FALSE(rgb.IsApplied());
}

TEST(ICCProfile, LabInputIsCentredOnZero) {
  TQVICC lab, srgb;
  const std::vector<uint8_t> bytes = SaveProfile(cmsCreateLab4Profile(nullptr), 4.3);
  ASSERT_TRUE(lab.LoadFromBuffer(bytes.data(), static_cast<int64_t>(bytes.size())));
  srgb.Assign_sRGBProfile();
  // Byte 136 is the L of mid gray on the 0..255 scale seen in the formula tests; a and b are
  // signed bytes, so -128 must be read as the most negative a.
  const int8_t rows[][3] = {{static_cast<int8_t>(136), 0, 0}, {static_cast<int8_t>(136), -128, 0}};
  uint8_t out[6];
  ASSERT_TRUE(lab.Transform(&srgb, qvcmsCIELab, qvcmsBGR, 0, 0, rows, out, 2));
  EXPECT_NEAR(out[0], 128, 1);  // L 53.3, a = b = 0: mid gray with no tint
  EXPECT_EQ(out[0], out[1]);
  EXPECT_EQ(out[1], out[2]);
  EXPECT_GT(out[4], out[5] + 50);  // a = -128 is strongly green, not wrapped to red
}

TEST(ICCProfile, CMYKProfilePathFollowsThePlainFormulas) {
  test::ScopedColourSettings keep;
  // With the profile on, QVCMYK2RGB must stay within 6 of the plain formula on a grid of six
  // values per channel, 1296 colours in all.
  QVGlobalSettings().UseCMYKProfile = true;
  ASSERT_TRUE(InitCMYKConversion());
  int worst = 0;
  for (int c = 0; c < 256; c += 51)
    for (int m = 0; m < 256; m += 51)
      for (int y = 0; y < 256; y += 51)
        for (int k = 0; k < 256; k += 51) {
          const TCMYK v{static_cast<uint8_t>(c), static_cast<uint8_t>(m), static_cast<uint8_t>(y), static_cast<uint8_t>(k)};
          const TRGB a = QVCMYK2RGB(v), b = QVCMYK2RGBPlain(v);
          worst = std::max({worst, std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
        }
  EXPECT_LE(worst, 6);
  // Full white must stay exact in both directions, and profile black may be at most 3 above zero
  // in total.
  EXPECT_EQ(QVCMYK2RGB(TCMYK{255, 255, 255, 255}), RGB(255, 255, 255));
  EXPECT_EQ(QVRGB2CMYK(RGB(255, 255, 255)), (TCMYK{255, 255, 255, 255}));
  const TRGB black = QVCMYK2RGB(TCMYK{255, 255, 255, 0});
  EXPECT_LE(black.r + black.g + black.b, 3);
  // The row form gives the same as the single-pixel form.
  TCMYK row[4] = {{10, 200, 30, 40}, {255, 0, 255, 128}, {0, 0, 0, 0}, {90, 90, 90, 90}};
  TRGB out[4];
  QVCMYK2RGBROW(row, out, 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], QVCMYK2RGB(row[i])) << i;
}

TEST(ICCProfile, RowConverterAppliesTheImageProfile) {
  test::ScopedColourSettings keep;
  auto& s = QVGlobalSettings();
  TQVICC adobe, srgb;
  adobe.Assign_AdobeRGB1998();
  srgb.Assign_sRGBProfile();
  const uint8_t in[3] = {32, 64, 128};
  uint8_t expected[3], out[3];
  ASSERT_TRUE(adobe.Transform(&srgb, qvcmsBGR, qvcmsBGR, 0, 0, in, expected, 1));

  TIOParams params;
  params.InputICCProfile()->Assign_AdobeRGB1998();
  // With EnableCMS off, the input profile is ignored and the BGR row is copied unchanged.
  s.EnableCMS = false;
  QVDefaultConvertColorFunction(in, qvcmsBGR, out, qvcmsBGR, 1, &params);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), std::vector<uint8_t>(in, in + 3));
  s.EnableCMS = true;
  // With EnableCMS on, the row converter must give the same result as the direct Adobe RGB to sRGB
  // transform.
  QVDefaultConvertColorFunction(in, qvcmsBGR, out, qvcmsBGR, 1, &params);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), std::vector<uint8_t>(expected, expected + 3));
  // Once applied, the profile is not applied a second time.
  params.InputICCProfile()->FreeTransform();
  QVDefaultConvertColorFunction(in, qvcmsBGR, out, qvcmsBGR, 1, &params);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), std::vector<uint8_t>(in, in + 3));

  // No input profile: the default profile is assumed.
  TIOParams withDefault;
  withDefault.DefaultICCProfile()->Assign_AdobeRGB1998();
  QVDefaultConvertColorFunction(in, qvcmsBGR, out, qvcmsBGR, 1, &withDefault);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), std::vector<uint8_t>(expected, expected + 3));
  // A profile of the wrong colour space falls back to the built-in rules.
  TIOParams wrong;
  wrong.InputICCProfile()->Assign_CMYKProfile();
  QVDefaultConvertColorFunction(in, qvcmsBGR, out, qvcmsBGR, 1, &wrong);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), std::vector<uint8_t>(in, in + 3));
}

}  // namespace
