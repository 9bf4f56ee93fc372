/*
 * Tests MimeTable's built-in entries and case fallback, its loading of globs2 and mime.types files
 * written into a temporary directory, and extension().
 */
#include "platform/fileserve/mime_table.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace platform::fileserve {
namespace {

namespace fs = std::filesystem;

class MimeTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kil-mime-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Returns the full path of the written file, ready to pass to loadHost.
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  fs::path dir_;
};

TEST_F(MimeTableTest, BuiltinsAndCaseFallback) {
  MimeTable t;
  EXPECT_EQ(t.lookup(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(t.lookup(".HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(t.lookup(".wasm"), "application/wasm");
  EXPECT_EQ(t.lookup(".gz"), "");
  EXPECT_EQ(t.lookup(""), "");
}

// The first ".gz" entry beats the later, lighter one. ".c" keeps its own charset. The built-in
// ".html" is not replaced. The bracket glob, the plain "README" and the colonless "broken line"
// add nothing.
TEST_F(MimeTableTest, Globs2FirstEntryWinsAndBuiltinsStay) {
  std::string globs = write("globs2",
                            "# comment\n"
                            "50:application/gzip:*.gz\n"
                            "40:application/x-other:*.gz\n"
                            "50:text/x-log:*.log\n"
                            "50:text/x-c;charset=latin1:*.c\n"
                            "50:application/evil:*.html\n"
                            "50:image/x-glob:*.[ch]x\n"
                            "50:text/x-readme:README\n"
                            "50:application/x-Up:*.Up:cs\n"
                            "broken line\n");
  // This file is never read: the second globs2 path opens, so loadHost returns before the
  // mime.types list.
  std::string types = write("mime.types", "application/x-never gz\n");
  MimeTable t;
  // The missing first path is skipped, and loading falls through to the next globs2 path.
  t.loadHost({(dir_ / "missing").string(), globs}, {types});
  EXPECT_EQ(t.lookup(".gz"), "application/gzip");
  EXPECT_EQ(t.lookup(".log"), "text/x-log; charset=utf-8");
  EXPECT_EQ(t.lookup(".c"), "text/x-c;charset=latin1");
  EXPECT_EQ(t.lookup(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(t.lookup(".[ch]x"), "");
  EXPECT_EQ(t.lookup("README"), "");
  EXPECT_EQ(t.lookup(".Up"), "application/x-Up");
  EXPECT_EQ(t.lookup(".up"), "application/x-Up");
  EXPECT_EQ(t.lookup(".UP"), "application/x-Up");
}

// A tab separates fields just as spaces do. The type-only line and the missing "gone" path add
// nothing, and b.types, read last, replaces ".bar".
TEST_F(MimeTableTest, MimeTypesOnlyWithoutGlobs2LaterWins) {
  std::string first = write("a.types",
                            "# type exts\n"
                            "application/x-a   foo bar # trailing comment\n"
                            "text/x-plain\ttxt\n"
                            "lonely/type\n");
  std::string second = write("b.types", "application/x-b bar\n");
  MimeTable t;
  t.loadHost({(dir_ / "no-globs2").string()}, {first, (dir_ / "gone").string(), second});
  EXPECT_EQ(t.lookup(".foo"), "application/x-a");
  EXPECT_EQ(t.lookup(".bar"), "application/x-b");
  EXPECT_EQ(t.lookup(".txt"), "text/x-plain; charset=utf-8");
  // Neither "#" nor the word after it becomes an extension, because the comment ends the field
  // list.
  EXPECT_EQ(t.lookup(".#"), "");
  EXPECT_EQ(t.lookup(".comment"), "");
}

TEST(Extension, LastElementOnly) {
  EXPECT_EQ(extension("demo.tar.gz"), ".gz");
  // The dot lies in a directory name, and the scan stops at the slash before reaching it.
  EXPECT_EQ(extension("a.b/c"), "");
  EXPECT_EQ(extension("dir/x.log"), ".log");
  EXPECT_EQ(extension("noext"), "");
  EXPECT_EQ(extension("trail."), ".");
}

}  // namespace
}  // namespace platform::fileserve
