// Path and command-line text rules, written for both path styles so that the
// Windows rules are checked on Linux too. Each rule comes in a UTF-8 and a
// UTF-16 form with one implementation: the Windows programs keep paths in
// UTF-16 so that no name the file system allows is lost in a conversion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orlinq {

enum class PathStyle { posix, windows };

// The style of the system the program runs on (linux/, windows/).
extern const PathStyle kNativeStyle;

// Removes doubled separators and "." elements and resolves ".." against the
// element before it. Windows style accepts "/" and "\" and writes "\", and
// keeps a drive ("C:") or a leading "\\" of a network path in front.
std::string cleanPath(std::string_view path, PathStyle style = kNativeStyle);
std::wstring cleanPath(std::wstring_view path, PathStyle style = kNativeStyle);

// The two paths with one separator between them, cleaned.
std::string joinPath(std::string_view dir, std::string_view name,
                     PathStyle style = kNativeStyle);
std::wstring joinPath(std::wstring_view dir, std::wstring_view name,
                      PathStyle style = kNativeStyle);

// The path with its last element removed, cleaned ("." when nothing is left).
std::string parentPath(std::string_view path, PathStyle style = kNativeStyle);
std::wstring parentPath(std::wstring_view path, PathStyle style = kNativeStyle);

// One argument by the Windows command-line convention: wrapped in double
// quotes when it holds a blank or a tab (or is empty, so that it survives as
// an argument); an inner double quote gets a backslash; backslashes right
// before a double quote or the closing quote are doubled.
std::string quoteArg(std::string_view arg);
std::wstring quoteArg(std::wstring_view arg);

// The arguments, each quoted, separated by single blanks.
std::string commandLine(const std::vector<std::string>& args);
std::wstring commandLine(const std::vector<std::wstring>& args);

}  // namespace orlinq
