// Colour profile holder: the ICC bytes of an image, the profile opened by the colour-management
// engine (Little CMS 2) and one prepared transform to another profile. The bitmap and the
// parameter record copy and clear it; the codecs load profiles found in files, write them
// back, and convert rows through the row converter of the conversions unit.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "image/color_space.h"
#include "platform/export.h"

namespace quarvel {

class TQVStream;

class QUARVEL_EXPORT TQVICC {
 public:
  TQVICC();
  // Copies load the same bytes anew (each copy opens its own profile).
  TQVICC(const TQVICC& other);
  TQVICC& operator=(const TQVICC& other);
  virtual ~TQVICC();

  // Each load starts with Clear. The result says whether the engine accepted the profile.
  bool LoadFromBuffer(const uint8_t* data, int64_t size);
  // StandardICC true: the bytes from the stream's position to its end. False: a 4-byte
  // little-endian length first; a length beyond the stream's end, or a short read, leaves
  // the holder empty.
  bool LoadFromStream(TQVStream& stream, bool standardICC);
  // Raises EQVFOpenError when the file cannot be opened.
  bool LoadFromFile(const std::string& fileName);
  void SaveToStream(TQVStream& stream, bool standardICC) const;
  // nullptr clears. An sRGB holder (valid without bytes) stays sRGB in the copy.
  void Assign(const TQVICC* source);
  void Clear();

  bool IsValid() const { return fMSProfile != nullptr; }
  bool IsTransforming() const { return fMSTransform != nullptr; }
  // Releases the prepared transform; when there was one the profile counts as applied.
  void FreeTransform();
  // Whether the profile's data colour space fits the row layout (an unknown space fits all).
  bool CheckTransform(TQVColorSpace colorSpace) const;
  // Prepares (or reuses) the transform from this profile to `destination`. Flags and
  // intent are recorded only; every transform is perceptual at high precision.
  bool InitTransform(const TQVICC* destination, TQVColorSpace inputFormat, int32_t flags, int32_t intent,
                     TQVColorSpace outputFormat);
  // Converts pixelCount pixels of the input layout into qvcmsBGR or qvcmsCMYK rows. False
  // (nothing written) when no transform can be made or the output layout is another one.
  bool Transform(const TQVICC* destination, TQVColorSpace inputFormat, TQVColorSpace outputFormat, int32_t flags,
                 int32_t intent, const void* input, void* output, int32_t pixelCount);
  // Runs the prepared transform with its recorded layouts, changing nothing in this object,
  // so a transform prepared with `threadSafe` can serve several threads at once.
  bool TransformPrepared(const void* input, void* output, int32_t pixelCount) const;

  void Assign_sRGBProfile();
  void Assign_AdobeRGB1998();
  // False when the built-in bytes do not expand to their recorded length.
  bool Assign_CMYKProfile();

  const std::vector<uint8_t>& Raw() const { return fRaw; }
  int32_t RawLength() const { return static_cast<int32_t>(fRaw.size()); }
  bool IsApplied() const { return fApplied; }
  void SetApplied(bool v) { fApplied = v; }
  bool IsSRGB() const { return fIsSRGB; }
  const std::string& Copyright() const { return fCopyright; }
  const std::string& Description() const { return fDescription; }
  const std::string& InputColorSpace() const { return fInputColorSpace; }
  const std::string& OutputColorSpace() const { return fOutputColorSpace; }
  TQVColorSpace InputFormat() const { return fInputFormat; }
  TQVColorSpace OutputFormat() const { return fOutputFormat; }
  // Transforms made from now on skip the engine's one-pixel cache, so they can be shared.
  void SetThreadSafe(bool v) { fThreadSafe = v; }

 protected:
  void OpenFromRaw();
  void ExtractInfo();
  void ReleaseTransform();
  void NewGeneration();

  std::vector<uint8_t> fRaw;
  void* fMSProfile = nullptr;  // cmsHPROFILE
  bool fApplied = false;
  TQVColorSpace fInputFormat = qvcmsRGB, fOutputFormat = qvcmsRGB;
  int32_t fIntent = 0, fFlags = 0;
  void* fMSTransform = nullptr;  // cmsHTRANSFORM
  std::string fCopyright, fDescription, fInputColorSpace, fOutputColorSpace;
  bool fIsSRGB = false;
  bool fThreadSafe = false;
  // Identifies what this holder holds: a new value for each load and Clear, never reused.
  uint64_t fGeneration = 0;
  // The destination the prepared transform was made for, by identity and generation.
  const TQVICC* fTransformDest = nullptr;
  uint64_t fTransformDestGeneration = 0;
};

}  // namespace quarvel
