// The journal of host changes: the routes placed on the physical side, and
// what the proxy engine sets on Windows that "down" gives back (the
// adapter's routes, addresses and DNS servers, weak-host sending switched
// off on the physical interface), written to a small file before they are
// made and cleared once they are undone, so that a process that ends without its undo (killed, crashed)
// leaves a list the next one can undo. The file is replaced whole at each
// change (a temporary file renamed over it), so it is always one complete
// list; it is removed when the list is empty.
#pragma once

#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/host.h"

namespace orlinq::net {

// What the journal keeps of a route: its interface, destination and next hop.
struct JournalRoute {
  Luid luid;
  IPPrefix destination;
  IPAddr nextHop;
  bool operator==(const JournalRoute&) const = default;
};

// A change to an interface other than a route.
struct JournalSetting {
  enum class Kind {
    address,      // `address` added to the interface
    dnsServers,   // DNS servers of `family` set on the interface
    weakHostOff,  // weak-host sending of `family` switched off
    unreachableRoute,  // an unreachable route for `address` (no interface)
  };
  Kind kind = Kind::address;
  Luid luid;
  Family family = Family::v4;  // the address's family for Kind::address
  IPPrefix address;            // Kind::address and Kind::unreachableRoute
  bool operator==(const JournalSetting&) const = default;
};

// What a journal holds.
struct JournalRecords {
  std::vector<JournalRoute> routes;
  std::vector<JournalSetting> settings;
  bool operator==(const JournalRecords&) const = default;
};

// Bounds on what is read back: a longer file or more lines are refused.
inline constexpr std::size_t kJournalMaxBytes = 4 << 20;
inline constexpr std::size_t kJournalMaxEntries = 65536;

// The file's text: a first line naming the format, then one line per route,
// "route <luid> <destination> <next hop>", then one per setting:
// "address <luid> <address/length>", "dns <luid> ipv4|ipv6",
// "weakhost-off <luid> ipv4|ipv6", "unreachable <destination>".
std::string journalText(std::span<const JournalRoute> routes, std::span<const JournalSetting> settings = {});
// Reads that text back, checking every line; anything else (another first
// line, a line of another form, an address of the wrong family, more than
// the bounds) refuses the whole text with the line at fault.
Result<JournalRecords> parseJournal(std::string_view text);

// Undoes what the journal file at `path` names, then removes the file, each
// only while it is still as recorded: a route is removed only if the
// routing table holds that exact route (interface, destination and next
// hop), an address only if the interface still has it, an unreachable
// route only if there is one for that destination, weak-host sending
// is switched on again only where it is still off, and DNS servers are
// cleared only on an interface that still has that family. A missing file
// is nothing to do; an unreadable or malformed one is removed without
// undoing anything and the error returned. Gives the number of changes
// undone.
Result<int> replayJournal(HostPort& host, const std::string& path);

// The journal a running process writes. Until start() it records nothing.
// Safe to use from any thread.
class Journal {
 public:
  // Records into the file at `path` from now on (the file of an earlier
  // process must have been replayed first).
  void start(std::string path);
  // Adds routes about to be placed, writing the file before returning.
  Status add(std::span<const Route> routes);
  // Clears routes that were removed (or never placed).
  Status remove(std::span<const Route> routes);
  // The same for a setting; adding one already recorded records nothing.
  Status add(const JournalSetting& setting);
  Status remove(const JournalSetting& setting);
  // What is recorded now.
  std::vector<JournalRoute> routes() const;
  std::vector<JournalSetting> settings() const;

 private:
  Status write();  // holds mu_

  mutable std::mutex mu_;
  std::string path_;
  std::vector<JournalRoute> routes_;
  std::vector<JournalSetting> settings_;
};

}  // namespace orlinq::net
