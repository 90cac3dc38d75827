#include "helper/host/windows/remove_tree.h"

#include <windows.h>

#include <vector>

namespace orlinq {
namespace {

constexpr DWORD kLink = FILE_ATTRIBUTE_REPARSE_POINT;

void removeEntry(const std::wstring& path, DWORD attrs) {
  if (attrs & FILE_ATTRIBUTE_READONLY)
    SetFileAttributesW(path.c_str(), attrs & ~DWORD(FILE_ATTRIBUTE_READONLY));
  // A directory link (junction) is removed as a directory, which removes the
  // link and leaves its target alone.
  if (attrs & FILE_ATTRIBUTE_DIRECTORY)
    RemoveDirectoryW(path.c_str());
  else
    DeleteFileW(path.c_str());
}

// The entries of a folder with their attributes as the listing gives them
// (those of the entry itself, never of a link's target).
std::vector<std::pair<std::wstring, DWORD>> entries(const std::wstring& folder) {
  std::vector<std::pair<std::wstring, DWORD>> list;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &data,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return list;
  do {
    std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    list.emplace_back(folder + L"\\" + name, data.dwFileAttributes);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return list;
}

void removeTree(const std::wstring& path, DWORD attrs) {
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & kLink)) {
    for (const auto& [child, childAttrs] : entries(path)) removeTree(child, childAttrs);
  }
  removeEntry(path, attrs);
}

}  // namespace

void removeTreeNoFollow(const std::wstring& path) {
  // GetFileAttributesW reports the entry itself: a link is not followed.
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return;
  removeTree(path, attrs);
}

void removeLinksAndFolders(const std::wstring& folder) {
  for (const auto& [child, attrs] : entries(folder)) {
    if ((attrs & kLink) || (attrs & FILE_ATTRIBUTE_DIRECTORY)) removeTree(child, attrs);
  }
}

}  // namespace orlinq
