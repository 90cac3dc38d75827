#include "common/paths.h"

#include <gtest/gtest.h>

namespace orlinq {
namespace {

// The UTF-16 forms share the implementation; the tables check both widths.
std::wstring wide(std::string_view ascii) { return std::wstring(ascii.begin(), ascii.end()); }

TEST(Paths, CleanPath) {
  struct Case {
    PathStyle style;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {PathStyle::posix, "/var//lib/./Orlinq/", "/var/lib/Orlinq"},
      {PathStyle::posix, "a/b/../c", "a/c"},
      {PathStyle::posix, "/../x", "/x"},
      {PathStyle::posix, "../x", "../x"},
      {PathStyle::posix, "", "."},
      {PathStyle::windows, "C:\\ProgramData\\\\.\\Orlinq", "C:\\ProgramData\\Orlinq"},
      {PathStyle::windows, "C:/ProgramData/Orlinq", "C:\\ProgramData\\Orlinq"},
      {PathStyle::windows, "\\\\server\\share\\\\Orlinq", "\\\\server\\share\\Orlinq"},
      {PathStyle::windows, "D:data\\..\\Orlinq", "D:Orlinq"},
      {PathStyle::windows, "C:\\a\\...\\b", "C:\\a\\...\\b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanPath(c.in, c.style), c.out) << c.in;
    EXPECT_EQ(cleanPath(wide(c.in), c.style), wide(c.out)) << c.in;
  }
}

TEST(Paths, JoinAndParent) {
  EXPECT_EQ(joinPath(L"C:\\Program Files\\Orlinq\\", L"runtime\\bin\\javaw.exe",
                     PathStyle::windows),
            L"C:\\Program Files\\Orlinq\\runtime\\bin\\javaw.exe");
  EXPECT_EQ(joinPath("/opt/orlinq", "lib/*", PathStyle::posix), "/opt/orlinq/lib/*");
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"C:\\Program Files\\Orlinq\\launcher.exe", "C:\\Program Files\\Orlinq"},
      {"C:\\launcher.exe", "C:\\"},
      {"C:/Orlinq//launcher.exe", "C:\\Orlinq"},
      {"\\\\server\\share\\launcher.exe", "\\\\server\\share"},
      {"launcher.exe", "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parentPath(c.in, PathStyle::windows), c.out) << c.in;
    EXPECT_EQ(parentPath(wide(c.in), PathStyle::windows), wide(c.out)) << c.in;
  }
}

TEST(Paths, QuoteArgFollowsTheWindowsConvention) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"C:\\Orlinq\\helper.exe", "C:\\Orlinq\\helper.exe"},
      {"C:\\Program Files\\Orlinq\\helper.exe", "\"C:\\Program Files\\Orlinq\\helper.exe\""},
      {"a\tb", "\"a\tb\""},
      {"", "\"\""},
      {"a\"b", "a\\\"b"},
      {"a\\\"b", "a\\\\\\\"b"},
      {"\"quoted blank\"", "\"\\\"quoted blank\\\"\""},
      {"C:\\a b\\", "\"C:\\a b\\\\\""},
      {"C:\\a b\\\\", "\"C:\\a b\\\\\\\\\""},
      {"C:\\ab\\", "C:\\ab\\"},
      {"C:\\Orlinq app\\lib\\*", "\"C:\\Orlinq app\\lib\\*\""},
      {"*S-1-5-4:(OI)(CI)M", "*S-1-5-4:(OI)(CI)M"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoteArg(c.in), c.out) << c.in;
    EXPECT_EQ(quoteArg(wide(c.in)), wide(c.out)) << c.in;
  }
  EXPECT_EQ(commandLine({"C:\\Windows\\system32\\icacls.exe", "C:\\Program Data\\Orlinq", "/t"}),
            "C:\\Windows\\system32\\icacls.exe \"C:\\Program Data\\Orlinq\" /t");
  EXPECT_EQ(commandLine(std::vector<std::wstring>{L"a b", L"c"}), L"\"a b\" c");
}

}  // namespace
}  // namespace orlinq
