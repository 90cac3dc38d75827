// Path and command-line text rules of the service host, written for both
// path styles so that the Windows rules are checked on Linux too.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orlinq {

enum class PathStyle { posix, windows };

#ifdef _WIN32
inline constexpr PathStyle kNativeStyle = PathStyle::windows;
#else
inline constexpr PathStyle kNativeStyle = PathStyle::posix;
#endif

// Removes doubled separators and "." elements and resolves ".." against the
// element before it. Windows style accepts "/" and "\" and writes "\", and
// keeps a drive ("C:") or a leading "\\" of a network path in front.
std::string cleanPath(std::string_view path, PathStyle style = kNativeStyle);

// The two paths with one separator between them, cleaned.
std::string joinPath(std::string_view dir, std::string_view name,
                     PathStyle style = kNativeStyle);

// The data folder for a value of "ProgramData": that folder joined with
// "Orlinq", or the relative "Orlinq" when the value is missing or empty.
std::string dataDirFor(const std::optional<std::string>& programData,
                       PathStyle style = kNativeStyle);

// The data folder of this process, from its environment (in the platform
// adapter file).
std::string dataDir();

// One argument by the Windows command-line convention: wrapped in double
// quotes when it holds a blank or a tab (or is empty, so that it survives as
// an argument); an inner double quote gets a backslash; backslashes right
// before a double quote or the closing quote are doubled.
std::string quoteArg(std::string_view arg);

// The arguments, each quoted, separated by single blanks.
std::string commandLine(const std::vector<std::string>& args);

}  // namespace orlinq
