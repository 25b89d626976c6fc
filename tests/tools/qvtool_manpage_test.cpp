// The installed manual page keeps up with the program: every command and option
// `qvtool --help` names is described in tools/qvtool/qvtool.1, and groff reads the page
// without a warning.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/file_bytes.h"
#include "support/tempdir.h"

using namespace quarvel::test;

namespace {

const std::string kQvtool = QV_QVTOOL_PATH;
const std::string kPage = std::string(QV_TEST_SOURCE_DIR) + "/tools/qvtool/qvtool.1";

TEST(QvtoolManPage, DescribesEveryCommandAndOption) {
  const std::string help = CaptureOutput(kQvtool + " --help");
  const std::vector<uint8_t> bytes = ReadFileBytes(kPage);
  ASSERT_FALSE(bytes.empty()) << kPage;
  // The page writes "-" as "\-".
  const std::string page = std::regex_replace(std::string(bytes.begin(), bytes.end()), std::regex(R"(\\-)"), "-");

  std::set<std::string> names;
  const std::regex command(R"(^  ([a-z][a-z-]*) )", std::regex::multiline);
  for (std::sregex_iterator it(help.begin(), help.end(), command), end; it != end; ++it) names.insert((*it)[1]);
  const std::regex option(R"(--[a-z]+)");
  for (std::sregex_iterator it(help.begin(), help.end(), option), end; it != end; ++it) names.insert((*it)[0]);
  ASSERT_GE(names.size(), 8u) << help;  // four commands and their options at least
  for (const std::string& name : names) {
    const bool described = name.starts_with("--") ? page.find(name) != std::string::npos
                                                  : page.find(".BI " + name + " ") != std::string::npos;
    EXPECT_TRUE(described) << "qvtool.1 does not describe " << name;
  }
}

TEST(QvtoolManPage, GroffReadsItWithoutWarnings) {
  if (!HaveProgram("groff")) GTEST_SKIP() << "groff missing";
  EXPECT_EQ(CaptureOutput("groff -man -Tutf8 -ww -z " + kPage + " 2>&1"), "");
}

}  // namespace
