#include "net/journal.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>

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

std::optional<JournalRoute> parseLine(std::string_view line) {
  const auto f = fields(line);
  if (f.size() != 4 || f[0] != "route") return std::nullopt;
  auto luid = decimal(f[1]);
  auto destination = parsePrefix(f[2]);
  auto nextHop = parseIP(f[3]);
  if (!luid || *luid == 0 || !destination || !nextHop || destination->addr.is4() != nextHop->is4())
    return std::nullopt;
  return JournalRoute{Luid{*luid}, *destination, *nextHop};
}

std::string key(const JournalRoute& r) {
  return std::to_string(r.luid.value) + " " + r.destination.str() + " " + r.nextHop.str();
}

}  // namespace

std::string journalText(std::span<const JournalRoute> routes) {
  std::string out(kFirstLine);
  out += '\n';
  for (const JournalRoute& r : routes) out += "route " + key(r) + "\n";
  return out;
}

Result<std::vector<JournalRoute>> parseJournal(std::string_view text) {
  if (text.size() > kJournalMaxBytes) return Error("journal: too long");
  std::vector<JournalRoute> out;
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
    if (out.size() == kJournalMaxRoutes) return Error("journal: too many routes");
    auto r = parseLine(line);
    if (!r) return Error("journal: line " + std::to_string(number) + " malformed");
    out.push_back(std::move(*r));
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
  auto routes = parseJournal(text);
  if (!routes) {
    removeFile();
    return routes.error();
  }
  // One read of each table, then each recorded route that is still there.
  int removed = 0;
  Status failed;
  for (Family family : {Family::v4, Family::v6}) {
    std::set<std::string> wanted;
    for (const JournalRoute& r : *routes)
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

std::vector<JournalRoute> Journal::routes() const {
  std::lock_guard lock(mu_);
  return routes_;
}

Status Journal::write() {
  std::error_code ec;
  if (routes_.empty()) {
    std::filesystem::remove(path_, ec);
    if (ec) return Error("journal: remove: " + ec.message());
    return {};
  }
  const std::string temporary = path_ + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << journalText(routes_);
    out.flush();
    if (!out) return Error("journal: write " + temporary);
  }
  std::filesystem::rename(temporary, path_, ec);
  if (ec) return Error("journal: rename: " + ec.message());
  return {};
}

}  // namespace orlinq::net
