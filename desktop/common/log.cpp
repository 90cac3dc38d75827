#include "common/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

#include "common/local_time.h"

namespace orlinq::log {

std::string stamp() {
  const std::tm tm = localTime(std::time(nullptr));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(ch);
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

std::mutex sinkMu;
std::function<void(std::string_view)> sink;  // guarded by sinkMu

void toSink(std::string_view text) {
  std::lock_guard lock(sinkMu);
  if (sink) sink(text);
}

}  // namespace

void setSink(std::function<void(std::string_view)> s) {
  std::lock_guard lock(sinkMu);
  sink = std::move(s);
}

void line(std::string_view message, Stream to) {
  static std::mutex mu;
  std::string text = stamp();
  text.append(message).push_back('\n');
  std::FILE* out = to == Stream::output ? stdout : stderr;
  std::lock_guard lock(mu);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
  toSink(text);
}

void fatal(std::string_view message) {
  line(message);
  std::exit(1);
}

}  // namespace orlinq::log
