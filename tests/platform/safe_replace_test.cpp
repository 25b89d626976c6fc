// The safe-replace path: a whole new file or the old one, never a mix; permission bits and
// links kept; folders, FIFOs and devices refused; leftovers of killed saves cleaned up.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/safe_replace.h"
#include "support/file_bytes.h"
#include "support/small_fs.h"
#include "support/tempdir.h"

using namespace quarvel;
using namespace quarvel::test;

namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

bool WriteText(TQVStream& s, const std::string& text) {
  s.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  return true;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777u;
}

unsigned Umask() {
  const mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

// Names in the folder that a save left behind.
std::vector<std::string> Leftovers(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& name : dir.entries())
    if (QVIsSafeReplaceLeftover(name)) out.push_back(name);
  return out;
}

}  // namespace

TEST(SafeReplace, KeepsPermissionBitsAndLinks) {
  struct Case {
    const char* what;
    std::function<std::string(const TempDir&)> setUp;  // the name handed to the save
    const char* replaced;                                // the file that gets the content
    unsigned mode;  // 0: the original file's
  };
  const unsigned fresh = 0666u & ~Umask();
  const std::vector<Case> cases = {
      {"new file", [](const TempDir& d) { return d.file("new.bin"); }, "new.bin", fresh},
      {"existing 0640",
       [](const TempDir& d) {
         WriteFileBytes(d.file("doc.bin"), Bytes("old"));
         ::chmod(d.file("doc.bin").c_str(), 0640);
         return d.file("doc.bin");
       },
       "doc.bin", 0640},
      {"relative link",
       [](const TempDir& d) {
         std::filesystem::create_directory(d.file("real"));
         WriteFileBytes(d.file("real/doc.bin"), Bytes("old"));
         ::chmod(d.file("real/doc.bin").c_str(), 0604);
         std::filesystem::create_symlink("real/doc.bin", d.file("link.bin"));
         return d.file("link.bin");
       },
       "real/doc.bin", 0604},
      {"link to a link",
       [](const TempDir& d) {
         WriteFileBytes(d.file("doc.bin"), Bytes("old"));
         std::filesystem::create_symlink(d.file("doc.bin"), d.file("one.bin"));
         std::filesystem::create_symlink("one.bin", d.file("two.bin"));
         return d.file("two.bin");
       },
       "doc.bin", 0},
      {"dangling link", [](const TempDir& d) {
         std::filesystem::create_symlink("made.bin", d.file("link.bin"));
         return d.file("link.bin");
       },
       "made.bin", fresh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string name = c.setUp(dir);
    const bool wasLink = std::filesystem::is_symlink(name);
    const unsigned before = std::filesystem::exists(dir.file(c.replaced)) ? ModeOf(dir.file(c.replaced)) : c.mode;
    std::string error;
    ASSERT_TRUE(QVSafeWriteFile(name, [](TQVStream& s) { return WriteText(s, "new content"); }, &error)) << error;
    EXPECT_EQ(ReadFileBytes(dir.file(c.replaced)), Bytes("new content"));
    EXPECT_EQ(std::filesystem::is_symlink(name), wasLink);
    EXPECT_EQ(ModeOf(dir.file(c.replaced)), c.mode ? c.mode : before);
    EXPECT_TRUE(Leftovers(dir).empty());
  }
}

// Whatever fails, the target keeps every byte and no new file stays beside it.
TEST(SafeReplace, FailuresLeaveTheTargetAsItWas) {
  struct Case {
    const char* what;
    std::function<bool(TQVStream&)> write;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"writer says no", [](TQVStream& s) { WriteText(s, "half"); return false; }, "the encoder failed"},
      {"writer raises",
       [](TQVStream& s) -> bool {
         WriteText(s, "half");
         throw std::runtime_error("JPEG: image too wide (65501 pixels)");
       },
       "65501 pixels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string target = dir.file("doc.tif");
    WriteFileBytes(target, Bytes("the old document"));
    std::string error;
    EXPECT_FALSE(QVSafeWriteFile(target, c.write, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(ReadFileBytes(target), Bytes("the old document"));
    EXPECT_EQ(dir.entries().size(), 1u);
  }
}

// A full disk (a small tmpfs, or a file-size limit where nothing can be mounted) fails the
// save with the system's reason, also when the writer does not look at what Write returned.
TEST(SafeReplace, FullDiskFailsWithTheReason) {
  SmallFileSystem fs(64);
  const std::string target = fs.file("doc.tif");
  const std::vector<uint8_t> old(20000, 7);
  WriteFileBytes(target, old);
  const std::vector<uint8_t> big(200000, 9);
  for (bool careless : {false, true}) {
    SCOPED_TRACE(careless ? "writer ignores short writes" : "writer raises on short writes");
    std::unique_ptr<ScopedFileSizeLimit> limit;
    if (!fs.Mounted()) limit = std::make_unique<ScopedFileSizeLimit>(50000);
    std::string error;
    const bool ok = QVSafeWriteFile(
        target,
        [&](TQVStream& s) {
          if (careless) s.Write(big.data(), static_cast<int64_t>(big.size()));
          else s.WriteBuffer(big.data(), static_cast<int64_t>(big.size()));
          return true;
        },
        &error);
    limit.reset();
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find(fs.Mounted() ? "No space left on device" : "File too large"), std::string::npos) << error;
    EXPECT_EQ(ReadFileBytes(target), old);
    size_t names = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(fs.path())) ++names;
    EXPECT_EQ(names, 1u);
  }
}

TEST(SafeReplace, RefusesFoldersFifosAndDevices) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("folder"));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir.file("folder"), "Is a directory"},
      {dir.file("fifo"), "not a regular file"},
      {"/dev/null", "not a regular file"},
      {dir.file("no/such/folder/x.tif"), "No such file or directory"},
      {"", "without a name"},
  };
  for (const auto& [name, reason] : cases) {
    SCOPED_TRACE(name);
    std::string error;
    EXPECT_FALSE(QVSafeWriteFile(name, [](TQVStream& s) { return WriteText(s, "x"); }, &error));
    EXPECT_NE(error.find(reason), std::string::npos) << error;
  }
  EXPECT_TRUE(std::filesystem::is_fifo(dir.file("fifo")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("folder")));
  EXPECT_TRUE(Leftovers(dir).empty());
}

