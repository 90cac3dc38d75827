#include "tools/status_text.h"

#include <cstdio>

#include "common/json_value.h"

namespace orlinq::ctl {

namespace {

uint64_t counter(const json::Value& v, const char* name) {
  const json::Value* m = v.find(name);
  return m != nullptr && m->isNumber() && m->asNumber() >= 0 ? static_cast<uint64_t>(m->asNumber()) : 0;
}

std::string state(const Status& s) {
  if (!s.up) return "down";
  return s.engine.empty() ? "up" : "up (engine " + s.engine + ")";
}

std::string totals(const Status& s) {
  return "received " + bytesText(s.rx) + ", sent " + bytesText(s.tx);
}

}  // namespace

Result<Status> readStatus(std::string_view line) {
  auto v = json::parse(line);
  const json::Value* ok = v ? v->find("ok") : nullptr;
  if (ok == nullptr || !ok->isBool()) return Error("unreadable answer");
  if (!ok->asBool()) {
    const json::Value* error = v->find("error");
    return Error(error != nullptr && error->isString() ? error->asString() : "refused");
  }
  Status s;
  const json::Value* up = v->find("up");
  s.up = up != nullptr && up->isBool() && up->asBool();
  if (const json::Value* e = v->find("engine"); e != nullptr && e->isString()) s.engine = e->asString();
  s.rx = counter(*v, "rx");
  s.tx = counter(*v, "tx");
  return s;
}

std::string bytesText(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  int unit = 0;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

std::string statusText(const Status& s) {
  return s.up ? state(s) + ": " + totals(s) : state(s);
}

std::string rateText(const Status& before, const Status& now, double seconds) {
  auto rate = [seconds](uint64_t from, uint64_t to) {
    const uint64_t moved = to >= from ? to - from : to;
    return bytesText(seconds > 0 ? static_cast<uint64_t>(static_cast<double>(moved) / seconds) : 0) + "/s";
  };
  if (!now.up) return "down";
  return state(now) + "  in " + rate(before.rx, now.rx) + "  out " + rate(before.tx, now.tx) + "  (" +
         totals(now) + ")";
}

}  // namespace orlinq::ctl
