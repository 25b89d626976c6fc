// Metadata segments on our own streams: the refresh before writing, the size rule, ICC
// chunks both ways, XMP segments, the metadata loaders and the injections' placement and
// refusals.
#include <map>

#include "formats/jpeg/jpeg_test_util.h"
#include "image/icc.h"
#include "io/image_resources.h"
#include "io/quarvel_io.h"

using namespace quarvel;
using namespace quarvel::test;

namespace {

// Copies every character of s into a byte vector, embedded zeros included; the identifiers below
// are built with an explicit length so their trailing zero survives, which a plain literal would
// lose.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
// The XMP signature with its terminating zero, 29 bytes; the XMP test expects the packet to start
// right after it, at offset 29, and the oversize case counts these 29 bytes on top of the packet.
const Bytes kXMPId = B(std::string("http://ns.adobe.com/xap/1.0/\0", 29));

// Encodes a 24x16 test image in the given colour space; Assemble uses it as the stream into which
// hand-made header segments are spliced.
Bytes SmallJpeg(uint8_t colorSpace = ioJPEG_YCbCr) {
  TQVBitmap bitmap(24, 16, qv24RGB);
  FillPhoto(bitmap);
  TIOParams params;
  params.SetJPEG_ColorSpace(colorSpace);
  return Encode(bitmap, params);
}

// Length is big-endian and counts its own two bytes plus the payload: a 4-byte payload gives 6,
// written 00 06.
Bytes Segment(uint8_t code, const Bytes& payload) {
  Bytes s = {0xFF, code, static_cast<uint8_t>((payload.size() + 2) >> 8), static_cast<uint8_t>(payload.size() + 2)};
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}

// SOI, the given segments, then `jpeg` from its first quantisation table on.
Bytes Assemble(const Bytes& jpeg, const std::vector<std::pair<uint8_t, Bytes>>& segments) {
  // The result holds SOI, then exactly the given segments, then the tables, frame and scan of
  // jpeg; whatever jpeg carried before its first DQT is left out, so each test controls the whole
  // header.
  Bytes out = {0xFF, 0xD8};
  for (const auto& [code, payload] : segments) {
    const Bytes s = Segment(code, payload);
    out.insert(out.end(), s.begin(), s.end());
  }
  // FindMarker finds FF DB, the first quantisation table; everything from it to the end is copied
  // unchanged.
  out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(FindMarker(jpeg, 0xDB)), jpeg.end());
  return out;
}

// Code and payload of every header segment up to the scan.
std::vector<std::pair<uint8_t, Bytes>> HeaderSegments(const Bytes& jpeg) {
  // Each callback gives the segment's code and its payload's offset and size within the buffer,
  // without marker or length bytes, so the payload is cut straight out of jpeg.
  std::vector<std::pair<uint8_t, Bytes>> out;
  QVJpegWalkHeaderSegments(jpeg.data(), static_cast<int64_t>(jpeg.size()), [&](const TQVJpegSegment& s) {
    out.emplace_back(s.Code, Bytes(jpeg.begin() + s.PayloadOffset, jpeg.begin() + s.PayloadOffset + s.PayloadSize));
  });
  return out;
}
// Renders the header layout as two hex digits and a space per segment, e.g. "E0 DB ", so whole
// layouts compare as one string; the expected strings in these tests stop at the Huffman tables.
std::string Codes(const Bytes& jpeg) {
  std::string out;
  for (const auto& [code, payload] : HeaderSegments(jpeg)) {
    char c[4];
    // c has room for two digits, the space and the terminating zero.
    std::snprintf(c, sizeof c, "%02X ", code);
    out += c;
  }
  return out;
}

// An APP2 payload: the 12-byte signature with its zero, a 1-based sequence number, the chunk
// count, then the part, so the profile bytes begin at offset 14.
Bytes ICCChunk(uint8_t seq, uint8_t count, const Bytes& part) {
  Bytes b = B(std::string("ICC_PROFILE\0", 12));
  b.push_back(seq);
  b.push_back(count);
  b.insert(b.end(), part.begin(), part.end());
  return b;
}

