#include "helper/line_reader.h"

#include <cstring>

#include "common/big_alloc.h"
#include "common/wipe.h"

namespace orlinq {

namespace {
std::string_view dropCR(const char* p, size_t n) {
  if (n > 0 && p[n - 1] == '\r') --n;
  return {p, n};
}
}  // namespace

LineReader::LineReader(ReadFn read, LineBudget* budget, size_t small, size_t max)
    : read_(std::move(read)),
      budget_(budget),
      max_(max),
      smallSize_(small),
      small_(BigAllocator<char>().allocate(small)) {}

LineReader::~LineReader() {
  wipe(small_, smallSize_);
  BigAllocator<char>().deallocate(small_, smallSize_);
  freeLarge();
}

void LineReader::freeLarge() {
  if (!large_) return;
  // The large buffer goes straight back to the system (see BigAllocator),
  // which hands out only zeroed pages, so it needs no wiping of its own.
  BigAllocator<char>().deallocate(large_, max_);
  large_ = nullptr;
  if (budget_) budget_->release(max_);
  // Decoding a large line leaves the heap holding much that is free now.
  returnFreeMemory();
}

void LineReader::settle() {
  wipe(buf() + returned_, start_ - returned_);
  returned_ = start_;
  if (!large_ || end_ - start_ > smallSize_) return;
  std::memcpy(small_, large_ + start_, end_ - start_);
  end_ -= start_;
  start_ = returned_ = 0;
  freeLarge();
}

bool LineReader::growToLarge() {
  if (budget_ && !budget_->acquire(max_)) return false;
  try {
    large_ = BigAllocator<char>().allocate(max_);
  } catch (const std::bad_alloc&) {
    if (budget_) budget_->release(max_);
    return false;
  }
  std::memcpy(large_, small_, end_);
  wipe(small_, end_);
  return true;
}

bool LineReader::next(std::string_view& line) {
  settle();
  for (;;) {
    char* base = buf();
    if (auto* nl = static_cast<const char*>(
            std::memchr(base + start_ + scanned_, '\n', end_ - start_ - scanned_))) {
      size_t len = static_cast<size_t>(nl - (base + start_));
      line = dropCR(base + start_, len);
      returned_ = start_;
      start_ += len + 1;
      scanned_ = 0;
      return true;
    }
    scanned_ = end_ - start_;
    if (done_) {
      if (start_ == end_) return false;
      line = dropCR(base + start_, end_ - start_);
      returned_ = start_;
      start_ = end_;
      scanned_ = 0;
      return true;
    }
    if (start_ > 0) {
      std::memmove(base, base + start_, end_ - start_);
      end_ -= start_;
      wipe(base + end_, start_);  // the tail the move left behind
      start_ = returned_ = 0;
    }
    if (end_ == capacity()) {
      if (large_ || smallSize_ >= max_) return false;  // the line cannot fit
      if (!growToLarge()) return false;
      base = buf();
    }
    auto n = read_(base + end_, capacity() - end_);
    if (!n || *n == 0) {
      done_ = true;
      continue;
    }
    end_ += *n;
  }
}

}  // namespace orlinq
