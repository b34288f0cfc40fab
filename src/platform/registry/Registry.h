#pragma once
// The registry of the current user: a tree of keys, each holding typed values, shared by every
// program of the user. Keys are addressed by a path of names separated by '\'
// ("\SOFTWARE\Quandrel\Lumetra"; the leading '\' names the root and may be left out). Key names
// and value names are compared ignoring the case of ASCII letters, and keep the case in which
// they were first written.
//
// A Registry and the keys it opens belong to one thread. Several processes may use the same
// registry at once: every value is written on its own, the last writer winning value by value.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::platform {

// The type of a stored value, numbered as Windows numbers registry types. Any other number a
// value carries is kept as it is and read back unchanged.
enum class ValueType : std::uint32_t {
    Sz = 1,        // text, normally ending in a NUL
    ExpandSz = 2,  // text with %VARIABLE% references (never expanded by this layer)
    Binary = 3,
    Dword = 4,  // a 32-bit number, little-endian
};

struct RegValue {
    ValueType type = ValueType::Binary;
    std::string data;  // the raw bytes, NULs included; its size is the value's data size

    friend bool operator==(const RegValue&, const RegValue&) = default;
};

// What a failed registry read or write raises. what() is the text a user may be shown.
class RegistryError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The errors of a value that cannot be written or read, named after the value.
inline RegistryError SetDataFailed(std::string_view valueName) {
    return RegistryError("Failed to set data for '" + std::string(valueName) + "'");
}
inline RegistryError GetDataFailed(std::string_view valueName) {
    return RegistryError("Failed to get data for '" + std::string(valueName) + "'");
}

// An open key. Destroying it closes the key, so a key held in a std::unique_ptr is closed on
// every path, also when an exception leaves the scope.
class RegistryKey {
  public:
    virtual ~RegistryKey() = default;

    // The value `name` of this key: its type and raw data, or nullopt when the key holds no
    // value of that name. Throws RegistryError (GetDataFailed) when the store cannot be read.
    virtual std::optional<RegValue> ReadValue(std::string_view name) = 0;

    // Stores `data` with `type` as the value `name`, replacing a value of that name (in any
    // letter case) whatever its type; other values of the key stay as they are. The value is
    // durable once the call returns. Throws RegistryError (SetDataFailed, naming the value) when
    // it cannot be written; the value then keeps what it held before.
    virtual void WriteValue(std::string_view name, ValueType type, std::string_view data) = 0;
};

// An existing key opened for reading, or why none was.
struct KeyOpening {
    std::unique_ptr<RegistryKey> key;
    // Set when no key came back because the registry could not be read at all (another program
    // held it past the wait, or it is not a registry): the key may well exist. Clear when the key
    // does not exist or the path names no key.
    bool unavailable = false;
};

class Registry {
  public:
    virtual ~Registry() = default;

    // Opens an existing key for reading; never creates anything and never throws.
    virtual KeyOpening TryOpenKeyForRead(std::string_view path) = 0;

    // The key alone: null when the key does not exist, the path is not a valid key path, or the
    // registry cannot be read.
    std::unique_ptr<RegistryKey> OpenKeyForRead(std::string_view path) {
        return TryOpenKeyForRead(path).key;
    }

    // Opens a key for reading and writing, creating it and the keys above it when absent. Null
    // when the path is not a valid key path or the key cannot be opened or created; never
    // throws.
    virtual std::unique_ptr<RegistryKey> OpenKeyForWrite(std::string_view path) = 0;
};

// The names of a key path, the root's '\' left out: "\SOFTWARE\Quandrel" gives SOFTWARE,
// Quandrel. Nullopt for a path that names no key: an empty path or an empty name ("A\\B", "A\").
inline std::optional<std::vector<std::string>> SplitKeyPath(std::string_view path) {
    if (!path.empty() && path.front() == '\\')
        path.remove_prefix(1);
    if (path.empty())
        return std::nullopt;
    std::vector<std::string> names;
    while (true) {
        const std::size_t end = path.find('\\');
        const std::string_view name = path.substr(0, end);
        if (name.empty())
            return std::nullopt;
        names.emplace_back(name);
        if (end == std::string_view::npos)
            return names;
        path.remove_prefix(end + 1);
    }
}

}  // namespace lumetra::platform
