#include "common/paths.h"

namespace orlinq {
namespace {

template <class Char>
bool isSep(Char c, PathStyle style) {
  return c == Char('/') || (style == PathStyle::windows && c == Char('\\'));
}

template <class Char>
Char separator(PathStyle style) {
  return style == PathStyle::windows ? Char('\\') : Char('/');
}

// The length of a drive ("C:") or of the "\\" that starts a network path.
template <class Char>
size_t volumeLength(std::basic_string_view<Char> p, PathStyle style) {
  if (style != PathStyle::windows) return 0;
  if (p.size() >= 2 && p[1] == Char(':') &&
      ((p[0] >= Char('A') && p[0] <= Char('Z')) || (p[0] >= Char('a') && p[0] <= Char('z'))))
    return 2;
  if (p.size() >= 2 && isSep(p[0], style) && isSep(p[1], style)) return 2;
  return 0;
}

template <class Char>
bool isDots(std::basic_string_view<Char> part, size_t n) {
  if (part.size() != n) return false;
  for (Char c : part)
    if (c != Char('.')) return false;
  return true;
}

template <class Char>
std::basic_string<Char> clean(std::basic_string_view<Char> path, PathStyle style) {
  using View = std::basic_string_view<Char>;
  const Char sep = separator<Char>(style);

  size_t vol = volumeLength(path, style);
  std::basic_string<Char> volume(path.substr(0, vol));
  if (vol == 2 && volume[1] != Char(':')) volume = std::basic_string<Char>(2, sep);
  View rest = path.substr(vol);
  bool rooted = !rest.empty() && isSep(rest[0], style);

  std::vector<View> parts;
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = i;
    while (j < rest.size() && !isSep(rest[j], style)) ++j;
    View part = rest.substr(i, j - i);
    if (part.empty() || isDots(part, 1)) {
      // dropped
    } else if (isDots(part, 2)) {
      if (!parts.empty() && !isDots(parts.back(), 2)) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }

  std::basic_string<Char> out = volume;
  if (rooted) out.push_back(sep);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back(sep);
    out.append(parts[k]);
  }
  if (out.empty()) out.push_back(Char('.'));
  return out;
}

template <class Char>
std::basic_string<Char> join(std::basic_string_view<Char> dir, std::basic_string_view<Char> name,
                             PathStyle style) {
  if (dir.empty()) return clean(name, style);
  std::basic_string<Char> joined(dir);
  joined.push_back(separator<Char>(style));
  joined.append(name);
  return clean(std::basic_string_view<Char>(joined), style);
}

template <class Char>
std::basic_string<Char> parent(std::basic_string_view<Char> path, PathStyle style) {
  size_t vol = volumeLength(path, style);
  size_t end = path.size();
  while (end > vol && !isSep(path[end - 1], style)) --end;
  return clean(path.substr(0, end), style);
}

template <class Char>
std::basic_string<Char> quote(std::basic_string_view<Char> arg) {
  bool wrap = arg.empty();
  bool special = false;
  for (Char c : arg) {
    if (c == Char(' ') || c == Char('\t')) wrap = true;
    if (c == Char('"') || c == Char('\\')) special = true;
  }
  if (!wrap && !special) return std::basic_string<Char>(arg);

  std::basic_string<Char> out;
  if (wrap) out.push_back(Char('"'));
  size_t slashes = 0;
  for (Char c : arg) {
    if (c == Char('\\')) {
      ++slashes;
    } else if (c == Char('"')) {
      out.append(slashes + 1, Char('\\'));
      slashes = 0;
    } else {
      slashes = 0;
    }
    out.push_back(c);
  }
  if (wrap) {
    out.append(slashes, Char('\\'));
    out.push_back(Char('"'));
  }
  return out;
}

template <class Char>
std::basic_string<Char> line(const std::vector<std::basic_string<Char>>& args) {
  std::basic_string<Char> out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(Char(' '));
    out.append(quote(std::basic_string_view<Char>(args[i])));
  }
  return out;
}

}  // namespace

std::string cleanPath(std::string_view path, PathStyle style) { return clean(path, style); }
std::wstring cleanPath(std::wstring_view path, PathStyle style) { return clean(path, style); }

std::string joinPath(std::string_view dir, std::string_view name, PathStyle style) {
  return join(dir, name, style);
}
std::wstring joinPath(std::wstring_view dir, std::wstring_view name, PathStyle style) {
  return join(dir, name, style);
}

std::string parentPath(std::string_view path, PathStyle style) { return parent(path, style); }
std::wstring parentPath(std::wstring_view path, PathStyle style) { return parent(path, style); }

std::string quoteArg(std::string_view arg) { return quote(arg); }
std::wstring quoteArg(std::wstring_view arg) { return quote(arg); }

std::string commandLine(const std::vector<std::string>& args) { return line(args); }
std::wstring commandLine(const std::vector<std::wstring>& args) { return line(args); }

}  // namespace orlinq