// A real profile padded to `size` bytes with its header's size field fixed.
Bytes PaddedProfile(size_t size) {
  // Starts from the built-in profile so the colour engine can accept it, then zero-pads to size.
  TQVICC icc;
  icc.Assign_AdobeRGB1998();
  Bytes p = icc.Raw();
  p.resize(size, 0);
  // Writes size big-endian into the first four bytes, e.g. 64001 = 0xFA01 gives 00 00 FA 01.
  for (int i = 0; i < 4; ++i) p[static_cast<size_t>(i)] = static_cast<uint8_t>(size >> (24 - 8 * i));
  return p;
}

TEST(JpegMeta, ProfileSplitsIntoChunksAndComesBack) {
  // 64001 bytes at 32000 per chunk gives 32000, 32000 and 1, so three chunks numbered 1 to 3.
  const Bytes profile = PaddedProfile(64001);
  TIOParams params;
  ASSERT_TRUE(params.InputICCProfile()->LoadFromBuffer(profile.data(), static_cast<int64_t>(profile.size())));
  // The stale APP2 must vanish: the loop below requires every APP2 in the output to be a profile
  // chunk.
  params.JPEG_MarkerList().AddMarker(0xE2, B("not a profile").data(), 13);  // every APP2 is replaced
  TQVBitmap bitmap(24, 16, qv24RGB);
  FillPhoto(bitmap);
  const Bytes jpeg = Encode(bitmap, params);
  std::vector<size_t> sizes;
  for (const auto& [code, payload] : HeaderSegments(jpeg))
    if (code == 0xE2) {
      ASSERT_TRUE(QVIsICCChunk(payload.data(), static_cast<int64_t>(payload.size())));
      // Checking against the count so far requires the chunks to be written in sequence order.
      EXPECT_EQ(payload[12], sizes.size() + 1);
      EXPECT_EQ(payload[13], 3);
      sizes.push_back(payload.size() - 14);
    }
  EXPECT_EQ(sizes, (std::vector<size_t>{32000, 32000, 1}));
  TIOParams back;
  TQVMemStream in(jpeg.data(), static_cast<int64_t>(jpeg.size()));
  // The profile read must leave the stream at position 0, so a decode can follow on the same
  // stream.
  QVGetJpegICC(in, back);
  EXPECT_EQ(in.Position(), 0);
  ASSERT_NE(std::as_const(back).InputICCProfile(), nullptr);
  EXPECT_EQ(std::as_const(back).InputICCProfile()->Raw(), profile);

  // A profile needing 256 chunks fails the save before anything is written.
  TIOParams huge;
  // 255 * 32000 + 1 = 8160001 bytes needs 256 chunks, one more than the one-byte sequence and
  // count fields can number.
  const Bytes big = PaddedProfile(255 * 32000 + 1);
  huge.InputICCProfile()->LoadFromBuffer(big.data(), static_cast<int64_t>(big.size()));
  // The check needs the profile accepted as valid; if the colour engine rejects it, the test is
  // skipped instead of failing.
  if (!std::as_const(huge).InputICCProfile()->IsValid()) GTEST_SKIP() << "the colour engine refuses the padded profile";
  TQVMemoryStream out;
  std::atomic<bool> aborting{false};
  TQVFailure failure;
  TProgressRec progress = NullProgressRec(aborting, true, &failure);
  // The save throws, out stays empty so nothing partial was written, and the failure record holds
  // the size in the reason.
  EXPECT_THROW(WriteJpegStream(out, bitmap, huge, progress), EQVJpegException);
  EXPECT_EQ(out.Size(), 0);
  EXPECT_EQ(failure.Reason(), "JPEG: the 8160001-byte colour profile needs more than 255 segments of 32000 bytes");
}

