#pragma once
// The orders of the track list: sorted (files in the disc's root first, then the user locale's
// order of the whole paths) and shuffled (random single moves).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/Collator.h"

namespace lumetra::player {

// The folder of a path: the text before its last '/', except that a file in the file system's
// root keeps the '/' ("/a.mp3" gives "/"). Empty for a path without '/'.
std::string_view FolderPart(std::string_view path);

// A file of `root` (a folder without trailing '/', or "/") comes before any file below it;
// otherwise the collation of the whole paths decides. Below 0, 0 or above 0.
int CompareTrackPaths(std::string_view a, std::string_view b, std::string_view root,
                      const platform::Collator& collator);

// The sorted order of `paths` as indexes into it: by CompareTrackPaths, and entries the collation
// finds equal by their bytes. Built for large catalogues: the collator weighs each file and
// folder name once and the names are ordered folder by folder; whole paths are compared only
// where names alone cannot decide (a name whose base letters begin another's, names equal but
// for case or accents, characters that weigh by their neighbours).
std::vector<std::size_t> TrackOrder(const std::vector<std::string>& paths, std::string_view root,
                                    const platform::Collator& collator);

// Moves an entry from one random position to another, list.size() times, each move drawing its
// source and then its target uniformly from 0 to size - 1 with std::mt19937 seeded by `seed`.
// Not a uniformly drawn permutation: it is the player's shuffle.
void MoveShuffle(std::vector<std::string>& list, std::uint32_t seed);

// Rearranges `list` so that its entry i is the former entry order[i].
void ApplyOrder(std::vector<std::string>& list, const std::vector<std::size_t>& order);

}  // namespace lumetra::player
