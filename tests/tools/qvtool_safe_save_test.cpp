// qvtool never destroys the file it writes: killed at random moments of a 200-page save, the
// target is the whole old document or the whole new one; a full disk fails with the reason and
// leaves the old file byte for byte; permission bits and symbolic links stay. `convert --all`
// writes every page, read back by libtiff and Pillow.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/safe_replace.h"
#include "support/file_bytes.h"
#include "support/small_fs.h"
#include "support/tempdir.h"

extern char** environ;

using namespace quarvel;
using namespace quarvel::test;

namespace {

const std::string kQvtool = QV_QVTOOL_PATH;
const std::string kPython = "/usr/bin/python3";

bool HavePillow() { return RunCommand(kPython + " -c 'import PIL' 2>/dev/null") == 0; }

// Runs qvtool; its stderr in `err`.
int Qvtool(const TempDir& dir, const std::string& args, std::string& err, const std::string& prefix = "") {
  const std::string errFile = dir.file("qv.err");
  const int status = RunCommand(prefix + kQvtool + " " + args + " >/dev/null 2>'" + errFile + "'");
  const auto e = ReadFileBytes(errFile);
  err.assign(e.begin(), e.end());
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  return status;
}

// A `pages`-page RGB TIFF of w x h noise written by Pillow.
void PillowDocument(const std::string& file, int pages, int w, int h, int seed) {
  const std::string script =
      "import random, sys\n"
      "from PIL import Image\n"
      "random.seed(" + std::to_string(seed) + ")\n"
      "pages = [Image.frombytes('RGB', (" + std::to_string(w) + ", " + std::to_string(h) + "), "
      "random.randbytes(" + std::to_string(3 * w * h) + ")) for _ in range(" + std::to_string(pages) + ")]\n"
      "pages[0].save(sys.argv[1], save_all=True, append_images=pages[1:])\n";
  ASSERT_EQ(RunCommand(kPython + " -c \"" + script + "\" '" + file + "'"), 0);
}

// A digest of every page's RGB bytes as Pillow decodes them, one string per page.
std::vector<std::string> PillowPixels(const std::string& file) {
  const std::string script =
      "import hashlib, sys\n"
      "from PIL import Image, ImageSequence\n"
      "for p in ImageSequence.Iterator(Image.open(sys.argv[1])):\n"
      "    print(p.size, hashlib.sha256(p.convert('RGB').tobytes()).hexdigest())\n";
  std::vector<std::string> pages;
  std::string out = CaptureOutput(kPython + " -c \"" + script + "\" '" + file + "' 2>/dev/null");
  for (size_t at = 0; at < out.size();) {
    const size_t nl = out.find('\n', at);
    pages.push_back(out.substr(at, nl - at));
    at = nl == std::string::npos ? out.size() : nl + 1;
  }
  return pages;
}

bool TiffinfoClean(const std::string& file) {
  return RunCommand("tiffinfo -D '" + file + "' >/dev/null 2>'" + file + ".log' && ! grep -qi error '" + file +
                    ".log'") == 0;
}

std::vector<std::string> LeftoversIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (QVIsSafeReplaceLeftover(e.path().filename().string())) out.push_back(e.path().filename().string());
  return out;
}

// Starts qvtool with `args` (no shell) and kills it after `delay`; true when it ended by itself.
bool RunAndKill(const std::vector<std::string>& args, std::chrono::microseconds delay) {
  std::vector<char*> argv;
  std::vector<std::string> all = {kQvtool};
  all.insert(all.end(), args.begin(), args.end());
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status);
}

}  // namespace

