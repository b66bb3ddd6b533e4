// The registry's control API (contract in platform/sim/registry.h), over the registry tree.
#include "platform/sim/registry.h"

#include "platform/kernel/internal/registry_store.h"
#include "platform/kernel/internal/utf16.h"
#include "platform/kernel/registry.h"
#include "platform/sim/machine.h"
#include "platform/win32/internal/program_registry.h"

#include <cstdio>

namespace sim::registry {
namespace {

using namespace platform::reg;

std::u16string Wide(const std::string& s) {
    return platform::utf16::FromUtf8(s);
}
// The length is passed along, so the conversion does not depend on a terminator.
std::string Utf8(const std::u16string& s) {
    return platform::utf16::ToUtf8(s.data(), s.size());
}

// The key at an absolute path, or null (lock held).
KeyPtr Lookup(const std::string& keyPath) {
    // An empty path or one without a leading backslash finds nothing and is not reported, so the
    // reading and deleting calls treat it like a missing key.
    std::u16string path = Wide(keyPath);
    if (path.empty() || path[0] != u'\\')
        return nullptr;
    return Find(Root(), Split(path));
}

// For writers: missing keys along the path are created. Must be called with the lock held, as
// Lookup() must. A relative path is reported on stderr and creates nothing.
KeyPtr LookupOrCreate(const std::string& keyPath) {
    std::u16string path = Wide(keyPath);
    if (path.empty() || path[0] != u'\\') {
        std::fprintf(stderr, "sim::registry: \"%s\" is not an absolute key path\n", keyPath.c_str());
        return nullptr;
    }
    return CreatePath(Root(), Split(path));
}

} // namespace

void setFile(const std::string& path) {
    std::lock_guard<std::mutex> g(Lock());
    // The name is stored even when no machine is running; only the loading and saving below need
    // one.
    FileName() = path;
    if (path.empty() || !sim::Machine::current())
        return;
    // When nothing can be loaded from the path, the current tree is written there, so the file
    // starts out with the present contents.
    if (!LoadFile(path))
        SaveFile(path);
}

std::string file() {
    std::lock_guard<std::mutex> g(Lock());
    return FileName();
}

void setValue(const std::string& keyPath, const std::string& name, const Value& value) {
    std::lock_guard<std::mutex> g(Lock());
    // With a path that is not absolute there is no key, so nothing is stored and Changed() is not
    // called.
    if (KeyPtr key = LookupOrCreate(keyPath)) {
        SetValue(*key, Wide(name), value.type, value.data.data(), value.data.size());
        Changed();
    }
}

void setDword(const std::string& keyPath, const std::string& name, std::uint32_t value) {
    // The four bytes are copied in the host's order: on a little-endian host, 1 is stored as 01 00
    // 00 00.
    Value v{REG_DWORD, std::vector<std::uint8_t>(4)};
    std::memcpy(v.data.data(), &value, 4);
    // The typed setters take no lock themselves, because setValue() does and a std::mutex must not
    // be locked twice by one thread.
    setValue(keyPath, name, v);
}

void setString(const std::string& keyPath, const std::string& name, const std::string& value) {
    std::u16string text = Wide(value);
    // The terminating null is part of the stored data: "ab" becomes 3 units and 6 bytes, and an
    // empty string still takes 2 bytes.
    text.push_back(0);
    Value v{REG_SZ, std::vector<std::uint8_t>(text.size() * 2)};
    std::memcpy(v.data.data(), text.data(), v.data.size());
    setValue(keyPath, name, v);
}

void setBinary(const std::string& keyPath, const std::string& name, const std::vector<std::uint8_t>& data) {
    setValue(keyPath, name, Value{REG_BINARY, data});
}

std::optional<Value> getValue(const std::string& keyPath, const std::string& name) {
    std::lock_guard<std::mutex> g(Lock());
    KeyPtr key = Lookup(keyPath);
    if (!key)
        return std::nullopt;
    // This points into the tree and holds only under the lock, so the type and data are copied out
    // before returning.
    const platform::reg::Value* v = FindValue(*key, Wide(name));
    if (!v)
        return std::nullopt;
    return Value{v->type, std::vector<std::uint8_t>(v->data.begin(), v->data.end())};
}

bool keyExists(const std::string& keyPath) {
    std::lock_guard<std::mutex> g(Lock());
    return Lookup(keyPath) != nullptr;
}

std::vector<std::string> valueNames(const std::string& keyPath) {
    std::lock_guard<std::mutex> g(Lock());
    std::vector<std::string> names;
    if (KeyPtr key = Lookup(keyPath)) {
        for (const auto& v : key->values)
            names.push_back(Utf8(v.name));
    }
    return names;
}

std::vector<std::string> subkeyNames(const std::string& keyPath) {
    std::lock_guard<std::mutex> g(Lock());
    std::vector<std::string> names;
    if (KeyPtr key = Lookup(keyPath)) {
        // The map is keyed by a folded form of the name; the child's own name is answered, with
        // its spelling kept.
        for (const auto& [folded, child] : key->subkeys)
            names.push_back(Utf8(child->name));
    }
    return names;
}

bool deleteKey(const std::string& keyPath) {
    std::lock_guard<std::mutex> g(Lock());
    KeyPtr key = Lookup(keyPath);
    // The root can be looked up but not deleted; it is refused like a missing key, without a
    // Changed() call.
    if (!key || key == Root())
        return false;
    DeleteKey(key);
    Changed();
    return true;
}

bool deleteValue(const std::string& keyPath, const std::string& name) {
    std::lock_guard<std::mutex> g(Lock());
    KeyPtr key = Lookup(keyPath);
    // DeleteValue runs only when the key exists, and Changed() is reached only when a value was
    // really removed.
    if (!key || !DeleteValue(*key, Wide(name)))
        return false;
    Changed();
    return true;
}

void clear() {
    std::lock_guard<std::mutex> g(Lock());
    Reset();
    Changed();
}

std::string dump() {
    std::lock_guard<std::mutex> g(Lock());
    return Dump();
}

void failProgramWrites(std::uint32_t error) {
    platform::win32::registry::FailProgramWrites(static_cast<LSTATUS>(error));
}

// Asks the program-side registry layer, not the tree, so Lock() is not taken here, as in
// failProgramWrites().
std::size_t programWrites(const std::string& keyPath, const std::string& name) {
    return platform::win32::registry::ProgramWrites(platform::utf16::FromUtf8(keyPath),
                                                    platform::utf16::FromUtf8(name));
}

} // namespace sim::registry
