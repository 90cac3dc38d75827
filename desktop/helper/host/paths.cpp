#include "helper/host/paths.h"

namespace orlinq {
namespace {

bool isSep(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::windows && c == '\\');
}

// The length of a drive ("C:") or of the "\\" that starts a network path.
size_t volumeLength(std::string_view p, PathStyle style) {
  if (style != PathStyle::windows) return 0;
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')))
    return 2;
  if (p.size() >= 2 && isSep(p[0], style) && isSep(p[1], style)) return 2;
  return 0;
}

}  // namespace

std::string cleanPath(std::string_view path, PathStyle style) {
  const char sep = style == PathStyle::windows ? '\\' : '/';
  size_t vol = volumeLength(path, style);
  std::string volume(path.substr(0, vol));
  if (vol == 2 && volume[1] != ':') volume = std::string(2, sep);
  std::string_view rest = path.substr(vol);
  bool rooted = !rest.empty() && isSep(rest[0], style);

  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = i;
    while (j < rest.size() && !isSep(rest[j], style)) ++j;
    std::string_view part = rest.substr(i, j - i);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }

  std::string out = volume;
  if (rooted) out.push_back(sep);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back(sep);
    out.append(parts[k]);
  }
  if (out.empty()) return std::string(1, '.');
  return out;
}

std::string joinPath(std::string_view dir, std::string_view name, PathStyle style) {
  if (dir.empty()) return cleanPath(name, style);
  std::string joined(dir);
  joined.push_back(style == PathStyle::windows ? '\\' : '/');
  joined.append(name);
  return cleanPath(joined, style);
}

std::string dataDirFor(const std::optional<std::string>& programData, PathStyle style) {
  if (!programData || programData->empty()) return "Orlinq";
  return joinPath(*programData, "Orlinq", style);
}

std::string quoteArg(std::string_view arg) {
  bool quote = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  if (!quote && arg.find_first_of("\"\\") == std::string_view::npos) return std::string(arg);
  std::string out;
  if (quote) out.push_back('"');
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      out.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out.push_back(c);
  }
  if (quote) {
    out.append(slashes, '\\');
    out.push_back('"');
  }
  return out;
}

std::string commandLine(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(quoteArg(args[i]));
  }
  return out;
}

}  // namespace orlinq
