// The entry point of the Windows test programs. Standard output is
// unbuffered, so that a program stopped by the runner's time limit under
// Wine still shows the test it was in.
#include <cstdio>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
