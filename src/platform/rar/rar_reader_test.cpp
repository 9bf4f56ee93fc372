/*
 * Tests the RAR reader against empty volume files created in a temporary directory and against
 * fixture archives in the shared fixtures directory. The first test asks volumeNames for the
 * volume set that starts at a given file. The second opens each fixture with RarReader::open and
 * pulls entries with next() until it yields an empty value. It compares name, kind, host system
 * and attributes in archive order.
 */
#include "platform/rar/rar_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace platform::rar {
namespace {

namespace fs = std::filesystem;
const std::string kFixtures = KIL_SOURCE_DIR "/../shared/fixtures/rar/";

TEST(RarReader, VolumeNamesFollowBothSchemes) {
  char tmpl[] = "/tmp/rarvolXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path d = tmpl;
  // The gaps are deliberate: a.part04, b.r02 and c.part3 are absent, so each expected list stops
  // before its gap, and c.part10.rar is never reached from c.part2.rar.
  for (const char* f : {"a.part01.rar", "a.part02.rar", "a.part03.rar", "a.part05.rar", "b.rar", "b.r00", "b.r01",
                        "b.r03", "c.part1.rar", "c.part2.rar", "c.part10.rar"})
    std::ofstream(d / f) << "x";
  auto names = [&](const char* first) {
    std::vector<std::string> out;
    for (auto& n : volumeNames((d / first).string())) out.push_back(fs::path(n).filename().string());
    return out;
  };
  EXPECT_EQ(names("a.part01.rar"), (std::vector<std::string>{"a.part01.rar", "a.part02.rar", "a.part03.rar"}));
  // Starting from a later volume lists only that volume and the ones after it.
  EXPECT_EQ(names("a.part02.rar"), (std::vector<std::string>{"a.part02.rar", "a.part03.rar"}));
  EXPECT_EQ(names("b.rar"), (std::vector<std::string>{"b.rar", "b.r00", "b.r01"}));
  EXPECT_EQ(names("c.part1.rar"), (std::vector<std::string>{"c.part1.rar", "c.part2.rar"}));
  // A first volume that does not exist on disk still comes back as the only name.
  EXPECT_EQ(names("z.rar"), (std::vector<std::string>{"z.rar"}));
  fs::remove_all(d);
}

// The creator system and stored attributes come from the block headers.
TEST(RarReader, ReportsCreatorSystemAndStoredAttributes) {
  // The Windows values 0x20 and 0x10 are the archive and directory attribute bits. The Unix values
  // are st_mode words with the file type in the high bits: 0100000 regular, 0120000 symlink,
  // 040000 directory.
  struct Want {
    std::string name;
    EntryKind kind;
    HostOs host;
    std::uint32_t attributes;
  };
  struct Case {
    const char* file;
    std::vector<Want> entries;
  } cases[] = {
      {"test_read_format_rar_windows.rar",
       {{"testdir/test.txt", EntryKind::file, HostOs::windows, 0x20},
        {"test.txt", EntryKind::file, HostOs::windows, 0x20},
        {"testshortcut.lnk", EntryKind::file, HostOs::windows, 0x20},
        {"testdir", EntryKind::folder, HostOs::windows, 0x10},
        {"testemptydir", EntryKind::folder, HostOs::windows, 0x10}}},
      {"test_read_format_rar5_symlink.rar",
       {{"file.txt", EntryKind::file, HostOs::unix, 0100644},
        {"symlink.txt", EntryKind::symlink, HostOs::unix, 0120755},
        {"dirlink", EntryKind::symlink, HostOs::unix, 0120755},
        {"dir", EntryKind::folder, HostOs::unix, 040755}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = RarReader::open(kFixtures + c.file);
    ASSERT_TRUE(r) << r.error().text();
    for (const auto& w : c.entries) {
      auto e = (*r)->next();
      ASSERT_TRUE(e && *e);
      EXPECT_EQ((*e)->name, w.name);
      EXPECT_EQ((*e)->kind, w.kind) << w.name;
      EXPECT_EQ((*e)->host, w.host) << w.name;
      EXPECT_EQ((*e)->attributes, w.attributes) << w.name;
    }
    // After the listed entries, next() must succeed with an empty value, so a fixture with more
    // entries than listed fails here.
    auto end = (*r)->next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }
  auto ro = RarReader::open(kFixtures + "test_read_format_rar5_win32.rar");
  ASSERT_TRUE(ro);
  for (;;) {
    auto e = (*ro)->next();
    ASSERT_TRUE(e);
    if (!*e) break;
    EXPECT_EQ((*e)->host, HostOs::windows);
    // This is bit 0 of the Windows attributes, and only test2.bin is expected to carry it.
    EXPECT_EQ((*e)->attributes & 1, (*e)->name == "test2.bin" ? 1u : 0u) << (*e)->name;  // read-only
  }
}

}  // namespace
}  // namespace platform::rar
