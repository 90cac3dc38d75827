// Deleting a folder tree on Windows without ever going through a link.
#pragma once

#include <string>

namespace orlinq {

// Removes the entry at path. A link (any entry marked
// FILE_ATTRIBUTE_REPARSE_POINT: junction, symbolic link, socket file) is
// removed itself and never entered, so a junction planted inside a folder
// cannot make an elevated caller delete another folder's content. Failures
// are skipped: whatever can be removed is.
void removeTreeNoFollow(const std::wstring& path);

// Removes every entry directly inside the folder that is a link or a
// subfolder (a subfolder with its content, by the same rule); plain files stay.
void removeLinksAndFolders(const std::wstring& folder);

}  // namespace orlinq