// Chunks out of order are put in sequence; chunks that cannot be placed are dropped; the scan
// ends at the frame header.
TEST(JpegMeta, ProfileReassemblyTakesOneChunkPerSequence) {
  const Bytes jpeg = SmallJpeg();
  const Bytes a(100, 'a'), b(50, 'b'), c(7, 'c');
  // The expected profile when both chunks of a two-chunk set are read: a's 100 bytes, then b's 50.
  const Bytes ab = [&] {
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
  }();
  // Case table: the segments to splice after SOI and the profile the reader should load. The
  // duplicate case shows the first chunk of a sequence wins, sequence 0 and 3 of a count of 2 are
  // ignored, a non-ICC APP2 is passed over, and a lone chunk 2 of 2 still yields b.
  const struct {
    const char* name;
    std::vector<std::pair<uint8_t, Bytes>> segments;
    Bytes profile;  // empty: none loaded
  } cases[] = {
      {"out of order", {{0xE2, ICCChunk(2, 2, b)}, {0xE2, ICCChunk(1, 2, a)}}, ab},
      {"duplicate sequence", {{0xE2, ICCChunk(1, 2, a)}, {0xE2, ICCChunk(1, 2, c)}, {0xE2, ICCChunk(2, 2, b)}}, ab},
      {"sequence 0 and past the count",
       {{0xE2, ICCChunk(0, 2, c)}, {0xE2, ICCChunk(3, 2, c)}, {0xE2, ICCChunk(1, 2, a)}, {0xE2, ICCChunk(2, 2, b)}},
       ab},
      {"count 0", {{0xE2, ICCChunk(1, 0, a)}}, {}},
      {"header only", {{0xE2, B(std::string("ICC_PROFILE\0\1", 13))}}, {}},
      {"other APP2 first", {{0xE2, B("FPXR")}, {0xE2, ICCChunk(1, 1, a)}}, a},
      {"missing chunk", {{0xE2, ICCChunk(2, 2, b)}}, b},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    const Bytes file = Assemble(jpeg, cs.segments);
    TIOParams params;
    TQVMemStream in(file.data(), static_cast<int64_t>(file.size()));
    QVGetJpegICC(in, params);
    const TQVICC* icc = std::as_const(params).InputICCProfile();
    // A missing profile compares as an empty vector, so the cases with an empty expectation
    // require that none is loaded.
    EXPECT_EQ(icc ? icc->Raw() : Bytes(), cs.profile);
  }
  // After the frame header: not read.
  Bytes late = jpeg;
  // The chunk is inserted just before SOS, after the frame header, where the reader no longer
  // looks.
  const Bytes chunk = Segment(0xE2, ICCChunk(1, 1, a));
  late.insert(late.begin() + static_cast<std::ptrdiff_t>(FindMarker(late, 0xDA)), chunk.begin(), chunk.end());
  TIOParams params;
  TQVMemStream in(late.data(), static_cast<int64_t>(late.size()));
  QVGetJpegICC(in, params);
  EXPECT_EQ(std::as_const(params).InputICCProfile(), nullptr);
}

// Whatever order a file has, the reader keeps it (the first APP0 aside).
TEST(JpegMeta, ReaderKeepsStreamOrder) {
  const std::vector<std::pair<uint8_t, Bytes>> segments = {
      {0xE0, B("JFIF")}, {0xFE, B("c1")}, {0xED, B("ps")}, {0xE1, B("one")}, {0xE0, B("second")}, {0xFE, B("c2")}};
  const Bytes file = Assemble(SmallJpeg(), segments);
  TQVBitmap bitmap;
  TIOParams params;
  // A successful decode fills the record's marker list, which is compared below.
  ASSERT_FALSE(Decoder().Run(file, bitmap, params).aborted);
  std::vector<std::pair<uint8_t, Bytes>> got;
  const TQVMarkerList& list = params.JPEG_MarkerList();
  for (int32_t i = 0; i < list.Count(); ++i)
    got.emplace_back(list.MarkerType(i), Bytes(list.MarkerData(i), list.MarkerData(i) + list.MarkerSize(i)));
  // Every segment but the first APP0, in file order.
  const std::vector<std::pair<uint8_t, Bytes>> expected(segments.begin() + 1, segments.end());
  EXPECT_EQ(got, expected);
}

TEST(JpegMeta, XMPSegmentIsFoundWithinItsLength) {
  Bytes seg = kXMPId;
  const std::string packet = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
  seg.insert(seg.end(), packet.begin(), packet.end());
  const uint8_t* p = QVFindXMPFromJpegTag(seg.data(), static_cast<int64_t>(seg.size()));
  // The returned pointer is inside seg, right after the 29-byte signature, not a copy.
  ASSERT_EQ(p, seg.data() + 29);
  // Without a zero byte inside the length there is no packet, whatever follows in memory.
  Bytes noZero(seg.begin(), seg.begin() + 28);
  noZero.push_back('/');
  noZero.push_back('x');
  EXPECT_EQ(QVFindXMPFromJpegTag(noZero.data(), static_cast<int64_t>(noZero.size())), nullptr);
  EXPECT_EQ(QVFindXMPFromJpegTag(seg.data(), 29), nullptr);  // fewer than 30 bytes
  TIOParams params;
  // Loading copies the packet into the record; saving rebuilds signature plus packet byte for byte
  // equal to seg.
  EXPECT_TRUE(QVLoadXMPFromJpegTag(seg.data(), static_cast<int64_t>(seg.size()), params));
  EXPECT_EQ(params.XMP_Info(), packet);
  Bytes saved;
  QVSaveXMPToJpegTag(params, saved);
  EXPECT_EQ(saved, seg);
}

