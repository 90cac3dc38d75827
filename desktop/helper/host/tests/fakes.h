// Fakes of the service host's ports. Each models just enough of the host to
// follow a sequence, records the calls made, and fails any call named in
// `fail`.
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helper/host/entry.h"
#include "helper/host/folder_port.h"
#include "helper/host/registration.h"
#include "helper/host/system_ports.h"

namespace orlinq::testutil {

class FakeFileSystem : public FileSystem {
 public:
  std::set<std::string> fail;
  std::vector<std::string> calls;

  Status createDirs(const std::string& path) override {
    calls.push_back("createDirs " + path);
    if (fail.count("createDirs")) return Error("mkdir " + path + ": access is denied");
    return {};
  }
  Status setMode(const std::string& path, unsigned mode) override {
    calls.push_back("setMode " + path + " " + std::to_string(mode));
    if (fail.count("setMode")) return Error("chmod " + path + ": not permitted");
    return {};
  }
  void removeFile(const std::string& path) override { calls.push_back("removeFile " + path); }
  void removeAll(const std::string& path) override { calls.push_back("removeAll " + path); }
};

// The data folder's path as a host sees it: nothing there, a plain folder
// (with an owner), or a link; and what lies inside it.
class FakeFolderPort : public FolderPort {
 public:
  enum class Entry { none, folder, link, file };
  std::set<std::string> fail;
  std::vector<std::string> calls;
  Entry at = Entry::none;
  bool ownerTrusted = true;  // of an entry that was there before
  // Entries put back at the path after each removal (a user racing the
  // service), consumed one per removal.
  std::vector<Entry> comesBack;
  bool locked = false;

  Result<bool> createLocked(const std::string& path) override {
    calls.push_back("createLocked " + path);
    if (fail.count("createLocked")) return Error("access is denied");
    if (at != Entry::none) return false;
    at = Entry::folder;
    ownerTrusted = true;
    return true;
  }
  Result<Handle> openNoFollow(const std::string&) override {
    calls.push_back("openNoFollow");
    if (fail.count("openNoFollow")) return Error("access is denied");
    return ++next_;
  }
  Result<Facts> facts(Handle) override {
    calls.push_back("facts");
    if (fail.count("facts")) return Error("invalid handle");
    return Facts{at == Entry::folder, at == Entry::link, ownerTrusted};
  }
  void pruneChildren(const std::string&) override { calls.push_back("pruneChildren"); }
  Status applyLock(Handle h) override {
    calls.push_back("applyLock " + std::to_string(h));
    if (fail.count("applyLock")) return Error("access is denied");
    locked = true;
    return {};
  }
  void close(Handle h) override { calls.push_back("close " + std::to_string(h)); }
  void removeNoFollow(const std::string&) override {
    calls.push_back("removeNoFollow");
    at = Entry::none;
    if (!comesBack.empty()) {
      at = comesBack.front();
      ownerTrusted = false;
      comesBack.erase(comesBack.begin());
    }
  }

 private:
  Handle next_ = 0;
};

class FakeToolRunner : public ToolRunner {
 public:
  std::set<std::string> fail;
  ToolRun result{true, 0, ""};
  std::string ranExe;
  std::vector<std::string> ranArgs;

  Result<std::string> systemDirectory() override {
    if (fail.count("systemDirectory")) return Error("no system directory");
    return std::string("C:\\Windows\\system32");
  }
  ToolRun run(const std::string& exe, const std::vector<std::string>& args) override {
    ranExe = exe;
    ranArgs = args;
    return result;
  }
};

class FakeProcessTable : public ProcessTable {
 public:
  std::set<std::string> fail;
  uint32_t parent = 600;
  std::vector<ProcessEntry> list{{4, "System"}, {600, "services.exe"}, {900, "explorer.exe"}};
  std::map<uint32_t, uint32_t> sessions{{4, 0}, {600, 0}, {900, 1}};

