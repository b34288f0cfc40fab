#pragma once
// Lists the entries of one folder for the disc scan, fast: entry types come from the listing
// itself, so a disc of a hundred thousand files costs no stat call per file.

#include <functional>
#include <string>
#include <string_view>

namespace lumetra::platform {

// A symbolic link to a folder is never reported (links may loop on a disc); a link to anything
// else counts as a file, like a file whose type cannot be told.
enum class FolderEntryKind { File, Folder };

using FolderVisitor = std::function<void(std::string_view name, FolderEntryKind kind)>;

// Calls `visit` for every entry of `folder` ("." and ".." included) in the order the file
// system gives them. `folder` itself is entered through a symbolic link only when `followLink`
// is set. Returns false, with the reason in `error`, when the folder cannot be opened or its
// listing breaks off; entries visited before a break stay visited.
bool ListFolder(const std::string& folder, bool followLink, const FolderVisitor& visit,
                std::string& error);

}  // namespace lumetra::platform
