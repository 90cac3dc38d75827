// Reads lines from a control connection: a line ends at a line feed, with
// one carriage return before it dropped. The buffer starts at 64 KiB and
// doubles as a longer line needs it, up to 16 MiB; a line that does not fit
// there together with its line feed ends the reading.
#pragma once

#include <string_view>
#include <vector>

#include "common/local_socket.h"

namespace orlinq {

class LineReader {
 public:
  static constexpr size_t kInitial = 64 * 1024;
  static constexpr size_t kMax = 16 * 1024 * 1024;

  explicit LineReader(LocalConn& conn) : conn_(conn), buf_(kInitial) {}

  // The next line, valid until the next call. False at the end of the
  // stream, after a read error, or for a line too long. Bytes after the last
  // line feed still form a last line when the stream ends or fails.
  bool next(std::string_view& line);

 private:
  LocalConn& conn_;
  std::vector<char> buf_;
  size_t start_ = 0;    // first byte of the current line
  size_t end_ = 0;      // end of the bytes received
  size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  bool done_ = false;
};

}  // namespace orlinq