  Result<uint32_t> parentPid() override {
    if (fail.count("parentPid")) return Error("access is denied");
    return parent;
  }
  Result<std::vector<ProcessEntry>> processes() override {
    if (fail.count("processes")) return Error("access is denied");
    return list;
  }
  Result<uint32_t> sessionOf(uint32_t pid) override {
    if (fail.count("sessionOf") || !sessions.count(pid)) return Error("invalid parameter");
    return sessions[pid];
  }
};

// A service manager with at most one entry, the helper's. Its state moves
// from running to stopped after `stopPolls` state queries that follow a stop
// control (never, when the service ignores stops).
class FakeServiceManager : public ServiceManager {
 public:
  std::set<std::string> fail;
  std::vector<std::string> calls;

  struct Entry {
    ServiceEntry settings;
    std::string description;
    std::optional<FailureActions> recovery;
    uint32_t state = 1;
    std::optional<uint32_t> preshutdownMs;
  };
  std::optional<Entry> entry;
  int stopPolls = 1;
  // How many creations fail with ERROR_SERVICE_MARKED_FOR_DELETE (an old
  // entry that another program still holds open).
  int markedForDelete = 0;
  bool ignoresStop = false;
  std::set<Handle> open;  // handles not closed yet

  Result<Handle> openManager(uint32_t access) override {
    calls.push_back("openManager " + hex(access));
    if (fail.count("openManager")) return Error("access is denied");
    return issue();
  }
  Result<Handle> createService(Handle m, const ServiceEntry& e, uint32_t& code) override {
    calls.push_back("createService " + e.name);
    created = e;
    code = 0;
    if (markedForDelete > 0) {
      --markedForDelete;
      code = 1072;
      return Error("the specified service has been marked for deletion");
    }
    if (fail.count("createService") || entry || !open.count(m)) {
      code = 1073;
      return Error("the service exists");
    }
    entry = Entry{e, "", std::nullopt, 1, std::nullopt};
    return issue();
  }
  Result<Handle> openService(Handle, const std::string& name, uint32_t access) override {
    calls.push_back("openService " + name + " " + hex(access));
    if (fail.count("openService") || !entry) return Error("the service does not exist");
    return issue();
  }
  Status setDescription(Handle, const std::string& text) override {
    calls.push_back("setDescription");
    if (fail.count("setDescription")) return Error("invalid parameter");
    entry->description = text;
    return {};
  }
  Status setFailureActions(Handle, const FailureActions& a) override {
    calls.push_back("setFailureActions");
    if (fail.count("setFailureActions")) return Error("invalid parameter");
    entry->recovery = a;
    return {};
  }
  Status setPreshutdownTimeout(Handle, uint32_t ms) override {
    calls.push_back("setPreshutdownTimeout");
    if (fail.count("setPreshutdownTimeout")) return Error("invalid level");
    entry->preshutdownMs = ms;
    return {};
  }
  Status start(Handle) override {
    calls.push_back("start");
    if (fail.count("start")) return Error("the service did not start");
    entry->state = 4;
    return {};
  }
  Status control(Handle, uint32_t code) override {
    calls.push_back("control " + std::to_string(code));
    if (fail.count("control")) return Error("cannot accept control");
    if (code == 1 && entry->state == 4 && !ignoresStop) {
      entry->state = 3;
      pollsLeft = stopPolls;
    }
    return {};
  }
  Result<uint32_t> queryState(Handle) override {
    calls.push_back("queryState");
    if (fail.count("queryState")) return Error("access is denied");
    if (entry->state == 3 && --pollsLeft < 0) entry->state = 1;
    return entry->state;
  }
  Status deleteService(Handle) override {
    calls.push_back("deleteService");
    if (fail.count("deleteService")) return Error("access is denied");
    entry.reset();
    return {};
  }
  void close(Handle h) override {
    calls.push_back("close " + std::to_string(h));
    open.erase(h);
  }

  ServiceEntry created;

 private:
  static std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
  }
  Handle issue() {
    open.insert(++next_);
    return next_;
  }
  Handle next_ = 0;
  int pollsLeft = 0;
};

}  // namespace orlinq::testutil
