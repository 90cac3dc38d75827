#include "helper/host/paths.h"

#include <gtest/gtest.h>

namespace orlinq {
namespace {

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
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in, c.style), c.out) << c.in;
}

TEST(Paths, DataDirFollowsProgramData) {
  struct Case {
    PathStyle style;
    std::optional<std::string> programData;
    const char* dir;
  };
  const Case cases[] = {
      {PathStyle::windows, "C:\\ProgramData", "C:\\ProgramData\\Orlinq"},
      {PathStyle::windows, "C:\\ProgramData\\", "C:\\ProgramData\\Orlinq"},
      {PathStyle::windows, "C:\\Program Data\\.\\x\\..", "C:\\Program Data\\Orlinq"},
      {PathStyle::windows, std::nullopt, "Orlinq"},
      {PathStyle::windows, "", "Orlinq"},
      {PathStyle::posix, "/var/lib//", "/var/lib/Orlinq"},
      {PathStyle::posix, std::nullopt, "Orlinq"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dataDirFor(c.programData, c.style), c.dir) << c.programData.value_or("(unset)");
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
      {"C:\\a b\\", "\"C:\\a b\\\\\""},
      {"*S-1-5-4:(OI)(CI)M", "*S-1-5-4:(OI)(CI)M"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoteArg(c.in), c.out) << c.in;
  EXPECT_EQ(commandLine({"C:\\Windows\\system32\\icacls.exe", "C:\\Program Data\\Orlinq", "/t"}),
            "C:\\Windows\\system32\\icacls.exe \"C:\\Program Data\\Orlinq\" /t");
}

}  // namespace
}  // namespace orlinq
