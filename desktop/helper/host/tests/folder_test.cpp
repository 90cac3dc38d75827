#include "helper/host/folder.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helper/host/tests/fakes.h"

namespace orlinq {
namespace {

using ::testing::ElementsAre;
using testutil::FakeFileSystem;
using testutil::FakeFolderPort;
using Entry = FakeFolderPort::Entry;

const std::string kDir = "C:\\ProgramData\\Orlinq";

TEST(LockFolderWindows, CreatesTheFolderLockedAndAppliesTheRightsThroughItsHandle) {
  FakeFileSystem fs;
  FakeFolderPort folder;
  ASSERT_TRUE(lockFolderWindows(fs, folder, kDir));
  EXPECT_THAT(fs.calls, ElementsAre("createDirs C:\\ProgramData"));
  EXPECT_THAT(folder.calls, ElementsAre("createLocked " + kDir, "openNoFollow", "facts",
                                        "applyLock 1", "pruneChildren", "close 1"));
  EXPECT_TRUE(folder.locked);
}

// Whatever was at the path before the service: kept only when it is a plain
// folder with a trusted owner; otherwise removed (never followed) and the
// folder made afresh with its own rights.
TEST(LockFolderWindows, AnEntryAlreadyThereIsTrustedOnlyWhenItIsTheServicesFolder) {
  struct Case {
    const char* what;
    Entry at;
    bool ownerTrusted;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> trusted{"createLocked " + kDir, "openNoFollow", "facts",
                                         "applyLock 1", "pruneChildren", "close 1"};
  const std::vector<std::string> replaced{
      "createLocked " + kDir, "openNoFollow", "facts", "close 1", "removeNoFollow",
      "createLocked " + kDir, "openNoFollow", "facts", "applyLock 2", "pruneChildren", "close 2"};
  const Case cases[] = {
      {"the folder of an earlier start", Entry::folder, true, trusted},
      {"a folder a user made first", Entry::folder, false, replaced},
      {"a junction", Entry::link, true, replaced},
      {"a junction owned by a user", Entry::link, false, replaced},
      {"a file", Entry::file, true, replaced},
  };
  for (const Case& c : cases) {
    FakeFileSystem fs;
    FakeFolderPort folder;
    folder.at = c.at;
    folder.ownerTrusted = c.ownerTrusted;
    Status st = lockFolderWindows(fs, folder, kDir);
    ASSERT_TRUE(st) << c.what << ": " << st.error().text();
    EXPECT_EQ(folder.calls, c.calls) << c.what;
    EXPECT_EQ(folder.at, Entry::folder) << c.what;
    EXPECT_TRUE(folder.locked) << c.what;
  }
}

TEST(LockFolderWindows, GivesUpWhenAJunctionKeepsComingBack) {
  FakeFileSystem fs;
  FakeFolderPort folder;
  folder.at = Entry::link;
  folder.comesBack = {Entry::link, Entry::link, Entry::link};
  Status st = lockFolderWindows(fs, folder, kDir);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "mkdir " + kDir +
                                   ": an entry that is not the service's folder keeps coming back");
  EXPECT_FALSE(folder.locked);
  EXPECT_EQ(std::count(folder.calls.begin(), folder.calls.end(), "removeNoFollow"), 3);
}

TEST(LockFolderWindows, Failures) {
  struct Case {
    const char* what;
    std::set<std::string> fsFail, folderFail;
    const char* error;
  };
  const Case cases[] = {
      {"parent not created", {"createDirs"}, {}, "mkdir C:\\ProgramData: access is denied"},
      {"folder not created", {}, {"createLocked"}, "mkdir C:\\ProgramData\\Orlinq: access is denied"},
      {"not opened", {}, {"openNoFollow"}, "icacls: C:\\ProgramData\\Orlinq: access is denied"},
      {"not inspected", {}, {"facts"}, "icacls: C:\\ProgramData\\Orlinq: invalid handle"},
      {"rights not set", {}, {"applyLock"}, "icacls: C:\\ProgramData\\Orlinq: access is denied"},
  };
  for (const Case& c : cases) {
    FakeFileSystem fs;
    fs.fail = c.fsFail;
    FakeFolderPort folder;
    folder.fail = c.folderFail;
    Status st = lockFolderWindows(fs, folder, kDir);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().text(), c.error) << c.what;
    // Every handle opened was closed.
    EXPECT_EQ(std::count(folder.calls.begin(), folder.calls.end(), "openNoFollow") -
                  (c.folderFail.count("openNoFollow") ? 1 : 0),
              std::count(folder.calls.begin(), folder.calls.end(), "close 1"))
        << c.what;
  }
}

TEST(LockFolderPosix, CreatesTheFolderWithMode0755) {
  FakeFileSystem fs;
  ASSERT_TRUE(lockFolderPosix(fs, "/var/lib/Orlinq"));
  EXPECT_THAT(fs.calls, ElementsAre("createDirs /var/lib/Orlinq", "setMode /var/lib/Orlinq 493"));

  FakeFileSystem failing;
  failing.fail = {"createDirs"};
  Status st = lockFolderPosix(failing, "/var/lib/Orlinq");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "mkdir /var/lib/Orlinq: access is denied");
  EXPECT_THAT(failing.calls, ElementsAre("createDirs /var/lib/Orlinq"));
}

}  // namespace
}  // namespace orlinq
