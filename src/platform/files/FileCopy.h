#pragma once
// Copying files into place so that a reader never sees half a file: a copy is first written to
// a temporary file in the target's folder and flushed to the disk (a staged copy), and only then
// renamed over the target. A process killed at any moment leaves the target wholly old or wholly
// new, and a running program is replaced, never written over.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/files/OpenFile.h"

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

// Copies the open file `source` (from its start, at most `maxBytes` bytes) to a temporary file
// in the folder of `target`, which must exist, gives it the access rights `mode` exactly (the
// process's umask and the source's rights play no part), and flushes it. Temporaries an earlier,
// interrupted copy to the same target left behind are removed first. Returns null, with the
// reason in `error` (the system's text, e.g. a full disk or missing rights), when the source
// cannot be read or the copy cannot be written; nothing is left behind.
std::unique_ptr<StagedFile> StageCopy(const OpenFile& source, std::uint64_t maxBytes,
                                      const std::filesystem::path& target,
                                      std::filesystem::perms mode, const CopiedBytesFn& onBytes,
                                      std::string& error);

// Removes, in `folder` and every folder below it (links not followed), the temporaries of
// staged copies that were cut off before their rename. Never throws; what cannot be removed
// stays (traced).
void RemoveStagingLeftovers(const std::filesystem::path& folder);

// Creates `folder` with every missing parent, each with the access rights 0755 whatever the
// umask, and flushes the folder that received each new one, so that the new folders survive a
// crash. True when it exists as a folder afterwards.
bool MakeFolders(const std::filesystem::path& folder, std::string& error);

// Removes the file `file` and flushes its folder. True when it is gone (also when it was not
// there).
bool RemoveFile(const std::filesystem::path& file, std::string& error);

}  // namespace lumetra::platform
