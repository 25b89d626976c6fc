// The three commands with a scripted chooser, recorded message boxes and fake controllers.
#include <QTest>
#include <algorithm>
#include <functional>
#include <thread>

#include "app/commands.h"
#include "app_fakes.h"
#include "app_tests.h"
#include "io/io_params.h"
#include "platform/stream.h"

using namespace quarvel;
using namespace quarvel::testing;

namespace {

// The success texts the commands report; Error makes the matching error box.
const Box kLoadOk{false, "Load ok"};
const Box kStreamOk{false, "Stream ok"};
const Box kClearOk{false, "Clear ok"};
Box Error(const std::string& text) { return Box{true, text}; }

// One command sequence on a fresh grid.
struct Row {
  const char* name;
  int32_t imagesBefore;  // blank pages appended before, without a controller
  std::vector<std::optional<std::string>> answers;
  const char* presses;  // L(oad), S(tream), C(lear)
  SaveMode save;
  std::vector<Box> boxes;
  // countAfter, mioAfter and saves are checked after the presses: the image count, whether the
  // grid created its multi-image controller, and the fake encoder's save count.
  int32_t countAfter;
  bool mioAfter;
  int32_t saves;
};

// Three blank pages, fake controllers, recorded boxes.
struct StreamFixture {
  // Members are built in declaration order: the log before the controller factories that refer to
  // it, and those before the grid, which takes its controllers from them; destruction reverses
  // this order.
  SaveLog log;
  ControllerScope controllers{log};
  TQuarvelMView grid{false};
  BoxRecorder boxes;
  // The chooser is null because the fixture's tests only press Stream.
  TQVShellCommands commands{grid, "/", nullptr, boxes.Notifier()};
  StreamFixture() {
    for (int32_t i = 0; i < 3; ++i) grid.AppendImage(20, 10, qv24RGB);
  }
};

}  // namespace

// Each private slot runs as one Qt test case.
class CommandsTest : public QObject {
  Q_OBJECT

 private slots:
  void commandTable();
  void streamRewindsEmptiesAndMarksJpeg();
  void streamCountsImagesTheListLostMidway();
  void loadBatchesDisplayUpdatesAndIsBusyOnlyAfterTheChooser();
  void streamCancelEndsAfterTheImagesInFlight();
};

void CommandsTest::commandTable() {
  const std::string dir = "/opt/quarvel/bin/";
  // How many pages a Stream pass encodes at once on this machine.
  const int32_t kPagesAtOnce = std::min<int32_t>(2, std::clamp<int32_t>(std::thread::hardware_concurrency(), 1, 4));
  const std::vector<Row> rows = {
      {"cancel", 0, {std::nullopt}, "L", SaveMode::Ok, {kLoadOk}, 0, false, 0},
      {"cancel with images", 2, {std::nullopt}, "L", SaveMode::Ok, {kLoadOk}, 2, false, 0},
      {"picture file", 0, {"/data/scan.tif"}, "L", SaveMode::Ok, {kLoadOk}, 3, true, 0},
      {"same file twice", 0, {"/data/scan.tif", "/data/scan.tif"}, "LL", SaveMode::Ok, {kLoadOk, kLoadOk}, 6, true, 0},
      {"unknown extension", 0, {"/data/notes.xyz"}, "L", SaveMode::Ok,
       {Error("Could not load \"/data/notes.xyz\"")}, 0, true, 0},
      {"no extension", 0, {"/data/README"}, "L", SaveMode::Ok, {Error("Could not load \"/data/README\"")}, 0, true, 0},
      {"chooser throws", 0, {"!throw"}, "L", SaveMode::Ok, {Error("chooser broke")}, 0, false, 0},
      // Pages are encoded side by side: the second may be under way when the first throws.
      {"encoder throws inside Stream", 2, {}, "S", SaveMode::Throw, {Error("encoder broke")}, 2, true, kPagesAtOnce},
      {"encoder fails", 3, {}, "S", SaveMode::Fail, {Error("Stream failed for 3 of 3 images")}, 3, true, 3},
      {"Stream on an empty list", 0, {}, "S", SaveMode::Ok, {kStreamOk}, 0, false, 0},
      {"Clear on an empty list", 0, {}, "C", SaveMode::Ok, {kClearOk}, 0, false, 0},
      {"Clear then Stream", 3, {}, "CS", SaveMode::Ok, {kClearOk, kStreamOk}, 0, false, 0},
      {"Stream twice", 3, {}, "SS", SaveMode::Ok, {kStreamOk, kStreamOk}, 3, true, 6},
      {"Clear after an error", 0, {"/data/notes.xyz"}, "LC", SaveMode::Ok,
       {Error("Could not load \"/data/notes.xyz\""), kClearOk}, 0, true, 0},
      {"Stream after a thrown Stream", 1, {}, "SS", SaveMode::Throw, {Error("encoder broke"), Error("encoder broke")},
       1, true, 2},
  };
  // Each row gets its own log, factories, grid and chooser, created in that order so the grid
  // picks up this row's fakes.
  for (const Row& row : rows) {
    SaveLog log;
    log.mode = row.save;
    ControllerScope controllers(log);
    TQuarvelMView grid(false);
    // Pages appended here come without a controller, so mioAfter stays false unless a command
    // creates one.
    for (int32_t i = 0; i < row.imagesBefore; ++i) grid.AppendImage(40, 30, qv24RGB);
    BoxRecorder boxes;
    ScriptedChooser chooser{row.answers, {}, 0};
    TQVShellCommands commands(grid, dir, chooser.Chooser(), boxes.Notifier());
    // Every Load inserts three pages when the file has a known extension.
    commands.SetLoadFromFile(FakeLoader(grid, 3));
    // Presses run in string order; any other character is ignored.
    for (const char* p = row.presses; *p; ++p) {
      if (*p == 'L') commands.Load();
      if (*p == 'S') commands.Stream();
      if (*p == 'C') commands.Clear();
    }
    // The failure message names the row and the boxes actually shown.
    const QByteArray where = QByteArray(row.name) + ": " + QByteArray::fromStdString(Describe(boxes.boxes));
    QVERIFY2(boxes.boxes == row.boxes, where.constData());
    QVERIFY2(grid.ImageCount() == row.countAfter, where.constData());
    QVERIFY2(grid.MIOCreated() == row.mioAfter, where.constData());
    QVERIFY2(log.saves == row.saves, where.constData());
    // Every time the chooser opened, it must have started in the folder the commands were given.
    for (const std::string& start : chooser.startDirs) QVERIFY2(start == dir, where.constData());
  }
}

