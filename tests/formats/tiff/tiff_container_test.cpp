// The container layer on builder-made files: headers, IFD chains (including hostile ones),
// typed values in both byte orders and layouts, the IFD builder, recognisers, page counts,
// the tags reader and page deletion.
#include <gtest/gtest.h>

#include <chrono>

#include "tiff_test_util.h"

namespace quarvel::test {
namespace {

// Builds TIFF files in memory with TiffBuilder and checks the container code that reads and
// rewrites them: header parsing, walking IFD chains (including looping and cut ones), typed tag
// values, the IFD writer, format recognisers, page counting, tag loading and page deletion. Most
// tests are tables of named cases run under SCOPED_TRACE, so a failure names its case. ReadHeader
// and Loaded wrap a byte vector in a TQVMemStream and pass the header's byte order, layout and
// offset size on to a TQVTIFFIFDReader; Pages and AfterDelete do the same for the page counter and
// the deleter. kW and kH are the tag numbers used for width and height.
constexpr uint16_t kW = 256, kH = 257;

// One TIFFReadHeader result: ok is its return value, little and big are the byte order and BigTIFF
// flags, dps is the offset size (the table expects 4 for classic and 8 for BigTIFF), and ifd is
// the first IFD offset.
struct Header {
  bool ok = false, little = false, big = false;
  int32_t dps = 0;
  uint64_t ifd = 0;
};

// The stream is moved to base before the call, and base is passed as well, so an embedded header
// is read where it sits and its IFD offset is judged relative to it. A non-null provided replaces
// the bytes as the header source.
Header ReadHeader(const Bytes& b, int64_t base = 0, const TTIFFHeader* provided = nullptr) {
  TQVMemStream s(b.data(), static_cast<int64_t>(b.size()));
  s.Seek(base, soBeginning);
  Header h;
  h.ok = TIFFReadHeader(s, provided, h.little, h.big, h.dps, h.ifd, base);
  return h;
}

TEST(TiffContainer, Headers) {
  // Pads every header to 64 zero bytes, so the stream length is fixed: a first-IFD offset of 64
  // lies exactly one byte past the end.
  auto bytes = [](std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    b.resize(64, 0);
    return b;
  };
  struct Case {
    const char* name;
    Bytes data;
    bool ok, little, big;
    uint64_t ifd;
  };
  const Case cases[] = {
      {"classic II", bytes({'I', 'I', 42, 0, 8, 0, 0, 0}), true, true, false, 8},
      {"classic MM", bytes({'M', 'M', 0, 42, 0, 0, 0, 10}), true, false, false, 10},
      {"MI is no byte order", bytes({'M', 'I', 42, 0, 8, 0, 0, 0}), false, false, false, 8},
      {"version 41 reads as classic", bytes({'I', 'I', 41, 0, 8, 0, 0, 0}), true, true, false, 8},
      {"BigTIFF", bytes({'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0}), true, true, true, 16},
      {"BigTIFF MM", bytes({'M', 'M', 0, 43, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16}), true, false, true, 16},
      {"BigTIFF offset size 4", bytes({'I', 'I', 43, 0, 4, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0}), false, true, true, 0},
      {"BigTIFF reserved word", bytes({'I', 'I', 43, 0, 8, 0, 1, 0, 16, 0, 0, 0, 0, 0, 0, 0}), false, true, true, 0},
      {"first IFD at 0", bytes({'I', 'I', 42, 0, 0, 0, 0, 0}), false, true, false, 0},
      {"first IFD past the end", bytes({'I', 'I', 42, 0, 64, 0, 0, 0}), false, true, false, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Header h = ReadHeader(c.data);
    EXPECT_EQ(h.ok, c.ok);
    // The fields of a refused header are not compared, so the ifd given for a failing case only
    // documents it.
    if (!c.ok) continue;
    EXPECT_EQ(h.little, c.little);
    EXPECT_EQ(h.big, c.big);
    // The offset size depends only on the layout: 8 for BigTIFF, 4 for classic, whatever the byte
    // order.
    EXPECT_EQ(h.dps, c.big ? 8 : 4);
    EXPECT_EQ(h.ifd, c.ifd);
  }
  // Embedded at 40: the offset is relative to the header and checked as such.
  Bytes embedded(40, 0xEE);
  // The header at 40 names its first IFD at 20. That is absolute 60, which is inside the 64 bytes.
  for (int v : std::initializer_list<int>{'I', 'I', 42, 0, 20, 0, 0, 0}) embedded.push_back(static_cast<uint8_t>(v));
  embedded.resize(64, 0);
  EXPECT_TRUE(ReadHeader(embedded, 40).ok);
  embedded[44] = 30;  // 40 + 30 is past the end although 30 is not
  EXPECT_FALSE(ReadHeader(embedded, 40).ok);
  // A provided header: its byte order, its (swapped) offset, classic layout.
  TTIFFHeader provided{0x4D4D, 42, 0x08000000};
  const Header p = ReadHeader(bytes({}), 0, &provided);
  EXPECT_TRUE(p.ok);
  EXPECT_FALSE(p.little);
  EXPECT_EQ(p.ifd, 8u);
}

// A reader on IFD 0 of `b`.
struct Loaded {
  // Reads the header of b, copies its byte order, layout and offset size into the reader, then
  // reads IFD 0. ok keeps ReadIFD's result and count what it reports. stream is declared before
  // reader, so it exists when reader.Stream is pointed at it.
  explicit Loaded(const Bytes& b) : stream(b.data(), static_cast<int64_t>(b.size())) {
    const Header h = ReadHeader(b);
    reader.Stream = &stream;
    reader.LittleEndian = h.little;
    reader.IsBigTIFF = h.big;
    reader.DataPosSize = h.dps;
    ok = reader.ReadIFD(0, h.ifd, count);
  }
  TQVMemStream stream;
  TQVTIFFIFDReader reader;
  int32_t count = 0;
  bool ok = false;
};

TEST(TiffContainer, ValuesInEveryByteOrderAndLayout) {
  for (bool little : {true, false})
    for (bool big : {false, true}) {
      SCOPED_TRACE(testing::Message() << (little ? "II" : "MM") << (big ? " BigTIFF" : " classic"));
      TiffBuilder b(little, big);
      // Ten entries of mixed types and sizes. Two SHORTs (4 bytes) and three BYTEs fit in the
      // entry field in both layouts. Three LONGs (12 bytes), the rational and the 12-byte ASCII go
      // out of line in both. The four SHORTs (8 bytes) go out of line in classic but sit in the
      // entry in BigTIFF, so the same answers cover both paths.
      b.AddIFD({b.Short(300, {0x0102, 0x0304}), b.Longs(301, {7, 0x89ABCDEF, 9}), b.Rational(302, 3, 4),
                b.Data(303, QVTIFFTYPE_BYTE, 3, {'x', 'y', 'z'}), b.Ascii(304, "hello world"),
                b.Data(305, QVTIFFTYPE_SHORT, 4, b.U16({1, 2, 3, 4})), b.Data(306, QVTIFFTYPE_DOUBLE, 1, b.Num(0x4009200000000000, 8)),
                b.Data(307, QVTIFFTYPE_SRATIONAL, 1, b.U32({0xFFFFFFFF, 1})), b.Rational(308, 1, 0),
                b.Data(309, QVTIFFTYPE_ASCII, 3, {'a', 'b', 0})});
      Loaded l(b.bytes);
      ASSERT_TRUE(l.ok);
      TQVTIFFIFDReader& r = l.reader;
      EXPECT_EQ(r.NumTags, 10);
      const int32_t s = r.FindTAG(300);
      // FindTAG returns the entry index, which is 0 here because 300 is the lowest tag. It returns
      // -1 for an absent tag (see the writer test).
      ASSERT_EQ(s, 0);
      EXPECT_EQ(r.GetDataType(s), QVTIFFTYPE_SHORT);
      EXPECT_EQ(r.GetDataNum(s), 2u);
      EXPECT_EQ(r.GetItem(s, 0), 0x0102u);  // in place: first two bytes of the field
      EXPECT_EQ(r.GetItem(s, 1), 0x0304u);  // then the next two
      EXPECT_EQ(r.ReadInteger(301, -1, 1), 0x89ABCDEF);
      EXPECT_EQ(r.ReadInteger(301, -1, 5), 0);  // past the count: 0, not the default
      // An absent tag gives the caller's default, -1. A present tag read past its count gives 0
      // instead (previous line).
      EXPECT_EQ(r.ReadInteger(999, -1), -1);
      EXPECT_DOUBLE_EQ(r.ReadRational(302, 0, 0), 0.75);
      // The SRATIONAL numerator 0xFFFFFFFF is taken as signed -1, so -1 over 1 gives -1.0.
      EXPECT_DOUBLE_EQ(r.ReadRational(307, 0, 0), -1.0);
      // A zero denominator does not divide: 1 over 0 reads as 1.0, neither the default 0 nor
      // infinity.
      EXPECT_DOUBLE_EQ(r.ReadRational(308, 0, 0), 1.0);
      // GetItem returns the DOUBLE's raw 64-bit pattern, not a converted number.
      EXPECT_EQ(r.GetItem(r.FindTAG(306), 0), 0x4009200000000000u);
      std::vector<uint64_t> arr;
      // The return value is the number of values put into arr: 4, read out of line in classic and
      // from the entry in BigTIFF.
      EXPECT_EQ(r.ReadArrayIntegers(arr, 305), 4);
      EXPECT_EQ(arr, (std::vector<uint64_t>{1, 2, 3, 4}));
      EXPECT_EQ(r.ReadString(304, true), "hello world");
      // With false the result keeps the stored zero, giving 3 characters. With true it stops at
      // the zero.
      EXPECT_EQ(r.ReadString(309, false), std::string("ab\0", 3));
      EXPECT_EQ(r.ReadString(309, true), "ab");
      // Raw data held in the entry comes from the entry, not from "offset" DataPos.
      EXPECT_EQ(r.ReadRawDataAsArrayOfByte(303), (Bytes{'x', 'y', 'z'}));
      int64_t size = 0;
      auto raw = r.ReadRawData(304, size);
      // 12 is the 11 characters plus the terminating zero the Ascii helper stores, and the memcmp
      // compares that zero too.
      ASSERT_EQ(size, 12);
      EXPECT_EQ(std::memcmp(raw.get(), "hello world", 12), 0);
    }
}

TEST(TiffContainer, ValuesOutsideTheStreamAreRefused) {
  TiffBuilder b;
  // Each entry asks for data the stream cannot hold. 300 needs 4000 bytes at 8. 301 has a count of
  // 0xFFFFFFFF. 302 and 305 point near 2^32, where the end offset overflows 32 bits. 303 holds one
  // byte. 304 has type 99, which is not a known type.
  b.AddIFD({b.Raw(300, QVTIFFTYPE_LONG, 1000, 8), b.Raw(301, QVTIFFTYPE_ASCII, 0xFFFFFFFF, 8),
            b.Raw(302, QVTIFFTYPE_BYTE, 0x7FFFFFFF, 0xFFFFFFF0), b.Raw(303, QVTIFFTYPE_BYTE, 1, 0),
            b.Raw(304, 99, 0xFFFFFFFF, 8), b.Raw(305, QVTIFFTYPE_BYTE, 60, 0xFFFFFFF0)});
  Loaded l(b.bytes);
  ASSERT_TRUE(l.ok);
  // arr starts as {42}, so the check below shows that a refused read leaves it untouched rather
  // than cleared.
  std::vector<uint64_t> arr{42};
  EXPECT_EQ(l.reader.ReadArrayIntegers(arr, 300), 0);
  EXPECT_EQ(arr, (std::vector<uint64_t>{42}));
  EXPECT_EQ(l.reader.ReadString(301, true), "");
  EXPECT_TRUE(l.reader.ReadRawDataAsArrayOfByte(302).empty());
  EXPECT_EQ(l.reader.ReadWideString(303), u"");         // fewer than 2 bytes
  EXPECT_EQ(l.reader.ReadArrayIntegers(arr, 304), 0);   // unknown type: no values
  // Index 999 is past the count of 1, so GetItem yields 0.
  EXPECT_EQ(l.reader.GetItem(l.reader.FindTAG(300), 999), 0u);
  EXPECT_EQ(l.reader.ReadWideString(305), u"");
}

TEST(TiffContainer, WideStrings) {
  TiffBuilder b;
  // Two-byte units, low byte first: 'H', 'i', the pair 0x3A,0x26 and a zero unit that ends the
  // string. The expected U+263A shows the pair is read low byte first.
  Bytes text = {'H', 0, 'i', 0, 0x3A, 0x26, 0, 0};
  b.AddIFD({b.Data(40092, QVTIFFTYPE_BYTE, text.size(), text)});
  Loaded l(b.bytes);
  EXPECT_EQ(l.reader.ReadWideString(40092), u"Hi\u263A");
}

// The page count of a file, through the registry's counter.
int32_t Pages(const Bytes& b, int64_t at = 0) {
  // The counter starts at the stream's current position, so at marks where the TIFF begins. The
  // check below shows TIFFEnumImages gives the position back as it found it.
  TQVMemStream s(b.data(), static_cast<int64_t>(b.size()));
  s.Seek(at, soBeginning);
  const int32_t n = TIFFEnumImages(s);
  EXPECT_EQ(s.Position(), at);
  return n;
}

TEST(TiffContainer, ChainsEndOnLoopsAndBadOffsets) {
  // Makes n one-pixel pages whose single pixel holds the page index. It returns the builder
  // together with each IFD's offset, so a case can relink the next pointers.
  auto chain = [](int n, bool big = false) {
    auto b = std::make_unique<TiffBuilder>(true, big);
    std::vector<uint64_t> at;
    for (int i = 0; i < n; ++i) at.push_back(b->AddImage(1, 1, 1, 8, 1, {static_cast<uint8_t>(i)}));
    return std::make_pair(std::move(b), at);
  };
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    int32_t pages;
  };
  const Case cases[] = {
      {"three pages", [&] { return chain(3).first->bytes; }, 3},
      {"self loop", [&] {
         // The last IFD points back at itself. The walk stops there, and each distinct IFD is
         // counted once.
         auto [b, at] = chain(2);
         b->SetNext(at[1], at[1]);
         return b->bytes;
       }, 2},
      {"two-IFD loop", [&] {
         auto [b, at] = chain(2);
         b->SetNext(at[1], at[0]);
         return b->bytes;
       }, 2},
      {"loop back into the middle", [&] {
         // Forty IFDs, with the last linked back to IFD 20. Twenty IFDs repeat, but the count
         // stays 40.
         auto [b, at] = chain(40);
         b->SetNext(at[39], at[20]);
         return b->bytes;
       }, 40},
      {"next offset 4", [&] {
         // A next offset of 4 points into the header. It is refused, so only the first page
         // counts.
         auto [b, at] = chain(2);
         b->SetNext(at[0], 4);
         return b->bytes;
       }, 1},
      // The directory a cut file names but does not hold counts, so that reading it fails.
      {"next offset past the end", [&] {
         auto [b, at] = chain(2);
         b->SetNext(at[1], 1u << 30);
         return b->bytes;
       }, 3},
      {"truncated last IFD is not counted", [&] {
         auto [b, at] = chain(2);
         // Cutting 6 bytes before the last IFD's next-offset slot removes part of its entries, so
         // that IFD fails and only page 0 counts.
         b->bytes.resize(b->NextSlot(at[1]) - 6);
         return b->bytes;
       }, 1},
      {"BigTIFF self loop", [&] {
         auto [b, at] = chain(3, true);
         b->SetNext(at[2], at[2]);
         return b->bytes;
       }, 3},
      {"BigTIFF entry count 2^40", [&] {
         TiffBuilder b(true, true);
         // A lone BigTIFF IFD whose 8-byte entry count is 2^40, followed by only 200 bytes. The
         // count cannot fit, so no page is counted.
         const uint64_t at = b.Append(b.U64({uint64_t{1} << 40}));
         b.Append(Bytes(200, 0));
         b.Link(b.firstSlot, at);
         return b.bytes;
       }, 0},
      {"longer than the cap", [&] {
         TiffBuilder b;
         // QVTIFFMaxIFDs + 3 valid IFDs, of which only QVTIFFMaxIFDs are counted.
         for (int i = 0; i < QVTIFFMaxIFDs + 3; ++i) b.AddIFD({b.Long(kW, {1})});
         return b.bytes;
       }, QVTIFFMaxIFDs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = c.make();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Pages(file), c.pages);
    // The time bound shows that loops, huge entry counts and long chains are cut short instead of
    // being walked at length.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
  // The last page of a truncated chain is still readable by index.
  auto [b, at] = chain(2);
  // A 2-byte cut, against the 6-byte cut above: the last IFD stays readable when it is asked for
  // by index.
  b->bytes.resize(b->NextSlot(at[1]) - 2);
  Loaded l(b->bytes);
  int32_t count = 0;
  EXPECT_TRUE(l.reader.ReadIFD(1, at[0], count));
  EXPECT_EQ(count, 1);
}

// Reading every page of a long file under a chain cache walks the chain once and gives each
// page exactly what an uncached read gives, for whole, truncated and looping chains.
TEST(TiffContainer, ChainCacheWalksOnceWithTheSameAnswers) {
  struct Case {
    const char* name;
    int ifds;
    bool truncateLast, loopBack;
  };
  const Case cases[] = {{"whole", 40, false, false}, {"last IFD cut", 40, true, false}, {"loop", 40, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuilder b;
    std::vector<uint64_t> at;
    // Widths cycle 1, 2, 3, so a page answered from the wrong IFD shows up as a different width.
    for (int i = 0; i < c.ifds; ++i) at.push_back(b.AddImage(1 + i % 3, 1, 1, 8, 1, {1, 2, 3}));
    // Links the last IFD back to IFD 5, making a loop after 40 distinct IFDs.
    if (c.loopBack) b.Link(b.NextSlot(at.back()), at[5]);
    if (c.truncateLast) b.bytes.resize(b.NextSlot(at.back()) - 2);
    TQVMemStream stream(b.bytes.data(), static_cast<int64_t>(b.bytes.size()));
    // Uses a fresh reader for each call, so no answer can come from state left in a reader. Only
    // the cache shared through stream can carry over between calls.
    auto read = [&](int32_t page, int32_t& count, int32_t& tags, uint64_t& width) {
      TQVTIFFIFDReader r;
      r.Stream = &stream;
      const bool ok = r.ReadIFD(page, at[0], count);
      tags = r.NumTags;
      width = ok ? r.GetItem(r.FindTAG(256), 0) : 0;
      return ok;
    };
    struct Answer {
      bool ok;
      int32_t count, tags;
      uint64_t width;
    };
    std::vector<Answer> plain;
    // Asks for pages -1 through c.ifds, which covers a negative index and one past the last IFD.
    for (int32_t page = -1; page <= c.ifds; ++page) {
      Answer a{};
      a.ok = read(page, a.count, a.tags, a.width);
      plain.push_back(a);
    }
    // The cache is built only after the plain answers are collected, so those answers are
    // uncached. Every read below on stream goes through it.
    TQVTIFFChainCache cache(stream);
    for (int32_t page = -1; page <= c.ifds; ++page) {
      SCOPED_TRACE(page);
      Answer a{};
      a.ok = read(page, a.count, a.tags, a.width);
      // page + 1 because the plain answers start at page -1.
      const Answer& e = plain[static_cast<size_t>(page + 1)];
      EXPECT_EQ(a.ok, e.ok);
      EXPECT_EQ(a.count, e.count);
      EXPECT_EQ(a.tags, e.tags);
      EXPECT_EQ(a.width, e.width);
    }
    // One walk serves all 42 reads in every case: whole, cut and looping chains.
    EXPECT_EQ(cache.Walks(), 1);
    // Another stream, or a walk that stops at its page, is not served from the cache.
    TQVMemStream other(b.bytes.data(), static_cast<int64_t>(b.bytes.size()));
    TQVTIFFIFDReader r;
    r.Stream = &other;
    int32_t count = 0;
    EXPECT_TRUE(r.ReadIFD(1, at[0], count));
    r.Stream = &stream;
    // The extra false argument asks for a walk that stops at its page. Together with the read on
    // other above, it leaves the walk count at 1.
    EXPECT_TRUE(r.ReadIFD(2, at[0], count, false));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(cache.Walks(), 1);
  }
}

TEST(TiffContainer, EmbeddedTiffKeepsItsWholeChain) {
  // A TIFF at position 1000 of a larger stream, offsets relative to its header.
  TiffBuilder b;
  for (int i = 0; i < 3; ++i) b.AddImage(2, 1, 1, 8, 1, {1, 2});
  Bytes file(1000, 0xAB);
  file.insert(file.end(), b.bytes.begin(), b.bytes.end());
  // The counter must find all three pages behind 1000 bytes of filler, following IFD offsets taken
  // relative to the header.
  EXPECT_EQ(Pages(file, 1000), 3);
  TQVMemStream s(file.data(), static_cast<int64_t>(file.size()));
  s.Seek(1000, soBeginning);
  for (bool relative : {false, true}) {
    // The recogniser must accept the TIFF at 1000 and give the position back with either setting.
    QVGlobalSettings().UseRelativeStreams = relative;
    EXPECT_TRUE(IsTIFFStream(s));
    EXPECT_EQ(s.Position(), 1000);
  }
  // QVGlobalSettings is process-wide, so the flag is reset to keep later tests unaffected.
  QVGlobalSettings().UseRelativeStreams = false;
  QVInitEngine();
  TQVBitmap bmp;
  TIOParams params;
  // Page 2 is the third page. It can only be reached if every next offset is taken relative to
  // position 1000.
  params.SetImageIndex(2);
  std::unique_ptr<TQVMask> mask;
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting, true);
  int32_t numi = 0;
  TIFFReadStream(&bmp, s, numi, params, progress, false, mask, true, false, false, false, nullptr);
  EXPECT_FALSE(aborting.load());
  EXPECT_EQ(numi, 3);
  // Each page is 2 by 1 with pixel values {1, 2}, so pixel (1,0) is 2.
  EXPECT_EQ(bmp.Pixels(1, 0).r, 2);
}

TEST(TiffContainer, Recognisers) {
  TiffBuilder valid;
  valid.AddImage(1, 1, 1, 8, 1, {0});
  // Runs a recogniser on b and checks that it leaves the stream at position 0, whatever its
  // answer.
  auto is = [](bool (*test)(TQVStream&), const Bytes& b) {
    TQVMemStream s(b.data(), static_cast<int64_t>(b.size()));
    const bool r = test(s);
    EXPECT_EQ(s.Position(), 0);
    return r;
  };
  EXPECT_TRUE(is(IsTIFFStream, valid.bytes));
  // The first 20 bytes hold the header and only part of the IFD.
  EXPECT_FALSE(is(IsTIFFStream, Bytes(valid.bytes.begin(), valid.bytes.begin() + 20)));
  TiffBuilder noLength;
  // Has a width but no height tag, only fillers 300 and 301, and is refused.
  noLength.AddIFD({noLength.Long(kW, {5}), noLength.Long(300, {1}), noLength.Long(301, {1})});
  EXPECT_FALSE(is(IsTIFFStream, noLength.bytes));
  TiffBuilder big(false, true);
  big.AddImage(1, 1, 1, 8, 1, {0});
  EXPECT_TRUE(is(IsTIFFStream, big.bytes));
  EXPECT_FALSE(is(IsTIFFStream, Bytes(100, 'I')));

  struct DngCase {
    const char* name;
    std::function<std::vector<qvtest::TiffTag>(TiffBuilder&)> tags;
    bool dng;
  };
  // DNG cases. DNGVersion counts only when stored as BYTE. PhotometricInterpretation 262 counts
  // for the colour filter array and linear raw values but not for RGB. SubIFDs plus TIFF/EP count
  // for a 160-wide image but not a 4000-wide one.
  const DngCase dng[] = {
      {"DNGVersion BYTE x 4", [](TiffBuilder& b) { return std::vector{b.Data(50706, 1, 4, {1, 4, 0, 0})}; }, true},
      {"DNGVersion as SHORT", [](TiffBuilder& b) { return std::vector{b.Short(50706, {1, 4})}; }, false},
      {"colour filter array", [](TiffBuilder& b) { return std::vector{b.Short(262, {32803})}; }, true},
      {"linear raw", [](TiffBuilder& b) { return std::vector{b.Short(262, {34892})}; }, true},
      {"RGB", [](TiffBuilder& b) { return std::vector{b.Short(262, {2})}; }, false},
      {"small preview with SubIFDs and TIFF/EP",
       [](TiffBuilder& b) { return std::vector{b.Long(kW, {160}), b.Long(kH, {120}), b.Long(330, {8}), b.Data(37398, 1, 4, {1, 0, 0, 0})}; },
       true},
      {"large image with SubIFDs and TIFF/EP",
       [](TiffBuilder& b) { return std::vector{b.Long(kW, {4000}), b.Long(kH, {120}), b.Long(330, {8}), b.Data(37398, 1, 4, {1, 0, 0, 0})}; },
       false},
  };
  for (const DngCase& c : dng)
    for (bool little : {true, false}) {
      SCOPED_TRACE(c.name);
      TiffBuilder b(little);
      b.AddIFD(c.tags(b));
      EXPECT_EQ(is(IsDNGStream, b.bytes), c.dng);
    }
  TiffBuilder hdp;
  hdp.AddIFD({hdp.Long(48129, {1}), hdp.Long(48256, {1}), hdp.Long(48257, {1}), hdp.Long(48320, {1}), hdp.Long(48321, {1})});
  EXPECT_TRUE(is(IsHDPStream, hdp.bytes));
  // Changing the byte-order mark to MM makes the recogniser refuse a file whose tags are otherwise
  // unchanged.
  hdp.bytes[0] = hdp.bytes[1] = 'M';
  EXPECT_FALSE(is(IsHDPStream, hdp.bytes));
  TiffBuilder hdpMissing;
  // Three of the five tags above are not enough.
  hdpMissing.AddIFD({hdpMissing.Long(48129, {1}), hdpMissing.Long(48256, {1}), hdpMissing.Long(48257, {1})});
  EXPECT_FALSE(is(IsHDPStream, hdpMissing.bytes));
}

TEST(TiffContainer, PageCountsAndTagLoading) {
  EXPECT_EQ(Pages({}), 0);
  // Neither an empty stream nor 64 bytes without a TIFF header yields a page.
  EXPECT_EQ(Pages(Bytes(64, 'x')), 0);
  TiffBuilder one;
  one.AddImage(1, 1, 1, 8, 1, {0});
  EXPECT_EQ(Pages(one.bytes), 1);

  TiffBuilder b(false);
  b.AddImage(1, 1, 1, 8, 1, {0}, {b.Ascii(305, "first")});
  // The EXIF IFD is written but kept out of the page chain (false), so the file has two pages. It
  // is reached only through the offset in page 1.
  const uint64_t exif = b.AddIFD({b.Rational(33434, 1, 100), b.Ascii(42016, "abc")}, false);
  b.AddImage(1, 1, 1, 8, 1, {0}, {b.Ascii(305, "second"), b.Long(QVTIFFTAG_EXIFIFD, {exif})});
  TQVMemStream s(b.bytes.data(), static_cast<int64_t>(b.bytes.size()));
  TQVTIFFIFDReader r;
  int32_t numi = 0;
  // Loads page 1's tags into r, and sets numi to the file's page count.
  ASSERT_TRUE(TIFFLoadTags(s, numi, 1, r));
  EXPECT_EQ(numi, 2);
  EXPECT_EQ(r.ReadString(305, true), "second");

  s.Seek(0, soBeginning);
  TQVTIFTagsReader tags(s, 1);
  EXPECT_EQ(tags.Numi(), 2);
  EXPECT_EQ(tags.GetString(305), "second");
  EXPECT_TRUE(tags.TagExists(QVTIFFTAG_EXIFIFD));
  // 7 is "second" plus its terminating zero.
  EXPECT_EQ(tags.TagLength(305), 7);
  EXPECT_EQ(tags.GetInteger(999), 0);
  // Follows the EXIFIFD offset found in the IFD that tags holds.
  TQVTIFTagsReader sub(tags, QVTIFFTAG_EXIFIFD);
  EXPECT_DOUBLE_EQ(sub.GetRational(33434), 0.01);
  EXPECT_EQ(sub.GetMiniString(42016), "abc");

  // TIFFLoadTags is classic only: a BigTIFF header is refused rather than misread.
  TiffBuilder big(true, true);
  big.AddImage(1, 1, 1, 8, 1, {0});
  TQVMemStream bs(big.bytes.data(), static_cast<int64_t>(big.bytes.size()));
  EXPECT_FALSE(TIFFLoadTags(bs, numi, 0, r));
}

TEST(TiffContainer, WriterEntries) {
  TQVMemoryStream out;
  std::atomic<bool> aborting{false};
  // A classic little-endian header whose first-IFD offset is zero. WriteIFD fills that offset in
  // below.
  out.Write("II*\0\0\0\0\0", 8);
  // Leaves the stream at 9, an odd position.
  out.Write("x", 1);  // odd position: the next out-of-line value is aligned
  TQVTIFFIFDWriter w;
  w.WriteString(out, 305, aborting, "four");
  w.WriteString(out, 306, aborting, "fives");
  w.WriteWideString(out, 40091, aborting, u"A");
  w.WriteWideString(out, 40092, aborting, u"Abc");
  w.WriteMultiShort(out, 297, aborting, {3, 7});
  w.WriteMultiShort(out, 320, aborting, {1, 2, 3});
  w.WriteSingleRational(out, 282, nullptr, aborting, 0.5);
  const TQVTIFFIFDWriter::TTagList only = {283};
  w.WriteSingleRational(out, 284, &only, aborting, 2.0);  // not listed: no entry
  w.WriteMultiLongEx(out, 273, aborting, 1, std::vector<uint32_t>{77}.data());
  // The eleven entries below are 305, 306, 40091, 40092, 297, 320, 282, 273, 700, 258 and 256. 284
  // and 269 add none.
  w.WriteArrayOfByte(out, 700, aborting, {1, 2}, QVTIFFTYPE_UNDEFINED);
  w.WriteString(out, 269, aborting, "");  // empty: no entry
  w.WriteSingleShort(258, 8);
  w.WriteSingleLong(kW, 3);
  EXPECT_EQ(w.GetCount(), 11);
  const TTIFFTAG four = w.GetTag(0);
  EXPECT_EQ(four.DataNum, 4u);
  // "four" fits the 4-byte field and is stored in the entry itself with a count of 4.
  EXPECT_EQ(std::memcmp(&four.DataPos, "four", 4), 0);
  const TTIFFTAG fives = w.GetTag(1);
  // "fives" has a count of 6, five characters plus a zero. It goes out of line at an even offset
  // even though the stream was at odd position 9.
  EXPECT_EQ(fives.DataNum, 6u);
  EXPECT_EQ(fives.DataPos % 2, 0u);
  EXPECT_EQ(w.GetTag(2).DataNum, 4u);
  // u"A" is two 16-bit units, 'A' and a zero, which is 4 bytes held in the entry.
  EXPECT_EQ(w.GetTag(2).DataPos, uint32_t{'A'});
  EXPECT_EQ(w.GetTag(3).DataNum, 8u);
  // The two SHORTs are packed into the field, low half first: 3 | 7 << 16.
  EXPECT_EQ(w.GetTag(4).DataPos, 3u | (7u << 16));
  int64_t next = 0;
  const int64_t ifd = w.WriteIFD(out, aborting, 4, next);
  EXPECT_FALSE(aborting.load());
  EXPECT_EQ(ifd % 2, 0);
  // next is where the next-IFD offset goes: the IFD start, then 2 bytes of entry count, then 11
  // entries of 12 bytes.
  EXPECT_EQ(next, ifd + 2 + 11 * 12);
  // Read back with the reader.
  Bytes file(out.Memory(), out.Memory() + out.Size());
  // Loaded finds the IFD, which shows that WriteIFD stored its offset at position 4, the header's
  // first-IFD slot.
  Loaded l(file);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.count, 1);
  // Entries come out sorted by tag, so 256 is first although it was added last.
  EXPECT_EQ(l.reader.GetTag(0), kW);  // sorted
  EXPECT_EQ(l.reader.ReadString(305, true), "four");
  EXPECT_EQ(l.reader.ReadString(306, true), "fives");
  EXPECT_EQ(l.reader.ReadWideString(40092), u"Abc");
  EXPECT_DOUBLE_EQ(l.reader.ReadRational(282, 0, 0), 0.5);
  EXPECT_EQ(l.reader.FindTAG(284), -1);
  EXPECT_EQ(l.reader.ReadInteger(273, 0), 77);
  EXPECT_EQ(l.reader.ReadInteger(320, 0, 2), 3);
  EXPECT_EQ(l.reader.ReadInteger(297, 0, 1), 7);
}

TEST(TiffContainer, WriterReportsShortWrites) {
  // A read-only view stores nothing: every write fails and sets the flag.
  const uint8_t none[1] = {0};
  // A zero-length view over a const buffer.
  TQVMemStream ro(none, 0);
  std::atomic<bool> aborting{false};
  TQVTIFFIFDWriter w;
  w.WriteString(ro, 305, aborting, "a long string");
  EXPECT_TRUE(aborting.load());
}

TEST(TiffContainer, DecimalToFraction) {
  struct Case {
    double v;
    uint32_t n, d;
  };
  for (const Case& c : {Case{0.5, 1, 2}, Case{72, 72, 1}, Case{1.0 / 3, 1, 3}, Case{299.7, 2997, 10}, Case{0, 0, 1},
                        Case{-3, 0, 1}, Case{1e12, 0xFFFFFFFF, 1}}) {
    uint32_t n, d;
    QVDecimalToFraction(c.v, 5e-9, n, d);
    EXPECT_EQ(n, c.n) << c.v;
    EXPECT_EQ(d, c.d) << c.v;
  }
  uint32_t n, d;
  QVDecimalToFraction(3.14159265358979, 5e-9, n, d);
  // The fraction for pi is checked only to within the tolerance, not as a fixed pair.
  EXPECT_NEAR(static_cast<double>(n) / d, 3.14159265358979, 5e-9);
}

// ---------------------------------------------------------------------------------------
// Page deletion on builder files; the outside-tool proof is in the interop test.

Bytes AfterDelete(const Bytes& file, std::vector<int32_t> pages, int32_t& left) {
  // Copies file into a writable memory stream, because the deleter rewrites the stream it is
  // given. It returns the rewritten bytes and sets left to the deleter's return value.
  TQVMemoryStream s;
  s.Write(file.data(), static_cast<int64_t>(file.size()));
  s.Seek(0, soBeginning);
  left = TIFFDeleteImStreamGroup(s, pages.data(), static_cast<int32_t>(pages.size()));
  return Bytes(s.Memory(), s.Memory() + s.Size());
}

TEST(TiffContainer, DeletePagesKeepsTheRest) {
  // Big-endian pages with SHORT strip offsets and EXIF, GPS and Interop blocks.
  TiffBuilder b(false);
  std::vector<uint64_t> starts;
  for (int page = 0; page < 4; ++page) {
    // Each page's 6-byte strip holds 10 + page, so a pixel value tells which original page
    // survived.
    const uint64_t strip = b.Append(Bytes(6, static_cast<uint8_t>(10 + page)));
    // The Interop, EXIF and GPS IFDs stay off the page chain (false). They are reached only
    // through offsets, and Interop only through EXIF.
    const uint64_t interop = b.AddIFD({b.Ascii(1, "R98")}, false);
    const uint64_t exif = b.AddIFD({b.Rational(33434, 1, 100 + page), b.Long(QVTIFFTAG_INTEROPIFD, {interop})}, false);
    const uint64_t gps = b.AddIFD({b.Data(0, 1, 4, {2, 3, 0, 0}), b.Ascii(29, "2024:01:02")}, false);
    starts.push_back(b.AddIFD({b.Long(kW, {3}), b.Long(kH, {2}), b.Short(258, {8}), b.Short(262, {1}),
                               b.Short(273, {strip}), b.Long(279, {6}), b.Ascii(305, "page " + std::to_string(page)),
                               b.Long(QVTIFFTAG_EXIFIFD, {exif}), b.Long(QVTIFFTAG_EXIFGPSIFD, {gps})}));
  }
  int32_t left = 0;
  // Deleting pages 0 and 2 leaves original pages 1 and 3 at indices 0 and 1.
  const Bytes out = AfterDelete(b.bytes, {0, 2}, left);
  EXPECT_EQ(left, 2);
  EXPECT_EQ(Pages(out), 2);
  EXPECT_LT(out.size(), b.bytes.size());
  for (int32_t i = 0; i < 2; ++i) {
    const int32_t page = i == 0 ? 1 : 3;
    SCOPED_TRACE(page);
    auto d = DecodeTiff(out, [i](TIOParams& p) { p.SetImageIndex(i); });
    ASSERT_FALSE(d->aborted);
    // (2,1) is the last pixel of the 3 by 2 strip.
    EXPECT_EQ(d->bitmap.Pixels(2, 1).r, 10 + page);
    EXPECT_TRUE(d->params.EXIF_HasEXIFData());
    TQVMemStream s(out.data(), static_cast<int64_t>(out.size()));
    TQVTIFTagsReader tags(s, i);
    EXPECT_EQ(tags.GetString(305), "page " + std::to_string(page));
    // The SHORT strip offset comes back as LONG after the rebuild.
    EXPECT_EQ(tags.IFD().GetDataType(tags.IFD().FindTAG(273)), QVTIFFTYPE_LONG);
    TQVTIFTagsReader exif(tags, QVTIFFTAG_EXIFIFD);
    EXPECT_DOUBLE_EQ(exif.GetRational(33434), 1.0 / (100 + page));
    TQVTIFTagsReader interop(exif, QVTIFFTAG_INTEROPIFD);
    EXPECT_EQ(interop.GetString(1), "R98");
    TQVTIFTagsReader gps(tags, QVTIFFTAG_EXIFGPSIFD);
    EXPECT_EQ(gps.GetString(29), "2024:01:02");
    // Item 1 of GPS tag 0, stored as bytes {2, 3, 0, 0}.
    EXPECT_EQ(gps.GetIntegerIndexed(0, 1), 3);
  }
}

TEST(TiffContainer, DeleteRefusesWhatItCannotRebuild) {
  auto unchanged = [](const Bytes& file, int32_t expectLeft) {
    // left starts at -1, so each case proves the deleter set it. The file must also come back byte
    // for byte.
    int32_t left = -1;
    const Bytes out = AfterDelete(file, {0}, left);
    EXPECT_EQ(left, expectLeft);
    EXPECT_EQ(out, file);
  };
  {  // a page with SubIFDs
    TiffBuilder b;
    b.AddImage(1, 1, 1, 8, 1, {0});
    // The second page has SubIFDs, so the whole file is left as it was and both pages are
    // reported.
    b.AddImage(1, 1, 1, 8, 1, {0}, {b.Long(QVTIFFTAG_SUBIFD, {8})});
    unchanged(b.bytes, 2);
  }
  {  // BigTIFF
    TiffBuilder b(true, true);
    b.AddImage(1, 1, 1, 8, 1, {0});
    b.AddImage(1, 1, 1, 8, 1, {0});
    unchanged(b.bytes, 2);
  }
  unchanged(Bytes(16, 'z'), 0);
  {  // two thousand pages sharing one large strip: the rebuild would be 200 times the file
    TiffBuilder b;
    const uint64_t strip = b.Append(Bytes(50000, 1));
    for (int i = 0; i < 2000; ++i)
      b.AddIFD({b.Long(kW, {50}), b.Long(kH, {1000}), b.Short(258, {8}), b.Short(262, {1}), b.Long(273, {strip}),
                b.Long(279, {50000})});
    const auto start = std::chrono::steady_clock::now();
    unchanged(b.bytes, 2000);
    // The time bound shows the refusal is decided without copying the shared strip for every page.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
  // Strips outside the source are not copied; the page is kept and the file stays valid.
  TiffBuilder b;
  b.AddImage(1, 1, 1, 8, 1, {0});
  // The middle page has a first strip at 2^30 with a byte count of 0xFFFFFFF0, plus a real 4-byte
  // strip at 8, with RowsPerStrip 2.
  b.AddIFD({b.Long(kW, {4}), b.Long(kH, {4}), b.Short(258, {8}), b.Short(262, {1}), b.Longs(273, {1u << 30, 8}),
            b.Longs(279, {0xFFFFFFF0, 4}), b.Long(278, {2})});
  b.AddImage(1, 1, 1, 8, 1, {9});
  int32_t left = 0;
  const Bytes out = AfterDelete(b.bytes, {0}, left);
  EXPECT_EQ(left, 2);
  // Under 4096 bytes shows the out-of-range strip was not copied.
  EXPECT_LT(out.size(), size_t{4096});
  EXPECT_FALSE(DecodeTiff(out)->aborted);
  // Index 1 is now the original third page, whose single pixel is 9.
  EXPECT_EQ(DecodeTiff(out, [](TIOParams& p) { p.SetImageIndex(1); })->bitmap.Pixels(0, 0).r, 9);
}

}  // namespace
}  // namespace quarvel::test
