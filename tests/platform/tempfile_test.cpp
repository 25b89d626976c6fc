/*
 * Tests temporary-file streams and the memory helpers against the operating system: where the temp
 * folder comes from, how unique names are picked and files created, how a missing folder and a
 * file-size limit fail, and how allocation limits and reused large blocks behave.
 * ScopedStorageSettings puts back the settings a test changes, and SeededNames forces name
 * collisions.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/memory.h"
#include "platform/settings.h"
#include "platform/tempfile.h"
#include "support/tempdir.h"

using namespace quarvel;

namespace {

// The path the kernel reports for an open descriptor.
std::string FdTarget(int fd) {
  // /proc/self/fd/N is a symlink to the open file; a file already unlinked shows as its old path
  // plus " (deleted)".
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
}

// Feeds QVSetTempNameGenerator a fixed list, cycling through it by index, and passes nullptr on
// destruction; list and index are shared_ptr so every copy of the lambda advances the same
// counter.
struct SeededNames {
  explicit SeededNames(std::vector<uint32_t> values) {
    auto shared = std::make_shared<std::vector<uint32_t>>(std::move(values));
    auto index = std::make_shared<size_t>(0);
    QVSetTempNameGenerator([shared, index] { return (*shared)[(*index)++ % shared->size()]; });
  }
  ~SeededNames() { QVSetTempNameGenerator(nullptr); }
};

}  // namespace

TEST(TempFile, FolderRule) {
  test::ScopedStorageSettings keep;
  QVGlobalSettings().DefTempPath = "/some/where";
  EXPECT_EQ(QVGetTempFolder(), "/some/where/");
  QVGlobalSettings().DefTempPath.clear();
  setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(QVGetTempFolder(), "/var/tmp/");
  unsetenv("TMPDIR");
  EXPECT_EQ(QVGetTempFolder(), "/tmp/");
}

TEST(TempFile, PrivateDeletedAtOnceAndNamedByRule) {
  test::TempDir dir;
  auto s = TQVTemporaryFileStream::CreateUnique("IMG", dir.path());
  EXPECT_TRUE(test::IsTempName(s->FileName(), dir.path(), "IMG"));
  // The file is unlinked by the time CreateUnique returns, so the folder stays empty and only the
  // descriptor reaches the data.
  EXPECT_EQ(FdTarget(s->Handle()), s->FileName() + " (deleted)");
  struct stat st {};
  ASSERT_EQ(fstat(s->Handle(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(dir.entries().empty());
  s->SetSize(1 << 20);
  EXPECT_EQ(s->Size(), 1 << 20);
  ASSERT_EQ(fstat(s->Handle(), &st), 0);
  // st_blocks counts 512-byte units, so the size set must be backed by allocated blocks, not a
  // sparse hole.
  EXPECT_GE(st.st_blocks * 512, 1 << 20) << "growth must reserve the space";
}

TEST(TempFile, PlantedSymlinkAndTakenNamesAreSkipped) {
  test::TempDir dir;
  // The generator yields 0x11 twice, then 0x22 and 0x33; 0x11 is a planted symlink and 0x22 an
  // existing file, so the stream ends on IMG-00000033.tmp.
  SeededNames seed({0x11, 0x11, 0x22, 0x33});
  const std::string first = dir.path() + "/IMG-00000011.tmp";
  const std::string target = dir.file("victim");
  { std::ofstream(target) << "keep"; }
  ASSERT_EQ(symlink(target.c_str(), first.c_str()), 0);
  { std::ofstream(dir.file("IMG-00000022.tmp")) << "taken"; }
  auto s = TQVTemporaryFileStream::CreateUnique("IMG", dir.path());
  EXPECT_EQ(s->FileName(), dir.path() + "/IMG-00000033.tmp");
  s->WriteBuffer("x", 1);
  std::ifstream in(target);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(first));
}

TEST(TempFile, UncreatableFolderRaisesUnableToCreate) {
  try {
    TQVTemporaryFileStream::CreateUnique("IMG", "/nonexistent-folder-qv");
    FAIL();
  } catch (const EQVInOutError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Unable to create /nonexistent-folder-qv/IMG-", 0), 0u);
  }
}

TEST(TempFile, SizeLimitFailsAtReservation) {
  test::TempDir dir;
  // The limit is set in a child so RLIMIT_FSIZE never applies to the test process; exit 0 means
  // SetSize threw EQVWriteError, 2 another exception, 1 none.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Ignoring SIGXFSZ turns the over-limit write into an error return instead of killing the
    // child.
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{1 << 20, 1 << 20};
    setrlimit(RLIMIT_FSIZE, &lim);
    auto s = TQVTemporaryFileStream::CreateUnique("IMG", dir.path());
    try {
      s->SetSize(8 << 20);
    } catch (const EQVWriteError&) {
      _exit(0);
    } catch (...) {
      _exit(2);
    }
    _exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Memory, QueryAndAllocationLimit) {
  const int64_t total = QVGetMemory(false);
  const int64_t avail = QVGetMemory(true);
  EXPECT_GT(total, 0);
  EXPECT_GT(avail, 0);
  EXPECT_LE(avail, total);
  test::ScopedStorageSettings keep;
  QVSetAllocationLimit(1000);
  EXPECT_EQ(QVAutoAlloc(1001), nullptr);
  EXPECT_EQ(QVSystemAlloc(1001), nullptr);
  void* p = QVAutoAlloc(1000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(static_cast<uint8_t*>(p)[i], 0);
  QVAutoFree(p);
  // QVAutoFree takes the pointer by reference and sets it to null.
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(QVAutoAlloc(-1), nullptr);
}

// Large blocks given back are handed out again: cleared for QVAutoAlloc, whatever their last
// owner left in them, and of a size close to the one asked for.
TEST(Memory, LargeBlocksComeBackCleared) {
  for (int64_t size : {int64_t{5} << 20, int64_t{26} << 20}) {
    for (int round = 0; round < 3; ++round) {
      auto* p = static_cast<uint8_t*>(QVAutoAllocUncleared(size));
      ASSERT_NE(p, nullptr);
      std::memset(p, 0xA5, static_cast<size_t>(size));
      void* v = p;
      QVAutoFree(v);
      // Asking 4096 bytes less than the freed block may get the same block back, and it must
      // arrive zeroed despite the 0xA5 fill.
      auto* q = static_cast<uint8_t*>(QVAutoAlloc(size - 4096));
      ASSERT_NE(q, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 16, 0u);
      size_t nonZero = 0;
      for (int64_t i = 0; i < size - 4096; ++i) nonZero += q[i] != 0;
      EXPECT_EQ(nonZero, 0u) << size << " bytes, round " << round;
      void* w = q;
      QVAutoFree(w);
    }
  }
  // A much smaller request does not take a large block, and a larger one does not overrun it.
  void* big = QVAutoAllocUncleared(int64_t{32} << 20);
  QVAutoFree(big);
  auto* small = static_cast<uint8_t*>(QVAutoAlloc(int64_t{6} << 20));
  auto* larger = static_cast<uint8_t*>(QVAutoAlloc(int64_t{40} << 20));
  ASSERT_TRUE(small && larger);
  small[(int64_t{6} << 20) - 1] = 1;
  larger[(int64_t{40} << 20) - 1] = 1;
  void* a = small;
  void* b = larger;
  QVAutoFree(a);
  QVAutoFree(b);
}
