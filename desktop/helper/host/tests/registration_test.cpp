#include "helper/host/registration.h"

#include <algorithm>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helper/host/tests/fakes.h"

namespace orlinq {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::FakeFileSystem;
using testutil::FakeServiceManager;

class Registration : public ::testing::Test {
 protected:
  RegistrationHost host() {
    return {[this]() -> Result<std::string> {
              if (exeFails) return Error("path not found");
              return exe;
            },
            [this](uint32_t ms) { sleeps.push_back(ms); },
            [] { return std::string("C:\\ProgramData\\Orlinq"); }, &fs,
            [this](const std::string& path) -> Result<FolderGuard> {
              guarded.push_back(path);
              auto it = guards.find(path);
              if (it == guards.end()) return FolderGuard{true, false, false};
              return it->second;
            }};
  }
  void installRunningService() {
    scm.entry = FakeServiceManager::Entry{helperEntry("C:\\old\\helper.exe"), "", {}, 4, {}};
  }

  FakeServiceManager scm;
  FakeFileSystem fs;
  std::string exe = "C:\\Program Files\\Orlinq\\helper.exe";
  bool exeFails = false;
  // How each folder is guarded (by administration alone unless listed),
  // and the folders asked about.
  std::map<std::string, Result<FolderGuard>> guards;
  std::vector<std::string> guarded;
  std::vector<uint32_t> sleeps;
};

TEST_F(Registration, InstallCreatesConfiguresAndStartsTheEntry) {
  ASSERT_TRUE(install(scm, host()));

  ASSERT_TRUE(scm.entry);
  EXPECT_EQ(scm.entry->settings,
            (ServiceEntry{"OrlinqHelper", "Orlinq Helper", 0xF01FF, 16, 2, 0,
                          "\"C:\\Program Files\\Orlinq\\helper.exe\"", {"BFE", "Nsi", "Tcpip"}}));
  EXPECT_EQ(scm.entry->preshutdownMs, 30000u);
  EXPECT_EQ(scm.entry->description, "Runs the Orlinq connection.");
  EXPECT_EQ(scm.entry->recovery, (FailureActions{60, 1, 2000}));
  EXPECT_EQ(scm.entry->state, 4u);
  EXPECT_THAT(scm.calls,
              ElementsAre("openManager 0xF003F", "openService OrlinqHelper 0xF01FF",
                          "createService OrlinqHelper", "setDescription", "setFailureActions", "setPreshutdownTimeout",
                          "start", "close 2", "close 1"));
  EXPECT_THAT(sleeps, IsEmpty());
}

// The service runs as SYSTEM and loads DLLs from the program's folder:
// install refuses a folder that anyone but administration owns or may
// change, and a parent up to the drive that may be changed or renamed.
TEST_F(Registration, InstallRefusesAProgramFolderOthersCanChange) {
  const std::string advice =
      "; install the helper from a folder only administrators can change, such as C:\\Program Files\\Orlinq";
  struct Case {
    const char* folder;
    Result<FolderGuard> guard;
    std::string error;  // empty: install goes on
  };
  const Case cases[] = {
      {"C:\\Program Files\\Orlinq", FolderGuard{false, false, false},
       "the folder \"C:\\Program Files\\Orlinq\" is not owned by SYSTEM or Administrators" + advice},
      {"C:\\Program Files\\Orlinq", FolderGuard{true, true, false},
       "users other than administrators can change the folder \"C:\\Program Files\\Orlinq\"" + advice},
      {"C:\\Program Files\\Orlinq", FolderGuard{true, false, true},
       "users other than administrators can change the folder \"C:\\Program Files\\Orlinq\"" + advice},
      {"C:\\Program Files", FolderGuard{true, false, true},
       "users other than administrators can change the folder \"C:\\Program Files\"" + advice},
      {"C:\\", FolderGuard{false, false, false}, "the folder \"C:\\\" is not owned by SYSTEM or Administrators" + advice},
      {"C:\\Program Files\\Orlinq", Error("Access is denied."),
       "the rights of the folder \"C:\\Program Files\\Orlinq\": Access is denied."},
      // Every user may create folders in C:\ itself.
      {"C:\\", FolderGuard{true, true, false}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    FakeServiceManager m;
    guards = {{c.folder, c.guard}};
    guarded.clear();
    Status st = install(m, host());
    if (c.error.empty()) {
      EXPECT_TRUE(st);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_THAT(m.calls, IsEmpty()) << "refused before the service manager is asked";
  }
  // The folders checked, from the program's up to the drive's root.
  guards.clear();
  guarded.clear();
  FakeServiceManager m;
  ASSERT_TRUE(install(m, host()));
  EXPECT_THAT(guarded, ElementsAre("C:\\Program Files\\Orlinq", "C:\\Program Files", "C:\\"));
}

TEST_F(Registration, BinaryPathIsQuotedOnlyWhenItHoldsABlank) {
  exe = "C:\\Orlinq\\helper.exe";
  ASSERT_TRUE(install(scm, host()));
  EXPECT_EQ(scm.entry->settings.binaryPath, "C:\\Orlinq\\helper.exe");
}

TEST_F(Registration, InstallStopsAndReplacesARunningService) {
  installRunningService();
  scm.stopPolls = 1;

  ASSERT_TRUE(install(scm, host()));

  EXPECT_THAT(scm.calls,
              ElementsAre("openManager 0xF003F", "openService OrlinqHelper 0xF01FF", "control 1",
                          "queryState", "queryState", "deleteService", "close 2",
                          "createService OrlinqHelper", "setDescription", "setFailureActions", "setPreshutdownTimeout",
                          "start", "close 3", "close 1"));
  // One poll saw stop pending, the next saw stopped; then the pause after deleting.
  EXPECT_THAT(sleeps, ElementsAre(250u, 500u));
  EXPECT_EQ(scm.entry->settings.binaryPath, "\"C:\\Program Files\\Orlinq\\helper.exe\"");
  EXPECT_EQ(scm.entry->state, 4u);
}

TEST_F(Registration, AServiceThatIgnoresStopIsDeletedAfterFortyPolls) {
  installRunningService();
  scm.ignoresStop = true;

  ASSERT_TRUE(install(scm, host()));

  std::vector<uint32_t> expected(40, 250);
  expected.push_back(500);
  EXPECT_EQ(sleeps, expected);
  EXPECT_EQ(std::count(scm.calls.begin(), scm.calls.end(), "queryState"), 40);
}

// Failures inside remove never surface; the first failed query ends the polls.
TEST_F(Registration, RemoveFailuresAreSilent) {
  for (const char* failing : {"control", "queryState", "deleteService"}) {
    SCOPED_TRACE(failing);
    FakeServiceManager m;
    m.entry = FakeServiceManager::Entry{helperEntry("C:\\old.exe"), "", {}, 4, {}};
    m.fail = {failing};
    std::vector<uint32_t> slept;
    RegistrationHost h = host();
    h.sleep = [&](uint32_t ms) { slept.push_back(ms); };
    remove(m, h, 99);
    EXPECT_EQ(slept.back(), 500u);
    EXPECT_TRUE(m.open.empty());
  }
}

struct InstallFailure {
  const char* failing;
  const char* error;      // empty: install succeeds
  bool entryRemains;
  std::vector<std::string> lastCalls;
};

TEST_F(Registration, InstallFailures) {
  const InstallFailure cases[] = {
      {"openManager", "access is denied", false, {"openManager 0xF003F"}},
      {"createService", "the service exists", false, {"createService OrlinqHelper", "close 1"}},
      {"setDescription", "invalid parameter", false,
       {"setDescription", "deleteService", "close 2", "close 1"}},
      {"setFailureActions", "", true, {"setFailureActions", "setPreshutdownTimeout", "start", "close 2", "close 1"}},
      {"setPreshutdownTimeout", "", true, {"setPreshutdownTimeout", "start", "close 2", "close 1"}},
      {"start", "the service did not start", true, {"start", "close 2", "close 1"}},
  };
  for (const InstallFailure& c : cases) {
    SCOPED_TRACE(c.failing);
    FakeServiceManager m;
    m.fail = {c.failing};
    Status st = install(m, host());
    if (*c.error) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    } else {
      EXPECT_TRUE(st);
    }
    EXPECT_EQ(m.entry.has_value(), c.entryRemains);
    ASSERT_GE(m.calls.size(), c.lastCalls.size());
    EXPECT_EQ(std::vector<std::string>(m.calls.end() - long(c.lastCalls.size()), m.calls.end()),
              c.lastCalls);
    EXPECT_TRUE(m.open.empty()) << "a handle was left open";
  }
}

// The old entry goes once its last handle is closed: remove closes its own
// before waiting, and install retries the creation while the entry is still
// marked for deletion, for a bounded time.
TEST_F(Registration, InstallWaitsForAnEntryMarkedForDeletion) {
  installRunningService();
  scm.markedForDelete = 3;
  RegistrationHost h = host();
  h.sleep = [this](uint32_t ms) { scm.calls.push_back("sleep " + std::to_string(ms)); };
  ASSERT_TRUE(install(scm, h));
  EXPECT_THAT(scm.calls,
              ElementsAre("openManager 0xF003F", "openService OrlinqHelper 0xF01FF", "control 1",
                          "queryState", "sleep 250", "queryState", "deleteService", "close 2",
                          "sleep 500", "createService OrlinqHelper", "sleep 500",
                          "createService OrlinqHelper", "sleep 500", "createService OrlinqHelper",
                          "sleep 500", "createService OrlinqHelper", "setDescription",
                          "setFailureActions", "setPreshutdownTimeout", "start", "close 3", "close 1"));

  FakeServiceManager stuck;
  stuck.markedForDelete = 1000;
  std::vector<uint32_t> slept;
  h.sleep = [&](uint32_t ms) { slept.push_back(ms); };
  Status st = install(stuck, h);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "the specified service has been marked for deletion");
  EXPECT_EQ(std::count(stuck.calls.begin(), stuck.calls.end(), "createService OrlinqHelper"), 20);
  EXPECT_EQ(slept, std::vector<uint32_t>(19, 500));
  EXPECT_TRUE(stuck.open.empty());
}

TEST_F(Registration, InstallWithoutTheExecutablePathChangesNothing) {
  exeFails = true;
  Status st = install(scm, host());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "path not found");
  EXPECT_THAT(scm.calls, IsEmpty());
}

TEST_F(Registration, UninstallStopsDeletesAndRemovesTheDataFolder) {
  installRunningService();
  ASSERT_TRUE(uninstall(scm, host()));
  EXPECT_FALSE(scm.entry);
  EXPECT_THAT(fs.calls, ElementsAre("removeAll C:\\ProgramData\\Orlinq"));
  EXPECT_TRUE(scm.open.empty());

  // A second run finds no service and still succeeds; the folder removal is
  // attempted again (the real one finds nothing to delete).
  scm.calls.clear();
  ASSERT_TRUE(uninstall(scm, host()));
  EXPECT_THAT(scm.calls, ElementsAre("openManager 0xF003F", "openService OrlinqHelper 0xF01FF",
                                     "close 3"));
  EXPECT_TRUE(scm.open.empty());
}

TEST_F(Registration, UninstallWithoutTheManagerChangesNothing) {
  installRunningService();
  scm.fail = {"openManager"};
  Status st = uninstall(scm, host());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "access is denied");
  EXPECT_TRUE(scm.entry);
  EXPECT_THAT(fs.calls, IsEmpty());
}

}  // namespace
}  // namespace orlinq