// What the record holds is what the saved file carries: IPTC, XMP and annotations replace
// their segments (stale copies included), other segments travel as they were.
TEST(JpegMeta, SaveRefreshesTheMetadataSegments) {
  TQVBitmap bitmap(24, 16, qv24RGB);
  FillPhoto(bitmap);
  TIOParams params;
  // The record's marker list holds two stale XMP APP1 copies and a comment; the XMP, IPTC and
  // annotation set below must replace the stale copies.
  TQVMarkerList& list = params.JPEG_MarkerList();
  const Bytes oldXMP = [] {
    Bytes b = kXMPId;
    b.push_back('o');
    return b;
  }();
  list.AddMarker(0xE1, oldXMP.data(), static_cast<int64_t>(oldXMP.size()));
  list.AddMarker(0xE1, oldXMP.data(), static_cast<int64_t>(oldXMP.size()));
  list.AddMarker(0xFE, B("kept").data(), 4);
  params.SetXMP_Info("<new/>");
  params.IPTC_Info().AddStringItem(2, 25, "keyword");
  // 16 bytes: the 12-byte tag then "data"; the reader's Data() returns only the bytes after the
  // tag.
  params.QuarvelAnnot().LoadFromBuffer(B("QUARVELANNOTdata").data(), 16);
  const Bytes jpeg = Encode(bitmap, params);
  // Once XMP and IPTC are cleared below, one APP1 and the ED disappear, so of the two stale XMP
  // copies only one XMP segment is written.
  EXPECT_EQ(Codes(jpeg), "E0 E1 E1 ED FE DB DB C0 C4 C4 C4 C4 ");

  TQVBitmap back;
  TIOParams read;
  ASSERT_FALSE(Decoder().Run(jpeg, back, read).aborted);
  EXPECT_EQ(read.XMP_Info(), "<new/>");
  ASSERT_EQ(read.IPTC_Info().Count(), 1);
  EXPECT_EQ(read.IPTC_Info().Strings(0), "keyword");
  // A freshly read list reports no user change, which lets the next save keep the block unchanged.
  EXPECT_FALSE(read.IPTC_Info().UserChanged());
  EXPECT_EQ(read.QuarvelAnnot().Data(), B("data"));
  // Saving the read record again changes nothing: the IPTC is unchanged, so its block is kept.
  EXPECT_EQ(Codes(Encode(back, read)), Codes(jpeg));

  // An emptied IPTC list takes the image-resource block away when nothing else is in it.
  read.IPTC_Info().Clear();
  // With the IPTC list cleared and XMP emptied, the save drops the ED block and the XMP APP1; the
  // comment and the other APP1 remain.
  read.SetXMP_Info("");
  EXPECT_EQ(Codes(Encode(back, read)), "E0 E1 FE DB DB C0 C4 C4 C4 C4 ");
}

