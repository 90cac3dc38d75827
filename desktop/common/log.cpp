#include "common/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace orlinq::log {

std::string stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void line(std::string_view message, Stream to) {
  static std::mutex mu;
  std::string text = stamp();
  text.append(message).push_back('\n');
  std::FILE* out = to == Stream::output ? stdout : stderr;
  std::lock_guard lock(mu);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

void fatal(std::string_view message) {
  line(message);
  std::exit(1);
}

}  // namespace orlinq::log
