#pragma once
// Copying files into place so that a reader never sees half a file: a copy is first written to
// a temporary file in the target's folder and flushed to the disk (a staged copy), and only then
// renamed over the target. A process killed at any moment leaves the target wholly old or wholly
// new, and a running program is replaced, never written over.

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace lumetra::platform {

// Called with every chunk of a copy right after it was written to the staged file.
using CopiedBytesFn = std::function<void(std::span<const unsigned char> bytes)>;

// A copy written and flushed beside its target, not yet in place. Dropping it unplaced removes
// the temporary file.
class StagedFile {
  public:
    virtual ~StagedFile() = default;
    // Renames the copy over the target and flushes the folder. False, with the reason in `error`,
    // when the rename failed; the target is then as it was and the copy is removed.
    virtual bool Commit(std::string& error) = 0;
    virtual const std::filesystem::path& Target() const = 0;
};

// Copies the regular file `source` (links followed) to a temporary file in the folder of
// `target`, which must exist, with the source's access rights (and the owner's write right), and
// flushes it. Temporaries an earlier, interrupted copy to the same target left behind are removed
// first. Returns null, with the reason in `error` (the system's text, e.g. a full disk or missing
// rights), when the source cannot be read or the copy cannot be written; nothing is left behind.
std::unique_ptr<StagedFile> StageCopy(const std::filesystem::path& source,
                                      const std::filesystem::path& target,
                                      const CopiedBytesFn& onBytes, std::string& error);

// Creates `folder` with every missing parent. True when it exists as a folder afterwards.
bool MakeFolders(const std::filesystem::path& folder, std::string& error);

// Removes the file `file`. True when it is gone (also when it was not there).
bool RemoveFile(const std::filesystem::path& file, std::string& error);

}  // namespace lumetra::platform