// The resolution resource follows the record's resolution; other resources stay.
TEST(JpegMeta, SaveKeepsOtherResourcesOfTheBlock) {
  TQVBitmap bitmap(24, 16, qv24RGB);
  FillPhoto(bitmap);
  // A resolution resource (ID 0x03ED); the save must rewrite it from the record's resolution.
  const Bytes res = {'8', 'B', 'I', 'M', 0x03, 0xED, 2, 'a', 'b', 0, 0, 0, 0, 16,
                     0, 72, 0, 0, 0, 1, 0, 1, 0, 72, 0, 0, 0, 1, 0, 1};
  // A second resource, ID 0x0425, which the save must carry over unchanged.
  const Bytes other = {'8', 'B', 'I', 'M', 0x04, 0x25, 0, 0, 0, 0, 0, 2, 'z', 'z'};
  Bytes block = B(std::string("Photoshop 3.0\0", 14));
  block.insert(block.end(), res.begin(), res.end());
  block.insert(block.end(), other.begin(), other.end());
  TIOParams params;
  params.JPEG_MarkerList().AddMarker(0xED, block.data(), static_cast<int64_t>(block.size()));
  // The new resolution and IPTC item make the encoder rebuild the block rather than copy it.
  params.SetDpi(150);
  params.IPTC_Info().AddStringItem(2, 5, "title");
  const Bytes jpeg = Encode(bitmap, params);
  Bytes saved;
  for (const auto& [code, payload] : HeaderSegments(jpeg))
    if (code == 0xED) saved = payload;
  TQVImageResource r;
  ASSERT_TRUE(QVFindImageResource(saved.data(), static_cast<int64_t>(saved.size()), kQVResourceResolution, r));
  // The second byte of the resolution data must now hold 150.
  EXPECT_EQ(saved[r.DataStart + 1], 150);
  EXPECT_TRUE(QVFindImageResource(saved.data(), static_cast<int64_t>(saved.size()), 0x0425, r));
  TQVIPTCInfoList iptc;
  // The IPTC loader must still find the item within the whole rebuilt block, beside both
  // resources.
  EXPECT_TRUE(iptc.LoadFromStandardBuffer(saved.data(), static_cast<int64_t>(saved.size())));
  EXPECT_EQ(iptc.Strings(0), "title");
}

// Nothing is written corrupt: a segment past 65533 bytes fails the save before the first byte.
TEST(JpegMeta, OversizeSegmentFailsTheSave) {
  TQVBitmap bitmap(24, 16, qv24RGB);
  FillPhoto(bitmap);
  // 65533 is the payload limit: the 16-bit length counts itself, so 65535 - 2. 70000 XMP bytes
  // plus the 29-byte signature gives 70029.
  const struct {
    const char* name;
    size_t xmp, marker;
    const char* reason;
  } cases[] = {
      {"70 KB XMP", 70000, 0, "JPEG: the FFE1 segment (1 of 1) holds 70029 bytes; a segment holds at most 65533"},
      {"65534-byte comment", 0, 65534, "JPEG: the FFFE segment (1 of 1) holds 65534 bytes; a segment holds at most 65533"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIOParams params;
    if (c.xmp) params.SetXMP_Info(std::string(c.xmp, 'x'));
    if (c.marker) params.JPEG_MarkerList().AddMarker(0xFE, Bytes(c.marker, 'c').data(), static_cast<int64_t>(c.marker));
    TQVMemoryStream out;
    std::atomic<bool> aborting{false};
    TQVFailure failure;
    TProgressRec progress = NullProgressRec(aborting, true, &failure);
    EXPECT_THROW(WriteJpegStream(out, bitmap, params, progress), EQVJpegException);
    // Unlike the injections, a failed save also raises the abort flag.
    EXPECT_TRUE(aborting.load());
    EXPECT_EQ(out.Size(), 0);
    EXPECT_EQ(failure.Reason(), c.reason);
  }
  // The controller's file save reports it and leaves the file as it was.
  TempDir dir;
  const std::string path = dir.file("keep.jpg");
  // Pre-existing contents that a failed save must leave untouched.
  WriteFileBytes(path, B("old bytes"));
  TQuarvelIO io;
  io.QVBitmap()->Assign(&bitmap);
  io.IOParams().SetXMP_Info(std::string(70000, 'x'));
  EXPECT_FALSE(io.SaveToFile(path));
  EXPECT_EQ(ReadFileBytes(path), B("old bytes"));
  // The controller's error text carries the segment size from the encoder's reason.
  EXPECT_NE(io.LastError().find("70029 bytes"), std::string::npos) << io.LastError();
}

// ---------------------------------------------------------------------------------------
// Injection

Bytes InjectIPTC(const Bytes& in, const TQVIPTCInfoList& iptc, bool& ok, std::string* why = nullptr) {
  // Runs the IPTC injection from memory to memory; ok receives the result and the output bytes
  // come back even on failure, so tests can check they are empty.
  TQVMemStream input(in.data(), static_cast<int64_t>(in.size()));
  TQVMemoryStream output;
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting, true);
  ok = QVJpegInjectIPTC(input, output, iptc, progress, why);
  // An injection reports failure through its result, never through the abort flag.
  EXPECT_FALSE(aborting.load());
  return Bytes(output.Memory(), output.Memory() + output.Size());
}
// Same as InjectIPTC for a ready EXIF block, which becomes an APP1 payload.
Bytes InjectEXIF(const Bytes& in, const Bytes& block, bool& ok, std::string* why = nullptr) {
  TQVMemStream input(in.data(), static_cast<int64_t>(in.size()));
  TQVMemoryStream output;
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting, true);
  ok = QVJpegInjectEXIFBlock(input, output, block, progress, why);
  EXPECT_FALSE(aborting.load());
  return Bytes(output.Memory(), output.Memory() + output.Size());
}

