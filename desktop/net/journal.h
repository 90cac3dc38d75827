// The journal of host changes: the routes placed on the physical side,
// written to a small file before they are made and cleared once they are
// removed, so that a process that ends without its undo (killed, crashed)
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

// Bounds on what is read back: a longer file or more lines are refused.
inline constexpr std::size_t kJournalMaxBytes = 4 << 20;
inline constexpr std::size_t kJournalMaxRoutes = 65536;

// The file's text: a first line naming the format, then one line per route,
// "route <luid> <destination> <next hop>".
std::string journalText(std::span<const JournalRoute> routes);
// Reads that text back, checking every line; anything else (another first
// line, a line of another form, an address of the wrong family, more than
// the bounds) refuses the whole text with the line at fault.
Result<std::vector<JournalRoute>> parseJournal(std::string_view text);

// Undoes what the journal file at `path` names, then removes the file: each
// route is removed only if the routing table still holds that exact route
// (interface, destination and next hop). A missing file is nothing to do;
// an unreadable or malformed one is removed without undoing anything and
// the error returned. Gives the number of routes removed.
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
  // What is recorded now.
  std::vector<JournalRoute> routes() const;

 private:
  Status write();  // holds mu_

  mutable std::mutex mu_;
  std::string path_;
  std::vector<JournalRoute> routes_;
};

}  // namespace orlinq::net