void CommandsTest::streamRewindsEmptiesAndMarksJpeg() {
  StreamFixture f;
  auto& [log, controllers, grid, boxes, commands] = f;
  std::vector<int64_t> streamedSizes;
  // Records each streamed image's size after its save.
  commands.SetOnImageStreamed([&](int32_t, TQVMemoryStream& stream) { streamedSizes.push_back(stream.Size()); });
  commands.Stream();
  commands.Stream();
  QCOMPARE(Describe(boxes.boxes), Describe({kStreamOk, kStreamOk}));
  // Two passes over three images give six saves.
  QCOMPARE(log.saves, 6);
  // Every save starts on an empty stream at position 0 and leaves its bytes behind.
  for (int32_t i = 0; i < 6; ++i) {
    QCOMPARE(log.positionAtStart[i], int64_t{0});
    QCOMPARE(log.sizeAtStart[i], int64_t{0});
    // The fake encoder writes eight bytes per image.
    QCOMPARE(streamedSizes[static_cast<size_t>(i)], int64_t{8});
  }
  // The save gets JPEG compression through a copy of the live record, which keeps it.
  for (int32_t c : log.compressionSeen) QCOMPARE(c, int32_t{ioTIFF_JPEG});
  // The records live in the grid's controller; the pass must leave ioTIFF_JPEG in each of them.
  for (int32_t i = 0; i < 3; ++i) QCOMPARE(int32_t{grid.MIO()->Params(i)->TIFF_Compression()}, int32_t{ioTIFF_JPEG});
  QCOMPARE(grid.ImageCount(), 3);
}

void CommandsTest::streamCountsImagesTheListLostMidway() {
  StreamFixture f;
  auto& [log, controllers, grid, boxes, commands] = f;
  // Something removes the last image while the first is being written: the count read at
  // the start still says 3, and image 2 has no record any more.
  commands.SetOnImageStreamed([&](int32_t idx, TQVMemoryStream&) {
    // Only the report of image 0 deletes: ImageCount is still 3 then, so index 2 is removed.
    if (idx == 0) grid.DeleteImage(grid.ImageCount() - 1);
  });
  commands.Stream();
  // Images 0 and 1 are saved; image 2, lacking a record, fails without reaching the encoder, which
  // gives 1 of 3 and two saves.
  QCOMPARE(Describe(boxes.boxes), Describe({Error("Stream failed for 1 of 3 images")}));
  QCOMPARE(log.saves, 2);
  QCOMPARE(grid.ImageCount(), 2);
}