// The scan data after the header, which an injection must leave as it was.
Bytes ScanOf(const Bytes& jpeg) { return Bytes(jpeg.begin() + static_cast<std::ptrdiff_t>(FindMarker(jpeg, 0xDA)), jpeg.end()); }

TEST(JpegInject, IPTCGoesAfterTheApplicationSegments) {
  const Bytes jpeg = SmallJpeg();
  TQVIPTCInfoList iptc;
  iptc.AddStringItem(2, 25, "k");
  // A minimal EXIF payload and an APP14 payload, used only to give the header application
  // segments.
  const Bytes exif = B(std::string("Exif\0\0", 6)), adobe = B("Adobe");
  const Bytes oldBlock = [] {
    Bytes b = B(std::string("Photoshop 3.0\0", 14));
    const Bytes other = {'8', 'B', 'I', 'M', 0x04, 0x25, 0, 0, 0, 0, 0, 2, 'z', 'z'};
    b.insert(b.end(), other.begin(), other.end());
    return b;
  }();
  // The block goes after the leading run of APPn segments and before the first other segment: with
  // APP1, COM, APP14 it lands before the comment, and an old block is replaced where it stood.
  const struct {
    const char* name;
    std::vector<std::pair<uint8_t, Bytes>> segments;
    const char* codes;
  } cases[] = {
      {"APP0, APP1", {{0xE0, B("JFIF")}, {0xE1, exif}}, "E0 E1 ED DB DB C0 C4 C4 C4 C4 "},
      {"no application segment", {}, "ED DB DB C0 C4 C4 C4 C4 "},
      {"APP1, COM, APP14", {{0xE1, exif}, {0xFE, B("c")}, {0xEE, adobe}}, "E1 ED FE EE DB DB C0 C4 C4 C4 C4 "},
      {"old block between", {{0xE0, B("JFIF")}, {0xED, oldBlock}, {0xE1, exif}}, "E0 ED E1 DB DB C0 C4 C4 C4 C4 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes in = Assemble(jpeg, c.segments);
    bool ok = false;
    // Each case must also leave the scan bytes exactly as they were.
    const Bytes out = InjectIPTC(in, iptc, ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(Codes(out), c.codes);
    EXPECT_EQ(ScanOf(out), ScanOf(in));
    for (const auto& [code, payload] : HeaderSegments(out))
      if (code == 0xED) {
        TQVIPTCInfoList back;
        EXPECT_TRUE(back.LoadFromStandardBuffer(payload.data(), static_cast<int64_t>(payload.size())));
        EXPECT_EQ(back.Strings(0), "k");
        TQVImageResource r;
        // The old block's other resource moved with it.
        EXPECT_EQ(QVFindImageResource(payload.data(), static_cast<int64_t>(payload.size()), 0x0425, r),
                  std::string(c.name) == "old block between");
      }
  }
  // An empty list drops a block that holds nothing else.
  const Bytes onlyIPTC = [&] {
    Bytes b;
    // A block holding only the IPTC data, saved in the standard form the injection reads.
    iptc.SaveToStandardBuffer(b, true);
    return b;
  }();
  bool ok = false;
  // Injecting an empty list removes that block entirely, leaving only the APP0.
  const Bytes out = InjectIPTC(Assemble(jpeg, {{0xE0, B("JFIF")}, {0xED, onlyIPTC}}), TQVIPTCInfoList(), ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(Codes(out), "E0 DB DB C0 C4 C4 C4 C4 ");
}

TEST(JpegInject, EXIFReplacesEveryOldEXIFSegment) {
  const Bytes jpeg = SmallJpeg();
  const Bytes xmp = [] {
    Bytes b = kXMPId;
    b.push_back('x');
    return b;
  }();
  // Two stale EXIF payloads, each 11 bytes: signature with zeros plus a tag telling them apart.
  const Bytes oldA = B(std::string("Exif\0\0old-a", 11)), oldB = B(std::string("Exif\0\0old-b", 11));
  const Bytes fresh = B(std::string("Exif\0\0MM\0*fresh", 16));
  // The fresh block takes the first old EXIF segment's place and every later one is dropped; with
  // no EXIF it goes after APP0, and an XMP APP1 keeps its position.
  const struct {
    const char* name;
    std::vector<std::pair<uint8_t, Bytes>> segments;
    std::vector<Bytes> app1;  // the APP1 payloads afterwards, in order
  } cases[] = {
      {"after APP0", {{0xE0, B("JFIF")}, {0xFE, B("c")}}, {fresh}},
      {"replaces the old one", {{0xE0, B("JFIF")}, {0xE1, oldA}}, {fresh}},
      {"XMP first stays first", {{0xE1, xmp}, {0xE1, oldA}}, {xmp, fresh}},
      {"two old ones", {{0xE0, B("JFIF")}, {0xE1, oldA}, {0xE1, xmp}, {0xE1, oldB}}, {fresh, xmp}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes in = Assemble(jpeg, c.segments);
    bool ok = false;
    const Bytes out = InjectEXIF(in, fresh, ok);
    EXPECT_TRUE(ok);
    std::vector<Bytes> app1;
    for (const auto& [code, payload] : HeaderSegments(out))
      if (code == 0xE1) app1.push_back(payload);
    EXPECT_EQ(app1, c.app1);
    EXPECT_EQ(ScanOf(out), ScanOf(in));
  }
}

// Honest failures: each stops with false, never with the abort flag.
TEST(JpegInject, RefusesWhatItCannotCopy) {
  const Bytes jpeg = SmallJpeg();
  TQVIPTCInfoList iptc;
  iptc.AddStringItem(2, 25, "k");
  // The 10-byte EXIF block injected in every case; the "no place" reason quotes this size.
  const Bytes exif = B(std::string("Exif\0\0II*\0", 10));
  const Bytes withAPP0 = Assemble(jpeg, {{0xE0, B("JFIF")}});
  Bytes fill = withAPP0;
  // An extra FF right after SOI, at byte 2, which the copy refuses.
  fill.insert(fill.begin() + 2, 0xFF);  // a fill byte before the APP0
  Bytes truncated = withAPP0;
  // Byte 4 is the high byte of APP0's length: 00 06 becomes 40 06, i.e. 16390.
  truncated[4] = 0x40;  // the APP0 claims 16390 bytes
  // A 2-byte APP1 payload; it starts at byte 10 because SOI takes 2 and the APP0 takes 8.
  Bytes shortAPP1 = Assemble(jpeg, {{0xE0, B("JFIF")}, {0xE1, B("Ex")}});
  // IPTC injection succeeds on the short APP1 and the no-APP input; EXIF injection needs a
  // signature to test and an APP0 or APP1 to place its segment after.
  const struct {
    const char* name;
    Bytes input;
    bool iptc, exifOk;
    const char* reason;  // of the EXIF injection
  } cases[] = {
      {"empty input", {}, false, false, "JPEG: the input is empty"},
      {"fill byte", fill, false, false, "JPEG: a byte 0xFF after 0xFF at byte 2 is no marker the copy can pass"},
      {"segment past the end", truncated, false, false, nullptr},
      {"APP1 too short for a signature", shortAPP1, true, false,
       "JPEG: the APP1 segment at byte 10 holds 2 bytes, too few for a signature"},
      {"no APP0 or APP1", Assemble(jpeg, {}), true, false,
       "JPEG: the input has no place for the new FFE1 segment (10 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool ok = true;
    InjectIPTC(c.input, iptc, ok);
    EXPECT_EQ(ok, c.iptc);
    std::string why;
    InjectEXIF(c.input, exif, ok, &why);
    EXPECT_EQ(ok, c.exifOk);
    if (c.reason) EXPECT_EQ(why, c.reason);
    else EXPECT_NE(why.find("claims 16390 bytes"), std::string::npos) << why;
  }
  // A block too long for one segment is refused before anything is written.
  bool ok = true;
  std::string why;
  // The 70000-byte block is checked against the 65533-byte limit before any output is written.
  const Bytes out = InjectEXIF(withAPP0, Bytes(70000, 'e'), ok, &why);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(why, "JPEG: the EXIF block holds 70000 bytes; a segment holds at most 65533");
  TQVIPTCInfoList big;
  // A single 70000-byte item makes the rebuilt block too long for one segment, so the IPTC
  // injection refuses it and writes nothing.
  big.AddBufferItem(2, 202, 70000, Bytes(70000, 'b').data());
  EXPECT_TRUE(InjectIPTC(withAPP0, big, ok).empty());
  EXPECT_FALSE(ok);
}

// The file forms replace the file only after a whole copy.
TEST(JpegInject, FileFormsLeaveTheFileOnFailure) {
  TempDir dir;
  const std::string good = dir.file("good.jpg"), bad = dir.file("bad.jpg");
  const Bytes jpeg = Assemble(SmallJpeg(), {{0xE0, B("JFIF")}});
  WriteFileBytes(good, jpeg);
  Bytes broken = jpeg;
  // The same fill byte as in RefusesWhatItCannotCopy, at byte 2 of the file.
  broken.insert(broken.begin() + 2, 0xFF);
  WriteFileBytes(bad, broken);
  TQuarvelIO io;
  io.IOParams().IPTC_Info().AddStringItem(2, 25, "k");
  // The failed injection leaves the file byte for byte as it was and reports the copy's reason
  // without raising abort.
  EXPECT_FALSE(io.InjectJpegIPTC(bad));
  EXPECT_EQ(ReadFileBytes(bad), broken);
  EXPECT_EQ(io.LastError(), "JPEG: a byte 0xFF after 0xFF at byte 2 is no marker the copy can pass");
  EXPECT_FALSE(io.Aborting());
  EXPECT_TRUE(io.InjectJpegIPTC(good));
  EXPECT_EQ(Codes(ReadFileBytes(good)), "E0 ED DB DB C0 C4 C4 C4 C4 ");
  // A missing file fails with some error text.
  EXPECT_FALSE(io.InjectJpegIPTC(dir.file("missing.jpg")));
  EXPECT_FALSE(io.LastError().empty());
}

TEST(JpegInject, ProgressCountsUpOnce) {
  const Bytes in = Assemble(SmallJpeg(), {{0xE0, B("JFIF")}});
  TQVMemStream input(in.data(), static_cast<int64_t>(in.size()));
  TQVMemoryStream output;
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting, true);
  std::vector<int32_t> seen;
  // Records every percentage the injection reports, so the checks below see the whole sequence.
  progress.fOnProgress = [&seen](void*, int32_t p) { seen.push_back(p); };
  TQVIPTCInfoList iptc;
  EXPECT_TRUE(QVJpegInjectIPTC(input, output, iptc, progress));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100);
  // Sorted with no equal neighbours means strictly increasing, ending at 100.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  // With an empty list and no block in the input, the copy is the input.
  EXPECT_EQ(Bytes(output.Memory(), output.Memory() + output.Size()), in);
}

TEST(JpegMeta, UpdateEXIFThumbnailResamplesTheOwnersImage) {
  TQuarvelIO io;
  io.QVBitmap()->Allocate(64, 48, qv24RGB);
  FillPhoto(*io.QVBitmap());
  // The record belongs to io, so the thumbnail is resampled from io's 64x48 bitmap to the 16x12
  // asked for.
  io.IOParams().UpdateEXIFThumbnail(16, 12, 0);
  const TQVBitmap* thumb = std::as_const(io.IOParams()).EXIF_Bitmap();
  ASSERT_NE(thumb, nullptr);
  EXPECT_EQ(thumb->Width(), 16);
  EXPECT_EQ(thumb->Height(), 12);
  TIOParams freeStanding;
  // A record with no owning controller has no image to resample, so no thumbnail is made.
  freeStanding.UpdateEXIFThumbnail(16, 12, 0);
  EXPECT_EQ(std::as_const(freeStanding).EXIF_Bitmap(), nullptr);
}

}  // namespace
