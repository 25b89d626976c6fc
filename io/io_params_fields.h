// The fields of TIOParams in one table. Each row is expanded several times (members,
// accessors, defaults, Assign, AssignCompressionInfo, the property names), so a field added
// here is handled everywhere. Row kinds:
//   P(T, Name, Default, "PROP", Flags)   field with plain accessors and a property name
//   H(T, Name, Default, "PROP", Flags)   field whose setter is written by hand (linked fields)
//   E(T, Name, Default, "PROP", Tag)     EXIF field whose setter keeps Tag in EXIF_Tags
//                                        (present when the value differs from Default)
//   Q(T, Name, Default, Flags)           field without a property name
//   L(Name, Flags)                       string list without a property name
//   G(T, Name, Target, "PROP", Flags)    another name of Target's storage (linked group)
//   N(Target, "PROP", Flags)             another property name of an existing field
//   A(T, Count, Name, Default, Flags)    fixed array with checked access
// Flags (iopf::): RO property is read-only; KEEP neither reset by SetDefaultParams nor
// copied by Assign; ATTACH default depends on the owner (set by hand); EXIF reset by
// ResetEXIF; INFO reset by ResetInfo; COMP copied by AssignCompressionInfo.
// This header is included by io_params.h only.
#pragma once

#define QV_IOPARAMS_FIELDS(P, H, E, Q, L, G, N, A)                                                       \
  /* General */                                                                                        \
  P(int32_t, BitsPerSample, 8, "BITSPERSAMPLE", iopf::COMP)                                             \
  P(int32_t, SamplesPerPixel, 3, "SAMPLESPERPIXEL", iopf::COMP)                                         \
  P(int32_t, Width, 0, "WIDTH", iopf::ATTACH)                                                           \
  P(int32_t, Height, 0, "HEIGHT", iopf::ATTACH)                                                         \
  P(int32_t, FileType, ioUnknown, "FILETYPE", iopf::RO)                                                 \
  P(std::string, FileName, "", "FILENAME", iopf::RO)                                                    \
  P(int32_t, ImageIndex, 0, "IMAGEINDEX", 0)                                                            \
  P(int32_t, ImageCount, 0, "IMAGECOUNT", 0)                                                            \
  H(bool, GetThumbnail, false, "GETTHUMBNAIL", 0)                                                       \
  P(bool, IsResource, false, "ISRESOURCE", 0)                                                           \
  P(bool, EnableAdjustOrientation, false, "ENABLEADJUSTORIENTATION", 0)                                 \
  P(int32_t, OriginalWidth, 0, "ORIGINALWIDTH", 0)                                                      \
  P(int32_t, OriginalHeight, 0, "ORIGINALHEIGHT", 0)                                                    \
  N(OriginalWidth, "JPEG_ORIGINALWIDTH", 0)                                                             \
  N(OriginalHeight, "JPEG_ORIGINALHEIGHT", 0)                                                           \
  P(bool, IsNativePixelFormat, false, "ISNATIVEPIXELFORMAT", 0)                                         \
  H(int32_t, DpiX, 0, "DPIX", iopf::ATTACH)                                                             \
  H(int32_t, DpiY, 0, "DPIY", iopf::ATTACH)                                                             \
  A(TQVIconSize, 16, ICO_Sizes, kQVDefaultICOSizes, 0)                                                  \
  A(int32_t, 16, ICO_BitCount, kQVDefaultICOBitCount, 0)                                                \
  /* TIFF */                                                                                           \
  P(uint8_t, TIFF_Compression, ioTIFF_UNCOMPRESSED, "TIFF_COMPRESSION", iopf::COMP)                     \
  G(int32_t, TIFF_ImageIndex, ImageIndex, "TIFF_IMAGEINDEX", 0)                                         \
  P(int32_t, TIFF_SubIndex, -1, "TIFF_SUBINDEX", 0)                                                     \
  P(int32_t, TIFF_NewSubfileType, 0, "TIFF_NEWSUBFILETYPE", 0)                                          \
  P(uint8_t, TIFF_PhotometInterpret, ioTIFF_RGB, "TIFF_PHOTOMETINTEPRET", iopf::COMP)                   \
  P(int32_t, TIFF_PlanarConf, 1, "TIFF_PLANARCONF", iopf::COMP)                                         \
  P(int32_t, TIFF_XPos, 0, "TIFF_XPOS", 0)                                                              \
  P(int32_t, TIFF_YPos, 0, "TIFF_YPOS", 0)                                                              \
  P(int32_t, TIFF_GetTile, -1, "TIFF_GETTILE", 0)                                                       \
  P(std::string, TIFF_DocumentName, "", "TIFF_DOCUMENTNAME", iopf::INFO)                                \
  P(std::string, TIFF_ImageDescription, "", "TIFF_IMAGEDESCRIPTION", iopf::INFO)                        \
  P(std::string, TIFF_PageName, "", "TIFF_PAGENAME", iopf::INFO)                                        \
  P(int32_t, TIFF_PageNumber, -1, "TIFF_PAGENUMBER", 0)                                                 \
  P(int32_t, TIFF_PageCount, -1, "TIFF_PAGECOUNT", 0)                                                   \
  H(int32_t, TIFF_Orientation, 1, "TIFF_ORIENTATION", iopf::COMP)                                       \
  Q(TIFFLZWDecompFunc, TIFF_LZWDecompFunc, QVGlobalSettings().DefTIFF_LZWDECOMPFUNC, iopf::COMP)        \
  Q(TIFFLZWCompFunc, TIFF_LZWCompFunc, QVGlobalSettings().DefTIFF_LZWCOMPFUNC, iopf::COMP)              \
  G(int32_t, TIFF_ImageCount, ImageCount, "TIFF_IMAGECOUNT", iopf::RO)                                  \
  G(bool, TIFF_EnableAdjustOrientation, EnableAdjustOrientation, "TIFF_ENABLEADJUSTORIENTATION",        \
    iopf::COMP)                                                                                        \
  P(int32_t, TIFF_JPEGQuality, 80, "TIFF_JPEGQUALITY", iopf::COMP)                                      \
  P(uint8_t, TIFF_JPEGColorSpace, ioJPEG_YCbCr, "TIFF_JPEGCOLORSPACE", iopf::COMP)                      \
  P(int32_t, TIFF_ZIPCompression, 1, "TIFF_ZIPCOMPRESSION", iopf::COMP)                                 \
  P(int32_t, TIFF_StripCount, 0, "TIFF_STRIPCOUNT", iopf::COMP)                                         \
  P(int32_t, TIFF_FillOrder, 1, "TIFF_FILLORDER", iopf::COMP)                                           \
  P(uint8_t, TIFF_ByteOrder, ioLittleEndian, "TIFF_BYTEORDER", 0)                                       \
  Q(bool, TIFF_BigTIFF, false, 0)                                                                      \
  /* GIF and DCX */                                                                                    \
  G(int32_t, DCX_ImageIndex, ImageIndex, "DCX_IMAGEINDEX", 0)                                           \
  P(std::string, GIF_Version, "GIF89a", "GIF_VERSION", 0)                                               \
  G(int32_t, GIF_ImageIndex, ImageIndex, "GIF_IMAGEINDEX", 0)                                           \
  P(int32_t, GIF_XPos, 0, "GIF_XPOS", 0)                                                                \
  P(int32_t, GIF_YPos, 0, "GIF_YPOS", 0)                                                                \
  P(int32_t, GIF_DelayTime, 0, "GIF_DELAYTIME", 0)                                                      \
  P(bool, GIF_FlagTranspColor, false, "GIF_TRANSPARENT", 0)                                             \
  P(TRGB, GIF_TranspColor, kQVBlack, "GIF_TRANSPCOLOR", 0)                                              \
  P(bool, GIF_Interlaced, false, "GIF_INTERLACED", iopf::COMP)                                          \
  P(int32_t, GIF_WinWidth, 0, "GIF_WINWIDTH", 0)                                                        \
  P(int32_t, GIF_WinHeight, 0, "GIF_WINHEIGHT", 0)                                                      \
  P(TRGB, GIF_Background, kQVBlack, "GIF_BACKGROUND", 0)                                                \
  P(int32_t, GIF_Ratio, 0, "GIF_RATIO", 0)                                                              \
  L(GIF_Comments, iopf::INFO)                                                                          \
  Q(uint8_t, GIF_Action, ioGIF_DrawBackground, 0)                                                      \
  Q(bool, GIF_RAWLoad, false, 0)                                                                       \
  Q(GIFLZWDecompFunc, GIF_LZWDecompFunc, QVGlobalSettings().DefGIF_LZWDECOMPFUNC, iopf::COMP)           \
  Q(GIFLZWCompFunc, GIF_LZWCompFunc, QVGlobalSettings().DefGIF_LZWCOMPFUNC, iopf::COMP)                 \
  G(int32_t, GIF_ImageCount, ImageCount, "GIF_IMAGECOUNT", iopf::RO)                                    \
  /* JPEG */                                                                                           \
  P(uint8_t, JPEG_ColorSpace, ioJPEG_YCbCr, "JPEG_COLORSPACE", iopf::COMP)                              \
  P(int32_t, JPEG_Quality, 80, "JPEG_QUALITY", iopf::COMP)                                              \
  P(uint8_t, JPEG_DCTMethod, ioJPEG_ISLOW, "JPEG_DCTMETHOD", iopf::COMP)                                \
  P(uint8_t, JPEG_CromaSubsampling, ioJPEG_HIGH, "JPEG_CROMASUBSAMPLING", iopf::COMP)                   \
  P(bool, JPEG_OptimalHuffman, false, "JPEG_OPTIMALHUFFMAN", iopf::COMP)                                \
  P(int32_t, JPEG_Smooth, 0, "JPEG_SMOOTH", iopf::COMP)                                                 \
  P(bool, JPEG_Progressive, false, "JPEG_PROGRESSIVE", iopf::COMP)                                      \
  P(uint8_t, JPEG_Scale, ioJPEG_FULLSIZE, "JPEG_SCALE", 0)                                              \
  P(int32_t, JPEG_Scale_Used, 1, "JPEG_SCALE_USED", 0)                                                  \
  P(int32_t, JPEG_WarningTot, 0, "JPEG_WARNINGTOT", iopf::KEEP)                                         \
  P(int32_t, JPEG_WarningCode, 0, "JPEG_WARNINGCODE", iopf::KEEP)                                       \
  G(bool, JPEG_EnableAdjustOrientation, EnableAdjustOrientation, "JPEG_ENABLEADJUSTORIENTATION", 0)     \
  H(bool, JPEG_GetExifThumbnail, false, "JPEG_GETEXIFTHUMBNAIL", 0)                                     \
  /* PCX, BMP, ICO, CUR, PNG, TGA, PXM */                                                              \
  P(int32_t, PCX_Version, 5, "PCX_VERSION", iopf::COMP)                                                 \
  P(uint8_t, PCX_Compression, ioPCX_RLE, "PCX_COMPRESSION", iopf::COMP)                                 \
  P(uint8_t, BMP_Version, ioBMP_BM3, "BMP_VERSION", iopf::COMP)                                         \
  P(uint8_t, BMP_Compression, ioBMP_UNCOMPRESSED, "BMP_COMPRESSION", iopf::COMP)                        \
  P(bool, BMP_HandleTransparency, false, "BMP_HANDLETRANSPARENCY", iopf::COMP)                          \
  G(int32_t, ICO_ImageIndex, ImageIndex, "ICO_IMAGEINDEX", 0)                                           \
  P(TRGB, ICO_Background, kQVWhite, "ICO_BACKGROUND", 0)                                                \
  G(int32_t, CUR_ImageIndex, ImageIndex, "CUR_IMAGEINDEX", 0)                                           \
  P(int32_t, CUR_XHotSpot, 0, "CUR_XHOTSPOT", 0)                                                        \
  P(int32_t, CUR_YHotSpot, 0, "CUR_YHOTSPOT", 0)                                                        \
  P(TRGB, CUR_Background, kQVWhite, "CUR_BACKGROUND", 0)                                                \
  P(bool, PNG_Interlaced, false, "PNG_INTERLACED", iopf::COMP)                                          \
  P(TRGB, PNG_Background, kQVBlack, "PNG_BACKGROUND", 0)                                                \
  P(uint8_t, PNG_Filter, ioPNG_FILTER_NONE, "PNG_FILTER", iopf::COMP)                                   \
  P(int32_t, PNG_Compression, 5, "PNG_COMPRESSION", iopf::COMP)                                         \
  L(PNG_TextKeys, iopf::INFO)                                                                          \
  L(PNG_TextValues, iopf::INFO)                                                                        \
  P(int32_t, TGA_XPos, 0, "TGA_XPOS", 0)                                                                \
  P(int32_t, TGA_YPos, 0, "TGA_YPOS", 0)                                                                \
  P(bool, TGA_Compressed, true, "TGA_COMPRESSED", iopf::COMP)                                           \
  P(std::string, TGA_Descriptor, "", "TGA_DESCRIPTOR", iopf::INFO)                                      \
  P(std::string, TGA_Author, "", "TGA_AUTHOR", iopf::INFO)                                              \
  P(std::string, TGA_ImageName, "", "TGA_IMAGENAME", iopf::INFO)                                        \
  P(double, TGA_Date, QVParamsToday(), "TGA_DATE", 0)                                                   \
  P(TRGB, TGA_Background, kQVBlack, "TGA_BACKGROUND", 0)                                                \
  P(double, TGA_AspectRatio, 1.0, "TGA_ASPECTRATIO", 0)                                                 \
  P(double, TGA_Gamma, 2.2, "TGA_GAMMA", 0)                                                             \
  P(bool, TGA_GrayLevel, false, "TGA_GRAYLEVEL", iopf::COMP)                                            \
  L(PXM_Comments, iopf::INFO)                                                                          \
  /* Metadata */                                                                                       \
  H(std::string, XMP_Info, "", "XMP_INFO", 0)                                                          \
  P(bool, EXIF_HasEXIFData, false, "EXIF_HASEXIF", iopf::EXIF)                                          \
  /* EXIF strings */                                                                                   \
  P(std::string, EXIF_ImageDescription, "", "EXIF_IMAGEDESCRIPTION", iopf::EXIF)                        \
  P(std::string, EXIF_Make, "", "EXIF_MAKE", iopf::EXIF)                                                \
  P(std::string, EXIF_Model, "", "EXIF_MODEL", iopf::EXIF)                                              \
  P(std::string, EXIF_Software, "", "EXIF_SOFTWARE", iopf::EXIF)                                        \
  P(std::string, EXIF_Artist, "", "EXIF_ARTIST", iopf::EXIF)                                            \
  P(std::string, EXIF_DateTime, "", "EXIF_DATETIME", iopf::EXIF)                                        \
  P(std::string, EXIF_Copyright, "", "EXIF_COPYRIGHT", iopf::EXIF)                                      \
  P(std::string, EXIF_ExifVersion, "", "EXIF_EXIFVERSION", iopf::EXIF)                                  \
  P(std::string, EXIF_DateTimeOriginal, "", "EXIF_DATETIMEORIGINAL", iopf::EXIF)                        \
  P(std::string, EXIF_DateTimeDigitized, "", "EXIF_DATETIMEDIGITIZED", iopf::EXIF)                      \
  P(std::string, EXIF_SubsecTime, "", "EXIF_SUBSECTIME", iopf::EXIF)                                    \
  P(std::string, EXIF_SubsecTimeOriginal, "", "EXIF_SUBSECTIMEORIGINAL", iopf::EXIF)                    \
  P(std::string, EXIF_SubsecTimeDigitized, "", "EXIF_SUBSECTIMEDIGITIZED", iopf::EXIF)                  \
  P(std::string, EXIF_FlashPixVersion, "", "EXIF_FLASHPIXVERSION", iopf::EXIF)                          \
  P(std::string, EXIF_RelatedSoundFile, "", "EXIF_RELATEDSOUNDFILE", iopf::EXIF)                        \
  P(std::string, EXIF_UserCommentCode, "", "EXIF_USERCOMMENTCODE", iopf::EXIF)                          \
  P(std::string, EXIF_ImageUniqueID, "", "EXIF_IMAGEUNIQUEID", iopf::EXIF)                              \
  P(std::string, EXIF_GPSVersionID, "", "EXIF_GPSVERSIONID", iopf::EXIF)                                \
  P(std::string, EXIF_GPSLatitudeRef, "", "EXIF_GPSLATITUDEREF", iopf::EXIF)                            \
  P(std::string, EXIF_GPSLongitudeRef, "", "EXIF_GPSLONGITUDEREF", iopf::EXIF)                          \
  P(std::string, EXIF_GPSAltitudeRef, "", "EXIF_GPSALTITUDEREF", iopf::EXIF)                            \
  P(std::string, EXIF_GPSSatellites, "", "EXIF_GPSSATELLITES", iopf::EXIF)                              \
  P(std::string, EXIF_GPSStatus, "", "EXIF_GPSSTATUS", iopf::EXIF)                                      \
  P(std::string, EXIF_GPSMeasureMode, "", "EXIF_GPSMEASUREMODE", iopf::EXIF)                            \
  P(std::string, EXIF_GPSSpeedRef, "", "EXIF_GPSSPEEDREF", iopf::EXIF)                                  \
  P(std::string, EXIF_GPSTrackRef, "", "EXIF_GPSTRACKREF", iopf::EXIF)                                  \
  P(std::string, EXIF_GPSImgDirectionRef, "", "EXIF_GPSIMGDIRECTIONREF", iopf::EXIF)                    \
  P(std::string, EXIF_GPSMapDatum, "", "EXIF_GPSMAPDATUM", iopf::EXIF)                                  \
  P(std::string, EXIF_GPSDestLatitudeRef, "", "EXIF_GPSDESTLATITUDEREF", iopf::EXIF)                    \
  P(std::string, EXIF_GPSDestLongitudeRef, "", "EXIF_GPSDESTLONGITUDEREF", iopf::EXIF)                  \
  P(std::string, EXIF_GPSDestBearingRef, "", "EXIF_GPSDESTBEARINGREF", iopf::EXIF)                      \
  P(std::string, EXIF_GPSDestDistanceRef, "", "EXIF_GPSDESTDISTANCEREF", iopf::EXIF)                    \
  P(std::string, EXIF_GPSDateStamp, "", "EXIF_GPSDATESTAMP", iopf::EXIF)                                \
  Q(std::string, EXIF_InteropIndex, "", iopf::EXIF)                                                    \
  Q(std::string, EXIF_InteropVersion, "", iopf::EXIF)                                                  \
  P(std::string, EXIF_CameraOwnerName, "", "EXIF_CAMERAOWNERNAME", iopf::EXIF)                          \
  P(std::string, EXIF_BodySerialNumber, "", "EXIF_BODYSERIALNUMBER", iopf::EXIF)                        \
  P(std::string, EXIF_LensMake, "", "EXIF_LENSMAKE", iopf::EXIF)                                        \
  P(std::string, EXIF_LensModel, "", "EXIF_LENSMODEL", iopf::EXIF)                                      \
  P(std::string, EXIF_LensSerialNumber, "", "EXIF_LENSSERIALNUMBER", iopf::EXIF)                        \
  /* EXIF wide strings (UTF-8 here, UTF-16 in the file) */                                             \
  P(std::string, EXIF_UserComment, "", "EXIF_USERCOMMENT", iopf::EXIF)                                  \
  P(std::string, EXIF_XPTitle, "", "EXIF_XPTITLE", iopf::EXIF)                                          \
  P(std::string, EXIF_XPComment, "", "EXIF_XPCOMMENT", iopf::EXIF)                                      \
  P(std::string, EXIF_XPAuthor, "", "EXIF_XPAUTHOR", iopf::EXIF)                                        \
  P(std::string, EXIF_XPKeywords, "", "EXIF_XPKEYWORDS", iopf::EXIF)                                    \
  P(std::string, EXIF_XPSubject, "", "EXIF_XPSUBJECT", iopf::EXIF)                                      \
  /* EXIF integers, absent = -1 */                                                                     \
  P(int32_t, EXIF_YCbCrPositioning, -1, "EXIF_YCBCRPOSITIONING", iopf::EXIF)                            \
  E(int32_t, EXIF_ExposureProgram, -1, "EXIF_EXPOSUREPROGRAM", 34850)                                   \
  E(int32_t, EXIF_MeteringMode, -1, "EXIF_METERINGMODE", 37383)                                         \
  E(int32_t, EXIF_LightSource, -1, "EXIF_LIGHTSOURCE", 37384)                                           \
  E(int32_t, EXIF_Flash, -1, "EXIF_FLASH", 37385)                                                       \
  E(int32_t, EXIF_ColorSpace, -1, "EXIF_COLORSPACE", 40961)                                             \
  E(int32_t, EXIF_FocalPlaneResolutionUnit, -1, "EXIF_FOCALPLANERESOLUTIONUNIT", 41488)                 \
  E(int32_t, EXIF_SensingMethod, -1, "EXIF_SENSINGMETHOD", 41495)                                       \
  E(int32_t, EXIF_FileSource, -1, "EXIF_FILESOURCE", 41728)                                             \
  E(int32_t, EXIF_SceneType, -1, "EXIF_SCENETYPE", 41729)                                               \
  P(int32_t, EXIF_XPRating, -1, "EXIF_XPRATING", iopf::EXIF)                                            \
  P(int32_t, EXIF_ExposureMode, -1, "EXIF_EXPOSUREMODE", iopf::EXIF)                                    \
  P(int32_t, EXIF_WhiteBalance, -1, "EXIF_WHITEBALANCE", iopf::EXIF)                                    \
  P(int32_t, EXIF_FocalLengthIn35mmFilm, -1, "EXIF_FOCALLENGTHIN35MMFILM", iopf::EXIF)                  \
  P(int32_t, EXIF_SceneCaptureType, -1, "EXIF_SCENECAPTURETYPE", iopf::EXIF)                            \
  P(int32_t, EXIF_GainControl, -1, "EXIF_GAINCONTROL", iopf::EXIF)                                      \
  P(int32_t, EXIF_Contrast, -1, "EXIF_CONTRAST", iopf::EXIF)                                            \
  P(int32_t, EXIF_Saturation, -1, "EXIF_SATURATION", iopf::EXIF)                                        \
  P(int32_t, EXIF_Sharpness, -1, "EXIF_SHARPNESS", iopf::EXIF)                                          \
  P(int32_t, EXIF_SubjectDistanceRange, -1, "EXIF_SUBJECTDISTANCERANGE", iopf::EXIF)                    \
  P(int32_t, EXIF_SubjectLocationX, -1, "EXIF_SUBJECTLOCATIONX", iopf::EXIF)                            \
  P(int32_t, EXIF_SubjectLocationY, -1, "EXIF_SUBJECTLOCATIONY", iopf::EXIF)                            \
  A(int32_t, 4, EXIF_SubjectArea, kQVMinusOne4, iopf::EXIF)                                            \
  /* EXIF integers, absent = 0 */                                                                      \
  H(int32_t, EXIF_Orientation, 0, "EXIF_ORIENTATION", iopf::EXIF)                                       \
  P(int32_t, EXIF_ResolutionUnit, 0, "EXIF_RESOLUTIONUNIT", iopf::EXIF)                                 \
  E(int32_t, EXIF_ExifImageWidth, 0, "EXIF_EXIFIMAGEWIDTH", 40962)                                      \
  E(int32_t, EXIF_ExifImageHeight, 0, "EXIF_EXIFIMAGEHEIGHT", 40963)                                    \
  A(int32_t, 2, EXIF_ISOSpeedRatings, kQVZero2, iopf::EXIF)                                            \
  /* EXIF doubles, absent = -1 */                                                                      \
  E(double, EXIF_ExposureTime, -1.0, "EXIF_EXPOSURETIME", 33434)                                        \
  E(double, EXIF_FNumber, -1.0, "EXIF_FNUMBER", 33437)                                                  \
  E(double, EXIF_ShutterSpeedValue, -1.0, "EXIF_SHUTTERSPEEDVALUE", 37377)                              \
  E(double, EXIF_ApertureValue, -1.0, "EXIF_APERTUREVALUE", 37378)                                      \
  E(double, EXIF_SubjectDistance, -1.0, "EXIF_SUBJECTDISTANCE", 37382)                                  \
  E(double, EXIF_FocalLength, -1.0, "EXIF_FOCALLENGTH", 37386)                                          \
  E(double, EXIF_FocalPlaneXResolution, -1.0, "EXIF_FOCALPLANEXRESOLUTION", 41486)                      \
  E(double, EXIF_FocalPlaneYResolution, -1.0, "EXIF_FOCALPLANEYRESOLUTION", 41487)                      \
  E(double, EXIF_ExposureIndex, -1.0, "EXIF_EXPOSUREINDEX", 41493)                                      \
  P(double, EXIF_DigitalZoomRatio, -1.0, "EXIF_DIGITALZOOMRATIO", iopf::EXIF)                           \
  P(double, EXIF_Gamma, -1.0, "EXIF_GAMMA", iopf::EXIF)                                                 \
  A(double, 2, EXIF_WhitePoint, kQVMinusOneD2, iopf::EXIF)                                             \
  A(double, 6, EXIF_PrimaryChromaticities, kQVMinusOneD6, iopf::EXIF)                                  \
  A(double, 3, EXIF_YCbCrCoefficients, kQVMinusOneD3, iopf::EXIF)                                      \
  A(double, 6, EXIF_ReferenceBlackWhite, kQVMinusOneD6, iopf::EXIF)                                    \
  /* EXIF doubles, absent = -1000 */                                                                   \
  E(double, EXIF_BrightnessValue, -1000.0, "EXIF_BRIGHTNESSVALUE", 37379)                               \
  E(double, EXIF_ExposureBiasValue, -1000.0, "EXIF_EXPOSUREBIASVALUE", 37380)                           \
  E(double, EXIF_MaxApertureValue, -1000.0, "EXIF_MAXAPERTUREVALUE", 37381)                             \
  /* EXIF and GPS doubles, absent = 0 */                                                               \
  H(double, EXIF_XResolution, 0.0, "EXIF_XRESOLUTION", iopf::EXIF)                                      \
  H(double, EXIF_YResolution, 0.0, "EXIF_YRESOLUTION", iopf::EXIF)                                      \
  E(double, EXIF_CompressedBitsPerPixel, 0.0, "EXIF_COMPRESSEDBITSPERPIXEL", 37122)                     \
  P(double, EXIF_GPSLatitudeDegrees, 0.0, "EXIF_GPSLATITUDEDEGREES", iopf::EXIF)                        \
  P(double, EXIF_GPSLatitudeMinutes, 0.0, "EXIF_GPSLATITUDEMINUTES", iopf::EXIF)                        \
  P(double, EXIF_GPSLatitudeSeconds, 0.0, "EXIF_GPSLATITUDESECONDS", iopf::EXIF)                        \
  P(double, EXIF_GPSLongitudeDegrees, 0.0, "EXIF_GPSLONGITUDEDEGREES", iopf::EXIF)                      \
  P(double, EXIF_GPSLongitudeMinutes, 0.0, "EXIF_GPSLONGITUDEMINUTES", iopf::EXIF)                      \
  P(double, EXIF_GPSLongitudeSeconds, 0.0, "EXIF_GPSLONGITUDESECONDS", iopf::EXIF)                      \
  P(double, EXIF_GPSDestLatitudeDegrees, 0.0, "EXIF_GPSDESTLATITUDEDEGREES", iopf::EXIF)                \
  P(double, EXIF_GPSDestLatitudeMinutes, 0.0, "EXIF_GPSDESTLATITUDEMINUTES", iopf::EXIF)                \
  P(double, EXIF_GPSDestLatitudeSeconds, 0.0, "EXIF_GPSDESTLATITUDESECONDS", iopf::EXIF)                \
  P(double, EXIF_GPSDestLongitudeDegrees, 0.0, "EXIF_GPSDESTLONGITUDEDEGREES", iopf::EXIF)              \
  P(double, EXIF_GPSDestLongitudeMinutes, 0.0, "EXIF_GPSDESTLONGITUDEMINUTES", iopf::EXIF)              \
  P(double, EXIF_GPSDestLongitudeSeconds, 0.0, "EXIF_GPSDESTLONGITUDESECONDS", iopf::EXIF)              \
  P(double, EXIF_GPSAltitude, 0.0, "EXIF_GPSALTITUDE", iopf::EXIF)                                      \
  P(double, EXIF_GPSTimeStampHour, 0.0, "EXIF_GPSTIMESTAMPHOUR", iopf::EXIF)                            \
  P(double, EXIF_GPSTimeStampMinute, 0.0, "EXIF_GPSTIMESTAMPMINUTE", iopf::EXIF)                        \
  P(double, EXIF_GPSTimeStampSecond, 0.0, "EXIF_GPSTIMESTAMPSECOND", iopf::EXIF)                        \
  P(double, EXIF_GPSDOP, 0.0, "EXIF_GPSDOP", iopf::EXIF)                                                \
  P(double, EXIF_GPSSpeed, 0.0, "EXIF_GPSSPEED", iopf::EXIF)                                            \
  P(double, EXIF_GPSTrack, 0.0, "EXIF_GPSTRACK", iopf::EXIF)                                            \
  P(double, EXIF_GPSImgDirection, 0.0, "EXIF_GPSIMGDIRECTION", iopf::EXIF)                              \
  P(double, EXIF_GPSDestBearing, 0.0, "EXIF_GPSDESTBEARING", iopf::EXIF)                                \
  P(double, EXIF_GPSDestDistance, 0.0, "EXIF_GPSDESTDISTANCE", iopf::EXIF)                              \
  /* Formats not specified further */                                                                  \
  P(uint8_t, J2000_ColorSpace, ioJ2000_RGB, "J2000_COLORSPACE", iopf::COMP)                             \
  P(double, J2000_Rate, 0.07, "J2000_RATE", iopf::COMP)                                                 \
  P(uint8_t, J2000_ScalableBy, ioJ2000_Rate, "J2000_SCALABLEBY", iopf::COMP)                            \
  Q(double, DICOM_WindowCenterOffset, 0.0, 0)                                                          \
  Q(uint8_t, DICOM_Range, qvdrAdjust, iopf::COMP)                                                      \
  Q(uint8_t, DICOM_Compression, qvdcUncompressed, iopf::COMP)                                          \
  Q(int32_t, DICOM_JPEGQuality, 80, iopf::COMP)                                                        \
  Q(double, DICOM_J2000Rate, 0.07, iopf::COMP)                                                         \
  Q(double, DICOM_RescaleIntercept, 0.0, iopf::INFO)                                                   \
  Q(double, DICOM_RescaleSlope, 1.0, iopf::INFO)                                                       \
  P(int32_t, PS_PaperWidth, 595, "PS_PAPERWIDTH", 0)                                                    \
  P(int32_t, PS_PaperHeight, 842, "PS_PAPERHEIGHT", 0)                                                  \
  P(uint8_t, PS_Compression, ioPS_G4FAX, "PS_COMPRESSION", iopf::COMP)                                  \
  P(std::string, PS_Title, "No Title", "PS_TITLE", 0)                                                   \
  P(int32_t, PDF_PaperWidth, 595, "PDF_PAPERWIDTH", 0)                                                  \
  P(int32_t, PDF_PaperHeight, 842, "PDF_PAPERHEIGHT", 0)                                                \
  P(uint8_t, PDF_Compression, ioPDF_G4FAX, "PDF_COMPRESSION", iopf::COMP)                               \
  P(std::string, PDF_Title, "", "PDF_TITLE", 0)                                                         \
  P(std::string, PDF_Author, "", "PDF_AUTHOR", 0)                                                       \
  P(std::string, PDF_Subject, "", "PDF_SUBJECT", 0)                                                     \
  P(std::string, PDF_Keywords, "", "PDF_KEYWORDS", 0)                                                   \
  P(std::string, PDF_Creator, "", "PDF_CREATOR", 0)                                                     \
  P(std::string, PDF_Producer, "", "PDF_PRODUCER", 0)                                                   \
  P(bool, RAW_HalfSize, false, "RAW_HALFSIZE", iopf::RO)                                                \
  P(double, RAW_Gamma, 0.6, "RAW_GAMMA", 0)                                                             \
  P(double, RAW_Bright, 1.0, "RAW_BRIGHT", 0)                                                           \
  P(double, RAW_RedScale, 1.0, "RAW_REDSCALE", 0)                                                       \
  P(double, RAW_BlueScale, 1.0, "RAW_BLUESCALE", 0)                                                     \
  P(bool, RAW_QuickInterpolate, true, "RAW_QUICKINTERPOLATE", iopf::RO)                                 \
  P(bool, RAW_UseAutoWB, false, "RAW_USEAUTOWB", iopf::RO)                                              \
  P(bool, RAW_UseCameraWB, false, "RAW_USECAMERAWB", iopf::RO)                                          \
  P(bool, RAW_FourColorRGB, false, "RAW_FOURCOLORRGB", iopf::RO)                                        \
  P(bool, RAW_AutoAdjustColors, false, "RAW_AUTOADJUSTCOLORS", iopf::RO)                                \
  P(std::string, RAW_Camera, "", "RAW_CAMERA", 0)                                                       \
  P(std::string, RAW_ExtraParams, "", "RAW_EXTRAPARAMS", 0)                                             \
  P(bool, RAW_GetExifThumbnail, false, "RAW_GETEXIFTHUMBNAIL", 0)                                       \
  P(uint8_t, BMPRAW_ChannelOrder, coRGB, "BMPRAW_CHANNELORDER", 0)                                      \
  P(uint8_t, BMPRAW_Planes, plInterleaved, "BMPRAW_PLANES", 0)                                          \
  P(int32_t, BMPRAW_RowAlign, 8, "BMPRAW_ROWALIGN", 0)                                                  \
  P(int32_t, BMPRAW_HeaderSize, 0, "BMPRAW_HEADERSIZE", 0)                                              \
  P(uint8_t, BMPRAW_DataFormat, dfBinary, "BMPRAW_DATAFORMAT", 0)                                       \
  P(bool, PSD_LoadLayers, false, "PSD_LOADLAYERS", 0)                                                   \
  P(bool, PSD_ReplaceLayers, true, "PSD_REPLACELAYERS", 0)                                              \
  P(bool, PSD_HasPremultipliedAlpha, false, "PSD_HASPREMULTIPLIEDALPHA", iopf::RO)                      \
  Q(bool, PSD_LargeDocumentFormat, false, 0)                                                           \
  Q(std::string, PSD_SelectLayer, "", 0)                                                               \
  P(double, HDP_ImageQuality, 0.9, "HDP_IMAGEQUALITY", 0)                                               \
  P(bool, HDP_Lossless, false, "HDP_LOSSLESS", 0)                                                       \
  G(int32_t, AVI_FrameCount, ImageCount, "AVI_FRAMECOUNT", 0)                                           \
  P(double, AVI_FrameDelayTime, 0.0, "AVI_FRAMEDELAYTIME", 0)                                           \
  G(int32_t, MEDIAFILE_FrameCount, ImageCount, "MEDIAFILE_FRAMECOUNT", 0)                               \
  P(double, MEDIAFILE_FrameDelayTime, 0.0, "MEDIAFILE_FRAMEDELAYTIME", iopf::KEEP)
