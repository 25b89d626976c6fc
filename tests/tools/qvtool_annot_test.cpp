// qvtool with TIFF annotations: a converted page carries its marks (the same block of tag
// 32932), and converting every page keeps each page's marks on that page only.
#include <gtest/gtest.h>

#include <string>

#include "formats/tiff/tiff_annot_test_util.h"
#include "formats/tiff/tiff_test_util.h"
#include "support/file_bytes.h"
#include "support/tempdir.h"

namespace quarvel::test {
namespace {

const std::string kQvtool = QV_QVTOOL_PATH;

// The block of tag 32932 of page `page`, as our decoder reads it and writes it again; empty
// when the page has none.
AnnotBytes PageBlock(const Bytes& file, int32_t page) {
  const auto d = DecodeTiff(file, [&](TIOParams& p) { p.SetImageIndex(page); });
  const TIOParams& params = d->params;
  return params.ImagingAnnot() ? SaveToStandardBuffer(*params.ImagingAnnot()) : AnnotBytes{};
}

TEST(QvtoolAnnot, ConvertedPagesKeepTheirMarks) {
  TempDir dir;
  TQVImagingAnnot marks;
  TQVImagingObject& line = marks.AddObject();
  line.attrib = Attrib(qvAnnotStraightLine);
  line.points = {{1, 2}, {300, 400}};
  TQVImagingObject& note = marks.AddObject();
  note.attrib = Attrib(qvAnnotAttachANote, -30);
  note.text = "checked";
  const AnnotBytes block = SaveToStandardBuffer(marks);

  Bytes file;
  for (int32_t i = 0; i < 2; ++i) {
    TQVBitmap page(20, 10, qv24RGB);
    TIOParams params;
    if (i == 0) params.ImagingAnnot()->Assign(&marks);
    params.SetTIFF_ImageIndex(i);
    const Saved saved = Save(&page, params, i > 0, file);
    ASSERT_FALSE(saved.aborted) << saved.reason;
    file = saved.bytes;
  }
  const std::string in = dir.file("in.tif");
  WriteFileBytes(in, file);
  ASSERT_EQ(PageBlock(file, 0), block);

  ASSERT_EQ(RunCommand(kQvtool + " convert " + in + " " + dir.file("one.tif") + " >/dev/null 2>&1"), 0);
  EXPECT_EQ(PageBlock(ReadFileBytes(dir.file("one.tif")), 0), block);

  ASSERT_EQ(RunCommand(kQvtool + " convert " + in + " " + dir.file("all.tif") + " --all >/dev/null 2>&1"), 0);
  const Bytes all = ReadFileBytes(dir.file("all.tif"));
  EXPECT_EQ(PageBlock(all, 0), block);
  EXPECT_TRUE(PageBlock(all, 1).empty());
}

}  // namespace
}  // namespace quarvel::test
