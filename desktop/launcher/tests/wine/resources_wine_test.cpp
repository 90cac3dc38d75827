// The built launcher.exe read back: a GUI-subsystem program whose only
// resource is the application icon, five PNG-compressed 32-bit images.
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/windows/self.h"

namespace orlinq::launcher {
namespace {

namespace fs = std::filesystem;

fs::path launcherPath() {
  return fs::path(*ownExecutablePath()).parent_path() / "launcher.exe";
}

// Resource types and names: numbers, or the text of a named one.
std::string resourceId(LPCWSTR id) {
  if (IS_INTRESOURCE(id)) return std::to_string(reinterpret_cast<uintptr_t>(id));
  std::wstring w(id);
  return std::string(w.begin(), w.end());
}

BOOL CALLBACK addType(HMODULE, LPWSTR type, LONG_PTR out) {
  reinterpret_cast<std::set<std::string>*>(out)->insert(resourceId(type));
  return TRUE;
}

BOOL CALLBACK addName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR out) {
  auto* names = reinterpret_cast<std::vector<std::wstring>*>(out);
  names->push_back(IS_INTRESOURCE(name) ? L"#" + std::to_wstring(uintptr_t(name)) : name);
  return TRUE;
}

std::string resourceBytes(HMODULE module, LPCWSTR name, LPCWSTR type) {
  HRSRC found = FindResourceW(module, name, type);
  if (found == nullptr) return {};
  HGLOBAL loaded = LoadResource(module, found);
  const char* data = static_cast<const char*>(LockResource(loaded));
  return data ? std::string(data, SizeofResource(module, found)) : std::string();
}

uint32_t bigEndian32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
         uint32_t(uint8_t(s[at + 2])) << 8 | uint32_t(uint8_t(s[at + 3]));
}

#pragma pack(push, 2)
struct IconGroupHeader {
  WORD reserved, type, count;
};
struct IconGroupEntry {
  BYTE width, height, colors, reserved;
  WORD planes, bitCount;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

TEST(LauncherExecutable, IsAGuiProgram) {
  std::ifstream in(launcherPath(), std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(file.size(), sizeof(IMAGE_DOS_HEADER));
  IMAGE_DOS_HEADER dos;
  std::memcpy(&dos, file.data(), sizeof dos);
  ASSERT_LE(size_t(dos.e_lfanew) + sizeof(IMAGE_NT_HEADERS64), file.size());
  IMAGE_NT_HEADERS64 nt;
  std::memcpy(&nt, file.data() + dos.e_lfanew, sizeof nt);
  EXPECT_EQ(nt.Signature, IMAGE_NT_SIGNATURE);
  EXPECT_EQ(nt.OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

TEST(LauncherExecutable, TheIconIsItsOnlyResource) {
  HMODULE module = LoadLibraryExW(launcherPath().wstring().c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);

  // Icon images and one icon group; no version resource, no manifest.
  std::set<std::string> types;
  EnumResourceTypesW(module, addType, reinterpret_cast<LONG_PTR>(&types));
  EXPECT_EQ(types, (std::set<std::string>{"3", "14"}));  // RT_ICON, RT_GROUP_ICON

  std::vector<std::wstring> groups;
  EnumResourceNamesW(module, RT_GROUP_ICON, addName, reinterpret_cast<LONG_PTR>(&groups));
  ASSERT_EQ(groups.size(), 1u);
  std::vector<std::wstring> images;
  EnumResourceNamesW(module, RT_ICON, addName, reinterpret_cast<LONG_PTR>(&images));
  EXPECT_EQ(images.size(), 5u);

  const std::wstring& group = groups[0];
  std::string dir = resourceBytes(
      module, group[0] == L'#' ? MAKEINTRESOURCEW(std::stoi(group.substr(1))) : group.c_str(),
      RT_GROUP_ICON);
  ASSERT_GE(dir.size(), sizeof(IconGroupHeader));
  IconGroupHeader header;
  std::memcpy(&header, dir.data(), sizeof header);
  EXPECT_EQ(header.type, 1);  // icons, not cursors
  ASSERT_EQ(header.count, 5);
  ASSERT_EQ(dir.size(), sizeof header + 5 * sizeof(IconGroupEntry));

  std::set<uint32_t> sizes;
  for (int i = 0; i < header.count; ++i) {
    IconGroupEntry e;
    std::memcpy(&e, dir.data() + sizeof header + i * sizeof e, sizeof e);
    const uint32_t size = e.width == 0 ? 256 : e.width;  // 0 stands for 256
    SCOPED_TRACE(size);
    sizes.insert(size);
    EXPECT_EQ(e.height == 0 ? 256 : e.height, size);
    EXPECT_EQ(e.bitCount, 32);

    std::string image = resourceBytes(module, MAKEINTRESOURCEW(e.id), RT_ICON);
    ASSERT_EQ(image.size(), e.bytes);
    ASSERT_GE(image.size(), 33u);  // signature and the header chunk
    EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(image.substr(12, 4), "IHDR");
    EXPECT_EQ(bigEndian32(image, 16), size);  // width
    EXPECT_EQ(bigEndian32(image, 20), size);  // height
    EXPECT_EQ(image[24], 8);                  // bits per channel
    EXPECT_EQ(image[25], 6);                  // red, green, blue and alpha
  }
  EXPECT_EQ(sizes, (std::set<uint32_t>{16, 32, 64, 128, 256}));
  FreeLibrary(module);
}

}  // namespace
}  // namespace orlinq::launcher
