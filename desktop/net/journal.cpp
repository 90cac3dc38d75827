#include "net/journal.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>

#include "net/interface.h"

namespace orlinq::net {
namespace {

constexpr std::string_view kFirstLine = "orlinq host journal 1";

JournalRoute entryOf(const Route& r) { return {r.luid, r.destination, r.nextHop}; }

// The fields of a line split at single spaces.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (true) {
    const auto sp = line.find(' ');
    out.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos || out.size() > 8) return out;
    line.remove_prefix(sp + 1);
  }
}

std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<Luid> luidField(std::string_view s) {
  auto v = decimal(s);
  if (!v || *v == 0) return std::nullopt;
  return Luid{*v};
}

std::optional<Family> familyField(std::string_view s) {
  if (s == "ipv4") return Family::v4;
  if (s == "ipv6") return Family::v6;
  return std::nullopt;
}

std::string_view familyText(Family f) { return f == Family::v4 ? "ipv4" : "ipv6"; }

// One line after the first into `out`; false when it is malformed.
bool parseLine(std::string_view line, JournalRecords& out) {
  const auto f = fields(line);
  if (f.size() == 4 && f[0] == "route") {
    auto luid = luidField(f[1]);
    auto destination = parsePrefix(f[2]);
    auto nextHop = parseIP(f[3]);
    if (!luid || !destination || !nextHop || destination->addr.is4() != nextHop->is4()) return false;
    out.routes.push_back(JournalRoute{*luid, *destination, *nextHop});
    return true;
  }
  if (f.size() == 2 && f[0] == "unreachable") {
    auto destination = parsePrefix(f[1]);
    if (!destination) return false;
    out.settings.push_back({JournalSetting::Kind::unreachableRoute, Luid{}, familyOf(destination->addr), *destination});
    return true;
  }
  if (f.size() != 3) return false;
  auto luid = luidField(f[1]);
  if (!luid) return false;
  if (f[0] == "address") {
    auto address = parsePrefix(f[2]);
    if (!address) return false;
    out.settings.push_back({JournalSetting::Kind::address, *luid, familyOf(address->addr), *address});
    return true;
  }
  auto family = familyField(f[2]);
  if (!family) return false;
  if (f[0] == "dns") out.settings.push_back({JournalSetting::Kind::dnsServers, *luid, *family, {}});
  else if (f[0] == "weakhost-off") out.settings.push_back({JournalSetting::Kind::weakHostOff, *luid, *family, {}});
  else return false;
  return true;
}

std::string key(const JournalRoute& r) {
  return std::to_string(r.luid.value) + " " + r.destination.str() + " " + r.nextHop.str();
}

std::string settingLine(const JournalSetting& s) {
  const std::string luid = std::to_string(s.luid.value);
  switch (s.kind) {
    case JournalSetting::Kind::address:
      return "address " + luid + " " + s.address.str();
    case JournalSetting::Kind::dnsServers:
      return "dns " + luid + " " + std::string(familyText(s.family));
    case JournalSetting::Kind::weakHostOff:
      return "weakhost-off " + luid + " " + std::string(familyText(s.family));
    case JournalSetting::Kind::unreachableRoute:
      return "unreachable " + s.address.str();
  }
  return {};
}

// Undoes one recorded setting if it is still in place; true when it was.
Result<bool> undoSetting(HostPort& host, const JournalSetting& s) {
  switch (s.kind) {
    case JournalSetting::Kind::address: {
      auto rows = host.unicastAddresses(s.family);
      if (!rows) return rows.error().wrap("address table");
      for (const UnicastAddress& row : *rows) {
        if (row.luid != s.luid || row.address != s.address) continue;
        if (auto st = host.deleteUnicastAddress(row); !st) return st.error().wrap("remove address " + s.address.str());
        return true;
      }
      return false;
    }
    case JournalSetting::Kind::dnsServers: {
      // An interface that is gone (or no longer has the family) has no
      // servers to clear.
      if (!host.ipInterface(s.luid, s.family)) return false;
      if (auto st = setDnsServers(host, s.luid, s.family, {}); !st) return st.error().wrap("clear dns servers");
      return true;
    }
    case JournalSetting::Kind::weakHostOff: {
      auto row = host.ipInterface(s.luid, s.family);
      if (!row || row->weakHostSend) return false;
      row->weakHostSend = true;
      if (auto st = host.setIpInterface(*row); !st) return st.error().wrap("weak-host sending on");
      return true;
    }
    case JournalSetting::Kind::unreachableRoute: {
      auto removed = host.deleteUnreachableRoute(s.address);
      if (!removed) return removed.error().wrap("remove unreachable route " + s.address.str());
      return *removed;
    }
  }
  return false;
}

}  // namespace

