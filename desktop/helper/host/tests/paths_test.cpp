#include "helper/host/paths.h"

#include <gtest/gtest.h>

namespace orlinq {
namespace {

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

}  // namespace
}  // namespace orlinq
