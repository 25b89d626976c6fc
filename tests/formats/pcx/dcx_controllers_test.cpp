// DCX through the controllers: every page one list entry in the multi-image controller, the
// list saved as one DCX that reads back page for page, a failed page saying why, and the
// single-image controller loading a page by its index and inserting pages into a file.
#include <gmock/gmock.h>

#include "formats/pcx/pcx_test_util.h"
#include "image/multibitmap.h"
#include "io/quarvel_io.h"
#include "io/quarvel_mio.h"
#include "support/file_bytes.h"
#include "support/tempdir.h"

using namespace quarvel;
using namespace quarvel::test;
using ::testing::HasSubstr;

namespace {

TEST(DcxControllers, PagesLoadAsEntriesAndTheListSavesAsOneDcx) {
  InitOnce();
  TempDir dir;
  Bytes file;
  for (int32_t k = 0; k < 3; ++k) {
    TQVBitmap page(5 + k, 3, qv24RGB);
    FillPicture(page);
    ASSERT_EQ(InsertDCX(file, page, k).Pages, k + 1);
  }
  WriteFileBytes(dir.file("three.dcx"), file);

  TQuarvelMIO mio;
  ASSERT_TRUE(mio.LoadFromFile(dir.file("three.dcx"), false)) << mio.LastError();
  ASSERT_EQ(mio.AttachedQVMBitmap()->ImageCount(), 3);
  EXPECT_EQ(mio.Params(2)->FileType(), ioDCX);
  EXPECT_EQ(mio.Params(2)->Width(), 7);
  EXPECT_EQ(mio.Params(1)->ImageIndex(), 1);

  // Saved over an existing file, which is replaced whole.
  const std::string saved = dir.file("saved.dcx");
  WriteFileBytes(saved, Bytes(10, 'x'));
  ASSERT_TRUE(mio.SaveToFile(saved)) << mio.LastError();
  TQuarvelMIO again;
  ASSERT_TRUE(again.LoadFromFile(saved, false)) << again.LastError();
  ASSERT_EQ(again.AttachedQVMBitmap()->ImageCount(), 3);
  for (int32_t i = 0; i < 3; ++i) {
    TQVBitmap a, b;
    mio.AttachedQVMBitmap()->CopyToQVBitmap(i, &a);
    again.AttachedQVMBitmap()->CopyToQVBitmap(i, &b);
    EXPECT_EQ(RGBOf(a), RGBOf(b)) << "page " << i;
  }

  // The single-image controller reads the page its index names.
  TQVBitmap target;
  TQuarvelIO io(&target);
  io.IOParams().SetImageIndex(2);
  ASSERT_TRUE(io.LoadFromFile(saved, ioDCX)) << io.LastError();
  EXPECT_EQ(io.IOParams().Width(), 7);
  EXPECT_EQ(io.IOParams().ImageCount(), 3);
  EXPECT_EQ(target.Width(), 7);

  // Pages inserted into the file: at an index, and appended when the index is past the end.
  TQVBitmap red(2, 2, qv24RGB);
  Paint(red, TRGB{0, 0, 255});
  TQuarvelIO inserter(&red);
  inserter.IOParams().SetDCX_ImageIndex(1);
  EXPECT_EQ(inserter.InsertToFileDCX(saved), 4) << inserter.LastError();
  inserter.IOParams().SetDCX_ImageIndex(99);
  EXPECT_EQ(inserter.InsertToFileDCX(saved), 5) << inserter.LastError();
  for (const int32_t page : {1, 4}) {
    io.IOParams().SetImageIndex(page);
    ASSERT_TRUE(io.LoadFromFile(saved, ioDCX)) << io.LastError();
    EXPECT_EQ(target.Width(), 2) << page;
  }
  // A file that is not a DCX stays as it was.
  const std::string other = dir.file("other.dcx");
  WriteFileBytes(other, Bytes(200, 7));
  EXPECT_EQ(inserter.InsertToFileDCX(other), 0);
  EXPECT_THAT(inserter.LastError(), HasSubstr("magic number"));
  EXPECT_EQ(ReadFileBytes(other), Bytes(200, 7));

  // A page that cannot be read ends the load with the pages before it and says why.
  Bytes broken = file;
  Put32(broken, 8, static_cast<uint32_t>(broken.size() - 10));
  WriteFileBytes(dir.file("broken.dcx"), broken);
  TQuarvelMIO third;
  EXPECT_FALSE(third.LoadFromFile(dir.file("broken.dcx"), false));
  EXPECT_EQ(third.AttachedQVMBitmap()->ImageCount(), 1);
  EXPECT_THAT(third.LastError(), HasSubstr("page 1: PCX:"));
}

}  // namespace