void CommandsTest::loadBatchesDisplayUpdatesAndIsBusyOnlyAfterTheChooser() {
  SaveLog log;
  ControllerScope controllers(log);
  TQuarvelMView grid(false);
  std::vector<std::string> events;
  ScriptedChooser chooser{{"/data/a.tif", "/data/b.xyz"}, {}, 0};
  BoxRecorder boxes;
  TQVShellCommands commands(
      grid, "/",
      [&](const std::string& dir) {
        events.push_back("choose");
        // Chooser() makes a new lambda on each call, but it captures the chooser itself, so the
        // answer index carries over between loads.
        return chooser.Chooser()(dir);
      },
      boxes.Notifier());
  commands.SetOnBusy([&](bool busy) { events.push_back(busy ? "busy" : "idle"); });
  TQVProgressView progress;
  progress.Begin = [&](const std::string& text) { events.push_back("begin " + text); };
  progress.End = [&] { events.push_back("end"); };
  commands.SetProgressView(progress);
  const TQVMultiLoadFromFile loader = FakeLoader(grid, 4);
  commands.SetLoadFromFile([&](TQVMultiImageIO& mio, const std::string& name, bool checkUnknown) {
    // Shows whether display updates are held back while the loader runs.
    events.push_back(grid.PaintLockCount() > 0 ? "load locked" : "load unlocked");
    // The expected list has no checkUnknown entry, so the test passes only when the commands pass
    // false.
    if (checkUnknown) events.push_back("checkUnknown");
    return loader(mio, name, checkUnknown);
  });
  // The first load inserts four pages from a.tif; the second fails on the unknown extension and
  // adds none, so four remain.
  commands.Load();
  commands.Load();
  QCOMPARE(Describe(boxes.boxes), Describe({kLoadOk, Error("Could not load \"/data/b.xyz\"")}));
  // The dialog comes up only for a confirmed file and is gone before the box.
  const std::vector<std::string> expected = {"choose", "busy", "begin Loading \"/data/a.tif\"", "load locked", "end",
                                             "idle",   "choose", "busy", "begin Loading \"/data/b.xyz\"",
                                             "load locked", "end", "idle"};
  QVERIFY(events == expected);
  // Paint locks taken around each load must all be released, including the one for the failed
  // load.
  QCOMPARE(grid.PaintLockCount(), 0);
  QCOMPARE(grid.ImageCount(), 4);
}

void CommandsTest::streamCancelEndsAfterTheImagesInFlight() {
  StreamFixture f;
  auto& [log, controllers, grid, boxes, commands] = f;
  // Three more on top of the fixture's three make six.
  for (int32_t i = 0; i < 3; ++i) grid.AppendImage(20, 10, qv24RGB);
  std::vector<std::string> steps;
  int32_t begins = 0, ends = 0;
  TQVProgressView progress;
  progress.Begin = [&](const std::string& text) {
    ++begins;
    QCOMPARE(text, std::string("Streaming 6 images"));
  };
  // The user cancels as the second image is reported.
  progress.Step = [&](const std::string& text, int32_t done, int32_t total) {
    steps.push_back(text);
    // Returning true asks to cancel; only the step reporting 2 of 6 does.
    return done == 2 && total == 6;
  };
  progress.End = [&] { ++ends; };
  commands.SetProgressView(progress);
  commands.Stream();
  QCOMPARE(begins, 1);
  QCOMPARE(ends, 1);
  QVERIFY(steps.size() >= 2);
  QCOMPARE(steps[0], std::string("Streaming image 1 of 6"));
  QCOMPARE(steps[1], std::string("Streaming image 2 of 6"));
  // Images already handed to an encoder are finished and counted; no others are started.
  QVERIFY(log.saves >= 2 && log.saves < 6);
  // The box reports the saves actually made, however many were in flight.
  QCOMPARE(Describe(boxes.boxes),
           Describe({{false, "Stream cancelled after " + std::to_string(log.saves) + " of 6 images"}}));
  // The next press encodes them all again.
  commands.SetProgressView({});
  // With the progress view cleared, the pass is expected to save all six images and report Stream
  // ok.
  const int32_t before = log.saves;
  commands.Stream();
  QCOMPARE(log.saves - before, 6);
  QCOMPARE(boxes.boxes.back(), kStreamOk);
}

int RunCommandsTests(int argc, char** argv) {
  CommandsTest test;
  // Runs every private slot of CommandsTest with the given arguments and returns qExec's result,
  // which is nonzero when a test failed.
  return QTest::qExec(&test, argc, argv);
}

#include "commands_test.moc"