std::string journalText(std::span<const JournalRoute> routes, std::span<const JournalSetting> settings) {
  std::string out(kFirstLine);
  out += '\n';
  for (const JournalRoute& r : routes) out += "route " + key(r) + "\n";
  for (const JournalSetting& s : settings) out += settingLine(s) + "\n";
  return out;
}

Result<JournalRecords> parseJournal(std::string_view text) {
  if (text.size() > kJournalMaxBytes) return Error("journal: too long");
  JournalRecords out;
  std::size_t number = 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) return Error("journal: line " + std::to_string(number + 1) + " unterminated");
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (++number == 1) {
      if (line != kFirstLine) return Error("journal: not a journal");
      continue;
    }
    if (out.routes.size() + out.settings.size() == kJournalMaxEntries) return Error("journal: too many entries");
    if (!parseLine(line, out)) return Error("journal: line " + std::to_string(number) + " malformed");
  }
  if (number == 0) return Error("journal: empty");
  return out;
}

Result<int> replayJournal(HostPort& host, const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) return 0;
  auto removeFile = [&] { std::filesystem::remove(path, ec); };
  if (status.type() != std::filesystem::file_type::regular) {
    removeFile();
    return Error("journal: not a regular file");
  }
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    text.resize(kJournalMaxBytes + 1);
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(std::size_t(in.gcount()));
  }
  auto records = parseJournal(text);
  if (!records) {
    removeFile();
    return records.error();
  }
  const std::vector<JournalRoute>& routes = records->routes;
  // One read of each table, then each recorded route that is still there.
  int removed = 0;
  Status failed;
  for (Family family : {Family::v4, Family::v6}) {
    std::set<std::string> wanted;
    for (const JournalRoute& r : routes)
      if (familyOf(r.destination.addr) == family) wanted.insert(key(r));
    if (wanted.empty()) continue;
    auto table = host.routeTable(family);
    if (!table) {
      failed = table.error().wrap("journal: route table");
      continue;
    }
    for (const Route& row : *table) {
      if (!wanted.erase(key(entryOf(row)))) continue;
      if (Status st = host.deleteRoute(row); st) ++removed;
      else failed = st.error().wrap("journal: remove route " + row.destination.str());
    }
  }
  // The settings in the reverse of the order they were made.
  for (auto it = records->settings.rbegin(); it != records->settings.rend(); ++it) {
    auto undone = undoSetting(host, *it);
    if (!undone) failed = undone.error().wrap("journal");
    else if (*undone) ++removed;
  }
  removeFile();
  if (!failed) return failed.error();
  return removed;
}

void Journal::start(std::string path) {
  std::lock_guard lock(mu_);
  path_ = std::move(path);
}

Status Journal::add(std::span<const Route> routes) {
  std::lock_guard lock(mu_);
  if (path_.empty() || routes.empty()) return {};
  for (const Route& r : routes) routes_.push_back(entryOf(r));
  return write();
}

Status Journal::remove(std::span<const Route> routes) {
  std::lock_guard lock(mu_);
  if (path_.empty() || routes.empty()) return {};
  for (const Route& r : routes) {
    auto it = std::find(routes_.begin(), routes_.end(), entryOf(r));
    if (it != routes_.end()) routes_.erase(it);
  }
  return write();
}

Status Journal::add(const JournalSetting& setting) {
  std::lock_guard lock(mu_);
  if (path_.empty() || std::find(settings_.begin(), settings_.end(), setting) != settings_.end()) return {};
  settings_.push_back(setting);
  return write();
}

Status Journal::remove(const JournalSetting& setting) {
  std::lock_guard lock(mu_);
  auto it = std::find(settings_.begin(), settings_.end(), setting);
  if (path_.empty() || it == settings_.end()) return {};
  settings_.erase(it);
  return write();
}

std::vector<JournalRoute> Journal::routes() const {
  std::lock_guard lock(mu_);
  return routes_;
}

std::vector<JournalSetting> Journal::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

Status Journal::write() {
  std::error_code ec;
  if (routes_.empty() && settings_.empty()) {
    std::filesystem::remove(path_, ec);
    if (ec) return Error("journal: remove: " + ec.message());
    return {};
  }
  const std::string temporary = path_ + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << journalText(routes_, settings_);
    out.flush();
    if (!out) return Error("journal: write " + temporary);
  }
  std::filesystem::rename(temporary, path_, ec);
  if (ec) return Error("journal: rename: " + ec.message());
  return {};
}

}  // namespace orlinq::net
