/*
 * Tests positioned copying and reading on raw file descriptors in a temporary folder.
 * QVFileCopyRange copies a span from one offset of the input to an offset of the output and
 * returns the count copied. QVFileReadAt reads at a given offset. When either moves less than
 * asked, it fills a text reason, which the test searches for the sizes and offsets involved.
 */
#include "platform/file_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/file_bytes.h"
#include "support/tempdir.h"

using namespace quarvel;

namespace {

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  // Byte i is (7i + i/251) mod 256, so the pattern does not simply repeat every 256 bytes and a
  // copy from a shifted offset is caught.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

}  // namespace

TEST(FileCopy, RangesLandWhereAskedAndShortSourcesSayHowShort) {
  test::TempDir dir;
  const std::vector<uint8_t> source = Pattern(300000);
  test::WriteFileBytes(dir.file("in"), source);
  const int in = ::open(dir.file("in").c_str(), O_RDONLY);
  const int out = ::open(dir.file("out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  std::string why;
  // Two pieces out of order, the second leaving a gap of zeros.
  EXPECT_EQ(QVFileCopyRange(in, 1000, out, 5, 200000, why), 200000) << why;
  EXPECT_EQ(QVFileCopyRange(in, 7, out, 0, 5, why), 5) << why;
  // The output ends at 200005 here, so writing at 200010 leaves five unwritten bytes that read
  // back as zeros.
  EXPECT_EQ(QVFileCopyRange(in, 0, out, 200010, 3, why), 3) << why;
  std::vector<uint8_t> expected(source.begin() + 7, source.begin() + 12);
  expected.insert(expected.end(), source.begin() + 1000, source.begin() + 201000);
  expected.insert(expected.end(), {0, 0, 0, 0, 0, source[0], source[1], source[2]});
  EXPECT_TRUE(test::ReadFileBytes(dir.file("out")) == expected);
  EXPECT_TRUE(why.empty()) << why;

  // The source ends 100 bytes into what is asked.
  EXPECT_EQ(QVFileCopyRange(in, 299900, out, 0, 4096, why), 100);
  EXPECT_NE(why.find("copying 4096 bytes from byte 299900 stopped after 100"), std::string::npos) << why;
  std::vector<uint8_t> buffer(50);
  why.clear();
  // 299980 + 50 passes the end by 30, so 20 bytes are read.
  EXPECT_EQ(QVFileReadAt(in, 299980, buffer.data(), 50, why), 20);
  EXPECT_NE(why.find("ends 20 bytes into the 50"), std::string::npos) << why;

  // A pipe takes no positioned writes: the kernel refuses, the buffered path says why.
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  why.clear();
  EXPECT_EQ(QVFileCopyRange(in, 0, pipeEnds[1], 0, 10, why), 0);
  EXPECT_NE(why.find("writing 10 bytes at byte 0 of the output failed"), std::string::npos) << why;
  for (int fd : {in, out, pipeEnds[0], pipeEnds[1]}) ::close(fd);
}
