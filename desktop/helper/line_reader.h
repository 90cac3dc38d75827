// Reads lines from a control connection: a line ends at a line feed, with
// one carriage return before it dropped. Lines up to 64 KiB are read in a
// small buffer of the connection's own; a longer one moves, once, into a
// large buffer of 16 MiB, taken from the shared line budget and handed back
// to the system (and the budget) as soon as the line has been dealt with.
// A line that does not fit there together with its line feed ends the
// reading. Bytes of lines already returned are wiped before the small
// buffer is reused, since a line may carry a private key.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "common/big_alloc.h"
#include "common/error.h"
#include "helper/line_budget.h"

namespace orlinq {

class LineReader {
 public:
  static constexpr size_t kInitial = 64 * 1024;
  static constexpr size_t kMax = 16 * 1024 * 1024;

  // Reads up to n bytes into the buffer: 0 at the end of the stream.
  using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;

  // Without a budget the large buffer is taken without asking. `small` and
  // `max` may be set smaller for tests.
  explicit LineReader(ReadFn read, LineBudget* budget = nullptr, size_t small = kInitial,
                      size_t max = kMax);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, valid until the next call. False at the end of the
  // stream, after a read error, for a line too long, or when the budget was
  // closed while this reader waited on it. Bytes after the last line feed
  // still form a last line when the stream ends or fails.
  bool next(std::string_view& line);

  // Whether the large buffer is held (for tests).
  bool holdsLarge() const { return large_ != nullptr; }

 private:
  char* buf() { return large_ ? large_ : small_; }
  size_t capacity() const { return large_ ? max_ : smallSize_; }
  // After a line was returned: wipes it, and gives the large buffer back when
  // what is left fits the small one.
  void settle();
  bool growToLarge();
  void freeLarge();

  ReadFn read_;
  LineBudget* budget_;
  const size_t max_;
  // Mapped apart from the heap (see BigAllocator) and never filled ahead, so
  // only what a client really sent is resident, and it leaves with it.
  const size_t smallSize_;
  char* small_;
  char* large_ = nullptr;
  size_t start_ = 0;     // first byte of the current line
  size_t end_ = 0;       // end of the bytes received
  size_t scanned_ = 0;   // bytes from start_ known to hold no line feed
  size_t returned_ = 0;  // start of the line returned last; it ends at start_
  bool done_ = false;
};

}  // namespace orlinq
