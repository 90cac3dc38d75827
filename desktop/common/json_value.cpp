// The generic JSON value: reading it with json::Reader, writing it compact.
#include "common/json_value.h"

#include <charconv>
#include <cmath>
#include <string>
#include <utility>

#include "common/json.h"

namespace orlinq::json {

const Value* Value::find(std::string_view name) const {
  if (!isObject()) return nullptr;
  const Object& o = asObject();
  auto it = o.find(name);
  return it == o.end() ? nullptr : &it->second;
}

namespace {

// True when the number text, read exactly, is too small for a double rather
// than too large: its leading non-zero digit stands for a negative power of
// ten. `raw` has valid JSON number syntax.
bool underflows(std::string_view raw) {
  size_t i = raw[0] == '-' ? 1 : 0;
  long long intDigits = 0, index = 0, lead = -1;
  bool inFraction = false;
  for (; i < raw.size() && raw[i] != 'e' && raw[i] != 'E'; ++i) {
    if (raw[i] == '.') {
      inFraction = true;
      continue;
    }
    if (lead < 0 && raw[i] != '0') lead = index;
    if (!inFraction) ++intDigits;
    ++index;
  }
  if (lead < 0) return true;  // zero is never out of range
  long long power = intDigits - 1 - lead;
  if (i < raw.size()) {
    ++i;
    bool neg = false;
    if (raw[i] == '+' || raw[i] == '-') neg = raw[i++] == '-';
    long long ex = 0;
    // Past this bound the exponent is out of range whatever the digits.
    for (; i < raw.size(); ++i) {
      if (ex < 1000000000) ex = ex * 10 + (raw[i] - '0');
    }
    power += neg ? -ex : ex;
  }
  return power < 0;
}

// The number text as a double. A magnitude too large for a double is an
// error; one too small reads as zero of the same sign.
bool toDouble(std::string_view raw, double& out) {
  auto res = std::from_chars(raw.data(), raw.data() + raw.size(), out);
  if (res.ec == std::errc() && res.ptr == raw.data() + raw.size()) return std::isfinite(out);
  if (res.ec == std::errc::result_out_of_range && underflows(raw)) {
    out = raw[0] == '-' ? -0.0 : 0.0;
    return true;
  }
  return false;
}

// Copying, comparing, writing and destroying a Value recurse once per level
// of nesting, so a generic value is kept far shallower than the Reader's own
// limit: deep enough for any real document, shallow enough that those
// operations stay well inside a thread's stack (1 MiB on Windows by default),
// even in sanitizer builds.
constexpr size_t kMaxValueDepth = 1000;

}  // namespace

// GCC 12 reports the moves of a Value (a std::variant holding a vector or a
// map) into Result<Value> and into the stack of open containers as reading an
// uninitialized member: a known false positive at -O2, silenced for this one
// function.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
Result<Value> parse(std::string_view text) {
  Reader r(text);
  auto bad = [&r]() { return Error("invalid json at offset " + std::to_string(r.offset())); };

  // The containers being filled, innermost last, each with the name of the
  // member whose value comes next (objects only). Built without recursion so
  // that deep nesting costs heap, not stack.
  struct Open {
    Value value;
    std::string name;
  };
  std::vector<Open> open;
  // The value is complete: only whitespace may follow it.
  auto finish = [&](Value v) -> Result<Value> {
    if (!r.atEnd()) return bad();
    return Result<Value>(std::move(v));
  };

  for (;;) {
    if (!open.empty()) {
      Open& top = open.back();
      bool more = top.value.isObject() ? r.nextMember(top.name) : r.nextElement();
      if (!more) {
        if (r.failed()) return bad();
        Value closed = std::move(top.value);
        open.pop_back();
        if (open.empty()) return finish(std::move(closed));
        Open& parent = open.back();
        if (parent.value.isObject()) {
          parent.value.asObject().insert_or_assign(parent.name, std::move(closed));
        } else {
          parent.value.asArray().push_back(std::move(closed));
        }
        continue;
      }
    }

    auto kind = r.peek();
    if (!kind) return bad();
    Value v;
    switch (*kind) {
      case Kind::Object:
        if (open.size() >= kMaxValueDepth) return Error("json nested too deeply");
        if (!r.beginObject()) return bad();
        open.push_back({Value(Object{}), {}});
        continue;
      case Kind::Array:
        if (open.size() >= kMaxValueDepth) return Error("json nested too deeply");
        if (!r.beginArray()) return bad();
        open.push_back({Value(Array{}), {}});
        continue;
      case Kind::Null:
        if (!r.readNull()) return bad();
        break;
      case Kind::False:
      case Kind::True: {
        bool b = false;
        if (!r.readBool(b)) return bad();
        v = Value(b);
        break;
      }
      case Kind::Number: {
        std::string_view raw;
        if (!r.readNumber(raw)) return bad();
        double d = 0;
        if (!toDouble(raw, d)) return Error("number out of range: " + std::string(raw));
        v = Value(d);
        break;
      }
      case Kind::String: {
        std::string s;
        if (!r.readString(s)) return bad();
        v = Value(std::move(s));
        break;
      }
    }

    if (open.empty()) return finish(std::move(v));
    Open& top = open.back();
    if (top.value.isObject()) {
      // A repeated member keeps its last value.
      top.value.asObject().insert_or_assign(top.name, std::move(v));
    } else {
      top.value.asArray().push_back(std::move(v));
    }
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void write(std::string& out, const Value& v) {
  switch (v.storage().index()) {
    case 0:
      out += "null";
      break;
    case 1:
      out += v.asBool() ? "true" : "false";
      break;
    case 2:
      writeNumber(out, v.asNumber());
      break;
    case 3:
      writeString(out, v.asString());
      break;
    case 4: {
      out += '[';
      bool first = true;
      for (const Value& e : v.asArray()) {
        if (!first) out += ',';
        first = false;
        write(out, e);
      }
      out += ']';
      break;
    }
    case 5: {
      // std::map keeps the names in ascending byte order.
      out += '{';
      bool first = true;
      for (const auto& [name, member] : v.asObject()) {
        if (!first) out += ',';
        first = false;
        writeString(out, name);
        out += ':';
        write(out, member);
      }
      out += '}';
      break;
    }
  }
}

std::string write(const Value& v) {
  std::string out;
  write(out, v);
  return out;
}

}  // namespace orlinq::json
