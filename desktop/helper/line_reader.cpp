#include "helper/line_reader.h"

#include <cstring>

namespace orlinq {

namespace {
std::string_view dropCR(const char* p, size_t n) {
  if (n > 0 && p[n - 1] == '\r') --n;
  return {p, n};
}
}  // namespace

bool LineReader::next(std::string_view& line) {
  for (;;) {
    const char* base = buf_.data();
    if (auto* nl = static_cast<const char*>(
            std::memchr(base + start_ + scanned_, '\n', end_ - start_ - scanned_))) {
      size_t len = static_cast<size_t>(nl - (base + start_));
      line = dropCR(base + start_, len);
      start_ += len + 1;
      scanned_ = 0;
      return true;
    }
    scanned_ = end_ - start_;
    if (done_) {
      if (start_ == end_) return false;
      line = dropCR(base + start_, end_ - start_);
      start_ = end_;
      scanned_ = 0;
      return true;
    }
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= kMax) return false;  // the line cannot fit: drop it all
      buf_.resize(buf_.size() * 2);
    }
    auto n = conn_.read(buf_.data() + end_, buf_.size() - end_);
    if (!n || *n == 0) {
      done_ = true;
      continue;
    }
    end_ += *n;
  }
}

}  // namespace orlinq
