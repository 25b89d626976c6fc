/*
 * Tests the two stream kinds through their shared interface: an in-memory stream that grows when
 * written past its end, and a stream over a file descriptor that reads and writes at its position.
 * Both cut Read short to what is left, and both throw EQVReadError from ReadBuffer when fewer
 * bytes remain than asked.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/stream.h"
#include "support/tempdir.h"

using namespace quarvel;

TEST(MemoryStream, WritePastEndZeroFillsGapAndGrows) {
  TQVMemoryStream s;
  const uint8_t a[3] = {1, 2, 3};
  s.WriteBuffer(a, 3);
  // Seeking to 10 on a 3-byte stream is allowed; the next write fills bytes 3 to 9 with zeros and
  // writes at 10, which gives size 13.
  s.Seek(10, soBeginning);
  s.WriteBuffer(a, 3);
  ASSERT_EQ(s.Size(), 13);
  const uint8_t expect[13] = {1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3};
  EXPECT_EQ(0, std::memcmp(s.Memory(), expect, 13));
  // Geometric growth: a million one-byte appends stay cheap and leave capacity >= size.
  for (int i = 0; i < 1000000; ++i) s.Write(a, 1);
  EXPECT_GE(s.Capacity(), s.Size());
  // Clear gives up the buffer as well as the size, so capacity and Memory both drop to nothing.
  s.Clear();
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Capacity(), 0);
  EXPECT_EQ(s.Memory(), nullptr);
}

TEST(MemoryStream, SeekRulesAndShortTransfers) {
  TQVMemoryStream s;
  s.SetSize(8);
  EXPECT_EQ(s.Seek(-2, soEnd), 6);  // end-relative is size + offset
  EXPECT_THROW(s.Seek(-1, soBeginning), EQVStreamError);
  // The end-relative target would be 8 + INT64_MAX, which does not fit in 64 bits, so it is
  // refused with a throw, as a negative target is.
  EXPECT_THROW(s.Seek(INT64_MAX, soEnd), EQVStreamError);
  uint8_t buf[16];
  s.Seek(6, soBeginning);
  // From position 6 of 8, Read returns the 2 bytes left instead of failing; ReadBuffer below asks
  // for 3 from the same place and throws.
  EXPECT_EQ(s.Read(buf, 16), 2);
  s.Seek(6, soBeginning);
  EXPECT_THROW(s.ReadBuffer(buf, 3), EQVReadError);
  s.Seek(0, soBeginning);
  EXPECT_NO_THROW(s.ReadBuffer(buf, 8));
}

TEST(HandleStream, PositionalIoAndSize) {
  test::TempDir dir;
  const std::string name = dir.file("h.bin");
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  TQVHandleStream s(fd);
  std::vector<uint8_t> data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  s.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(s.Size(), 100000);
  EXPECT_EQ(s.Position(), 100000);
  s.Seek(-10, soEnd);
  std::vector<uint8_t> back(20);
  EXPECT_EQ(s.Read(back.data(), 20), 10);
  EXPECT_EQ(0, std::memcmp(back.data(), data.data() + 99990, 10));
  EXPECT_THROW(s.ReadBuffer(back.data(), 1), EQVReadError);
  s.SetSize(5);
  EXPECT_EQ(s.Size(), 5);
}