// A save killed after naming its new file leaves it behind; the next save of the same target
// removes it, unless the save that owns it is still running (it holds a lock on it).
TEST(SafeReplace, LeftoversOfKilledSavesGoWithTheNextSave) {
  TempDir dir;
  const std::string target = dir.file("doc.tif");
  WriteFileBytes(target, Bytes("old"));
  const std::string dead = dir.file(".doc.tif.qvsave-0000ABCD.tmp");
  const std::string alive = dir.file(".doc.tif.qvsave-0000BEEF.tmp");
  const std::string other = dir.file(".other.tif.qvsave-0000CAFE.tmp");
  for (const auto& f : {dead, alive, other}) WriteFileBytes(f, Bytes("partial"));
  const int holder = ::open(alive.c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  ASSERT_TRUE(QVSafeWriteFile(target, [](TQVStream& s) { return WriteText(s, "new"); }));
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(alive));
  EXPECT_TRUE(std::filesystem::exists(other));
  ::close(holder);
  EXPECT_EQ(ReadFileBytes(target), Bytes("new"));
}

// The new file can be read back and rewritten before it is committed, as the TIFF writer does
// when it links pages.
TEST(SafeReplace, TheNewFileIsAStreamToReadAndSeek) {
  TempDir dir;
  const std::string target = dir.file("doc.bin");
  TQVSafeReplace file(target);
  EXPECT_FALSE(std::filesystem::exists(target));
  WriteText(file.Stream(), "abcdef");
  file.Stream().Seek(2, soBeginning);
  WriteText(file.Stream(), "XY");
  file.Stream().Seek(0, soBeginning);
  char back[6];
  file.Stream().ReadBuffer(back, 6);
  EXPECT_EQ(std::string(back, 6), "abXYef");
  file.Commit();
  EXPECT_EQ(ReadFileBytes(target), Bytes("abXYef"));
}