TEST(QvtoolSafeSave, KilledSavesLeaveTheOldOrTheNewDocument) {
  if (!HavePillow() || !HaveProgram("tiffinfo")) GTEST_SKIP() << "Pillow or libtiff tools missing";
  TempDir dir;
  const std::string source = dir.file("source.tif"), target = dir.file("target.tif"), ref = dir.file("ref.tif");
  PillowDocument(source, 200, 300, 200, 1);  // 36 MB
  PillowDocument(dir.file("old.tif"), 3, 50, 40, 2);
  const std::vector<uint8_t> oldBytes = ReadFileBytes(dir.file("old.tif"));
  const std::vector<std::string> args = {"convert", source, target, "--all", "--compression", "packbits"};

  // The whole new document, and how long writing it takes.
  std::string err;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Qvtool(dir, "convert '" + source + "' '" + ref + "' --all --compression packbits", err), 0) << err;
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  const std::vector<uint8_t> newBytes = ReadFileBytes(ref);
  ASSERT_TRUE(TiffinfoClean(ref));
  const std::vector<std::string> pages = PillowPixels(source);
  ASSERT_EQ(pages.size(), 200u);
  ASSERT_EQ(PillowPixels(ref), pages);

  std::mt19937 random(20261213);
  int olds = 0, news = 0;
  for (int k = 0; k < 20; ++k) {
    WriteFileBytes(target, oldBytes);
    // Past the whole run too, so some kills come after the new file took the old one's place.
    const auto delay =
        std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, took.count() * 13 / 10)(random));
    SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " us of " + std::to_string(took.count()));
    RunAndKill(args, delay);
    const std::vector<uint8_t> now = ReadFileBytes(target);
    const bool isOld = now == oldBytes, isNew = now == newBytes;
    EXPECT_TRUE(isOld || isNew) << now.size() << " bytes";
    olds += isOld;
    news += isNew;
  }
  std::printf("[ kills ] 20 kills over %lld us: %d left the old document, %d the new one\n",
              static_cast<long long>(took.count()), olds, news);
  // A later save of the same target cleans up whatever a killed save left.
  ASSERT_EQ(Qvtool(dir, "convert '" + source + "' '" + target + "' --all --compression packbits", err), 0) << err;
  EXPECT_EQ(ReadFileBytes(target), newBytes);
  EXPECT_TRUE(LeftoversIn(dir.path()).empty());
}

TEST(QvtoolSafeSave, FullDiskFailsWithTheReasonAndKeepsTheFile) {
  if (!HavePillow()) GTEST_SKIP() << "Pillow missing";
  TempDir dir;
  const std::string source = dir.file("source.tif");
  PillowDocument(source, 3, 600, 400, 3);  // 720 kB a page: no page fits
  SmallFileSystem fs(512);
  const std::string target = fs.file("doc.tif");
  PillowDocument(target, 1, 100, 100, 4);
  const std::vector<uint8_t> old = ReadFileBytes(target);
  // Without a small file system, a file-size limit stands in for the full disk.
  const std::string prefix = fs.Mounted() ? "" : "ulimit -f 400 && ";
  const std::string reason = fs.Mounted() ? "No space left on device" : "File too large";
  for (const char* how : {"--all", "--page 1", "--all --compression deflate"}) {
    SCOPED_TRACE(how);
    std::string err;
    EXPECT_EQ(Qvtool(dir, "convert '" + source + "' '" + target + "' " + how, err, prefix), 1) << err;
    EXPECT_NE(err.find(reason), std::string::npos) << err;
    EXPECT_EQ(ReadFileBytes(target), old);
    EXPECT_TRUE(LeftoversIn(fs.path()).empty());
  }
}

// convert --all over a 0640 file reached through a symbolic link: every page in, read back by
// libtiff and Pillow with the same pixels; the mode and the link stay.
TEST(QvtoolSafeSave, ConvertAllKeepsModeAndLinks) {
  if (!HavePillow() || !HaveProgram("tiffinfo")) GTEST_SKIP() << "Pillow or libtiff tools missing";
  TempDir dir;
  const std::string source = dir.file("source.tif");
  PillowDocument(source, 5, 64, 48, 5);
  std::filesystem::create_directory(dir.file("real"));
  const std::string real = dir.file("real/doc.tif"), link = dir.file("doc.tif");
  PillowDocument(real, 1, 10, 10, 6);
  ::chmod(real.c_str(), 0640);
  std::filesystem::create_symlink("real/doc.tif", link);
  for (const char* compression : {"none", "packbits", "deflate"}) {
    SCOPED_TRACE(compression);
    std::string err;
    ASSERT_EQ(Qvtool(dir, "convert '" + source + "' '" + link + "' --all --compression " + compression, err), 0)
        << err;
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    struct stat st {};
    ::stat(real.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777u, 0640u);
    EXPECT_TRUE(TiffinfoClean(real));
    const std::vector<std::string> pages = PillowPixels(source);
    EXPECT_EQ(pages.size(), 5u);
    EXPECT_EQ(PillowPixels(real), pages);
  }
}
