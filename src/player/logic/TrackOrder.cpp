#include "player/logic/TrackOrder.h"

#include <algorithm>
#include <numeric>
#include <random>
#include <unordered_map>

namespace lumetra::player {
namespace {

std::string_view LastComponent(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool InRoot(std::string_view path, std::string_view root) {
    return !root.empty() && FolderPart(path) == root;
}

std::vector<std::size_t> Identity(std::size_t count) {
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    return order;
}

// The sorted order of a catalogue, worked out over its folder tree.
//
// Why this equals the order of the whole paths: the paths of two entries agree up to the folder
// where they part, and there each continues with a name of that folder (its file's, or that of
// the subfolder it lies in). When neither name's base letters begin the other's, the first
// difference of the whole paths' primary weights lies inside those names: their keys decide, for
// every file below the two names alike. Names whose keys are a prefix of one another (and names
// the collator cannot weigh alone) leave the decision to later characters or to accents; the
// files below such names are ordered by comparing whole paths. The keys of a folder's names are
// compared as bytes, so most of the work is one key per name and a short sort per folder.
class TreeOrder {
  public:
    TreeOrder(const std::vector<std::string>& paths, std::string_view root,
              const platform::Collator& collator)
        : paths_(paths), root_(root), collator_(collator) {}

    // False when some path is not a plain path below the root; the caller then sorts whole paths.
    bool Build() {
        if (root_.empty())
            return false;
        prefix_ = root_ == "/" ? std::string("/") : std::string(root_) + "/";
        folders_.push_back(Folder{});
        byPath_.emplace(std::string_view(), 0);
        std::string_view lastPath;
        std::uint32_t last = kNoFolder;
        for (std::size_t i = 0; i < paths_.size(); ++i) {
            const std::string_view path = paths_[i];
            if (path.size() <= prefix_.size() || !path.starts_with(prefix_))
                return false;
            const std::string_view relative = path.substr(prefix_.size());
            const std::size_t slash = relative.rfind('/');
            const std::string_view folderPath =
                slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
            if (slash != std::string_view::npos &&
                (folderPath.empty() || slash + 1 == relative.size())) {
                return false;
            }
            if (last == kNoFolder || folderPath != lastPath) {
                last = FolderOf(folderPath);
                if (last == kNoFolder)
                    return false;
                lastPath = folderPath;
            }
            folders_[last].files.push_back(static_cast<std::uint32_t>(i));
        }
        return true;
    }

    std::vector<std::size_t> Emit() {
        out_.reserve(paths_.size());
        // Files of the root come before everything below it.
        std::vector<Item> items;
        for (std::uint32_t file : folders_[0].files) items.push_back(Item{file, false});
        EmitGroup(items);
        items.clear();
        for (std::uint32_t folder : folders_[0].folders) items.push_back(Item{folder, true});
        EmitGroup(items);
        return std::move(out_);
    }

    bool ExactlyBefore(std::size_t a, std::size_t b) const {
        const int order = CompareTrackPaths(paths_[a], paths_[b], root_, collator_);
        return order != 0 ? order < 0 : paths_[a] < paths_[b];
    }

  private:
    static constexpr std::uint32_t kNoFolder = UINT32_MAX;

    struct Folder {
        std::string_view name;
        std::vector<std::uint32_t> files;    // indexes into paths_
        std::vector<std::uint32_t> folders;  // indexes into folders_
    };

    // A name within one folder: a file, or a subfolder with everything below it.
    struct Item {
        std::uint32_t id = 0;
        bool folder = false;
        std::uint32_t keyStart = 0;
        std::uint32_t keyLength = 0;
    };

    std::uint32_t FolderOf(std::string_view path) {
        if (const auto found = byPath_.find(path); found != byPath_.end())
            return found->second;
        const std::size_t slash = path.rfind('/');
        const std::string_view parentPath =
            slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
        const std::string_view name = LastComponent(path);
        if (name.empty() || (slash != std::string_view::npos && parentPath.empty())) {
            return kNoFolder;
        }
        const std::uint32_t parent = FolderOf(parentPath);
        if (parent == kNoFolder)
            return kNoFolder;
        const auto id = static_cast<std::uint32_t>(folders_.size());
        folders_.push_back(Folder{name, {}, {}});
        folders_[parent].folders.push_back(id);
        byPath_.emplace(path, id);
        return id;
    }

    std::string_view Name(const Item& item) const {
        return item.folder ? folders_[item.id].name : LastComponent(paths_[item.id]);
    }

    std::string_view Key(const Item& item) const {
        return std::string_view(keys_).substr(item.keyStart, item.keyLength);
    }

    void EmitGroup(std::vector<Item>& items) {
        if (items.empty())
            return;
        if (items.size() == 1) {
            EmitItem(items.front());
            return;
        }
        for (Item& item : items) {
            item.keyStart = static_cast<std::uint32_t>(keys_.size());
            if (!collator_.AppendPrimaryKey(Name(item), keys_)) {
                EmitExactly(items.begin(), items.end());
                return;
            }
            item.keyLength = static_cast<std::uint32_t>(keys_.size() - item.keyStart);
        }
        std::sort(items.begin(), items.end(),
                  [this](const Item& a, const Item& b) { return Key(a) < Key(b); });
        // A key sorts before every key it begins, so such names stand together.
        for (auto first = items.begin(); first != items.end();) {
            const std::string_view key = Key(*first);
            auto end = first + 1;
            while (end != items.end() && Key(*end).starts_with(key)) ++end;
            if (end == first + 1) {
                EmitItem(*first);
            } else {
                EmitExactly(first, end);
            }
            first = end;
        }
    }

    void EmitItem(const Item& item) {
        if (!item.folder) {
            out_.push_back(item.id);
            return;
        }
        const Folder& folder = folders_[item.id];
        std::vector<Item> items;
        items.reserve(folder.files.size() + folder.folders.size());
        for (std::uint32_t file : folder.files) items.push_back(Item{file, false});
        for (std::uint32_t sub : folder.folders) items.push_back(Item{sub, true});
        EmitGroup(items);
    }

    void EmitExactly(std::vector<Item>::const_iterator first,
                     std::vector<Item>::const_iterator end) {
        std::vector<std::size_t> files;
        for (auto item = first; item != end; ++item) CollectFiles(*item, files);
        std::sort(files.begin(), files.end(),
                  [this](std::size_t a, std::size_t b) { return ExactlyBefore(a, b); });
        out_.insert(out_.end(), files.begin(), files.end());
    }

    void CollectFiles(const Item& item, std::vector<std::size_t>& files) const {
        if (!item.folder) {
            files.push_back(item.id);
            return;
        }
        std::vector<std::uint32_t> pending{item.id};
        while (!pending.empty()) {
            const Folder& folder = folders_[pending.back()];
            pending.pop_back();
            files.insert(files.end(), folder.files.begin(), folder.files.end());
            pending.insert(pending.end(), folder.folders.begin(), folder.folders.end());
        }
    }

    const std::vector<std::string>& paths_;
    std::string_view root_;
    const platform::Collator& collator_;
    std::string prefix_;
    std::vector<Folder> folders_;  // [0] is the root
    std::unordered_map<std::string_view, std::uint32_t> byPath_;
    std::string keys_;
    std::vector<std::size_t> out_;
};

// A sequence of the numbers 0 to n-1 in which one entry can be moved to another position in
// logarithmic time: a treap keyed by position.
class MoveSequence {
  public:
    explicit MoveSequence(std::size_t count)
        : left_(count, kNil), right_(count, kNil), size_(count, 1), priority_(count) {
        std::mt19937 shape(0x5eed);
        for (auto& priority : priority_) priority = shape();
        for (std::size_t i = 0; i < count; ++i) root_ = Merge(root_, static_cast<std::uint32_t>(i));
    }

    void Move(std::size_t from, std::size_t to) {
        if (from == to)
            return;
        std::uint32_t before = kNil, rest = kNil, moved = kNil, after = kNil;
        Split(root_, from, before, rest);
        Split(rest, 1, moved, after);
        root_ = Merge(before, after);
        Split(root_, to, before, after);
        root_ = Merge(Merge(before, moved), after);
    }

    std::vector<std::size_t> Order() const {
        std::vector<std::size_t> order;
        order.reserve(size_.size());
        std::vector<std::uint32_t> path;
        std::uint32_t node = root_;
        while (node != kNil || !path.empty()) {
            while (node != kNil) {
                path.push_back(node);
                node = left_[node];
            }
            node = path.back();
            path.pop_back();
            order.push_back(node);
            node = right_[node];
        }
        return order;
    }

  private:
    static constexpr std::uint32_t kNil = UINT32_MAX;

    std::size_t Size(std::uint32_t node) const { return node == kNil ? 0 : size_[node]; }
    void Update(std::uint32_t node) { size_[node] = 1 + Size(left_[node]) + Size(right_[node]); }

    std::uint32_t Merge(std::uint32_t a, std::uint32_t b) {
        if (a == kNil)
            return b;
        if (b == kNil)
            return a;
        if (priority_[a] > priority_[b]) {
            right_[a] = Merge(right_[a], b);
            Update(a);
            return a;
        }
        left_[b] = Merge(a, left_[b]);
        Update(b);
        return b;
    }

    // `first` receives the first `count` entries of `node`, `rest` the others.
    void Split(std::uint32_t node, std::size_t count, std::uint32_t& first, std::uint32_t& rest) {
        if (node == kNil) {
            first = rest = kNil;
            return;
        }
        if (Size(left_[node]) < count) {
            Split(right_[node], count - Size(left_[node]) - 1, right_[node], rest);
            first = node;
        } else {
            Split(left_[node], count, first, left_[node]);
            rest = node;
        }
        Update(node);
    }

    std::vector<std::uint32_t> left_, right_;
    std::vector<std::size_t> size_;
    std::vector<std::uint32_t> priority_;
    std::uint32_t root_ = kNil;
};

}  // namespace

std::string_view FolderPart(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return {};
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

int CompareTrackPaths(std::string_view a, std::string_view b, std::string_view root,
                      const platform::Collator& collator) {
    const bool aInRoot = InRoot(a, root);
    if (aInRoot != InRoot(b, root))
        return aInRoot ? -1 : 1;
    return collator.Compare(a, b);
}

std::vector<std::size_t> TrackOrder(const std::vector<std::string>& paths, std::string_view root,
                                    const platform::Collator& collator) {
    if (paths.size() < 2)
        return Identity(paths.size());
    TreeOrder tree(paths, root, collator);
    if (tree.Build())
        return tree.Emit();
    std::vector<std::size_t> order = Identity(paths.size());
    std::sort(order.begin(), order.end(),
              [&tree](std::size_t a, std::size_t b) { return tree.ExactlyBefore(a, b); });
    return order;
}

void MoveShuffle(std::vector<std::string>& list, std::uint32_t seed) {
    const std::size_t count = list.size();
    if (count < 2)
        return;
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> position(0, count - 1);
    MoveSequence sequence(count);
    for (std::size_t move = 0; move < count; ++move) {
        const std::size_t from = position(random);
        const std::size_t to = position(random);
        sequence.Move(from, to);
    }
    ApplyOrder(list, sequence.Order());
}

void ApplyOrder(std::vector<std::string>& list, const std::vector<std::size_t>& order) {
    std::vector<std::string> ordered;
    ordered.reserve(order.size());
    for (std::size_t index : order) ordered.push_back(std::move(list[index]));
    list = std::move(ordered);
}

}  // namespace lumetra::player
