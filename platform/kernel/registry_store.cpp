// The machine's registry tree (contract in internal/registry_store.h). Booting a machine resets the tree
// to the base keys and loads the registry's file when one is named; the file is rewritten at every
// change, so a machine that stops in any way leaves its last state behind for the next run.
#include "platform/kernel/internal/registry_store.h"
#include "platform/kernel/internal/machine_hooks.h"

#include <algorithm>

namespace platform::reg {
namespace {

// Holds the one registry tree and the basic steps on it: split a path, find or add a key, set or
// remove a value. Parents own their children through shared pointers, with only a plain pointer
// back. The tree functions leave locking to their callers, while Boot and Shutdown, registered as
// a machine hook, take Lock() themselves. After a change the caller runs Changed(), still under
// the lock, to rewrite the file.
struct Store {
    std::mutex lock; // guards the whole tree and the file name (Lock())
    KeyPtr root = std::make_shared<Key>();
    std::string file;
};

Store& S() {
    static Store* store = new Store; // lives for the process: handles may be closed during static teardown
    return *store;
}

void MarkDeleted(Key& key) {
    key.deleted = true;
    // The parent pointer doesn't own its target, and a handle may keep this key after the parent
    // is gone, so it must not be left dangling.
    key.parent = nullptr;
    for (auto& [folded, child] : key.subkeys)
        MarkDeleted(*child);
    key.subkeys.clear();
    key.values.clear();
}

const char16_t* const kBaseKeys[] = {
    u"\\Registry\\Machine\\Software",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Hardware Profiles\\Current\\System\\CurrentControlSet",
    u"\\Registry\\User\\Current", // the one user's keys (HKEY_CURRENT_USER of programs)
};

void Boot() {
    std::lock_guard<std::mutex> g(Lock());
    // LoadFile resets the tree itself once the file opens, so Reset is needed here only when there
    // is no name or the file can't be opened.
    if (FileName().empty() || !LoadFile(FileName()))
        Reset();
}

void Shutdown() {
    std::lock_guard<std::mutex> g(Lock());
    if (!FileName().empty())
        SaveFile(FileName());
}

[[maybe_unused]] const bool registered = [] {
    platform::RegisterMachineHook({"registry", 110, &Boot, &Shutdown});
    return true;
}();

} // namespace

std::mutex& Lock() {
    return S().lock;
}
KeyPtr Root() {
    return S().root;
}
std::string& FileName() {
    return S().file;
}

std::u16string Fold(const std::u16string& name) {
    std::u16string out = name;
    // Folds only a to z, so "Enum" and "ENUM" are one key, while letters outside ASCII keep their
    // case.
    for (char16_t& c : out) {
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
    }
    return out;
}

std::vector<std::u16string> Split(const std::u16string& path) {
    std::vector<std::u16string> parts;
    std::size_t start = 0;
    // Empty parts are dropped, so "\A\\B\" gives A and B. Once no backslash is left, end is
    // path.size(), and start then passes it and ends the loop.
    while (start <= path.size()) {
        std::size_t end = path.find(u'\\', start);
        if (end == std::u16string::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::u16string PathOf(const Key& key) {
    std::vector<const Key*> chain;
    // Stops at the key without a parent, so the root's name is left out; the root itself, or a key
    // marked deleted, gives a lone backslash.
    for (const Key* k = &key; k && k->parent; k = k->parent)
        chain.push_back(k);
    std::u16string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        path += u"\\" + (*it)->name;
    return path.empty() ? u"\\" : path;
}

KeyPtr Find(const KeyPtr& from, const std::vector<std::u16string>& parts) {
    KeyPtr k = from;
    for (const auto& part : parts) {
        auto it = k->subkeys.find(Fold(part));
        if (it == k->subkeys.end())
            return nullptr;
        k = it->second;
    }
    return k;
}

KeyPtr Child(const KeyPtr& parent, const std::u16string& name, bool* created) {
    // One lookup both finds and adds. The map is keyed by the folded name, while name keeps the
    // first spelling used.
    auto [it, inserted] = parent->subkeys.try_emplace(Fold(name));
    if (inserted) {
        it->second = std::make_shared<Key>();
        it->second->name = name;
        it->second->parent = parent.get();
    }
    if (created)
        *created = inserted;
    return it->second;
}

KeyPtr CreatePath(const KeyPtr& from, const std::vector<std::u16string>& parts) {
    KeyPtr k = from;
    for (const auto& part : parts)
        k = Child(k, part, nullptr);
    return k;
}

Value* FindValue(Key& key, const std::u16string& name) {
    std::u16string folded = Fold(name);
    // The result points into the vector, so adding or deleting a value of this key can invalidate
    // it.
    for (Value& v : key.values) {
        if (Fold(v.name) == folded)
            return &v;
    }
    return nullptr;
}

void SetValue(Key& key, const std::u16string& name, ULONG type, const UCHAR* data, std::size_t size) {
    Value* v = FindValue(key, name);
    if (!v) {
        key.values.push_back(Value{name, type, {}});
        v = &key.values.back();
    }
    v->type = type;
    v->data.assign(data, data + size);
}

bool DeleteValue(Key& key, const std::u16string& name) {
    std::u16string folded = Fold(name);
    auto it = std::find_if(key.values.begin(), key.values.end(),
                           [&](const Value& v) { return Fold(v.name) == folded; });
    if (it == key.values.end())
        return false;
    key.values.erase(it);
    return true;
}

void DeleteKey(const KeyPtr& key) {
    // Unlinks first, because MarkDeleted clears the parent pointer needed here. The caller's own
    // KeyPtr keeps the key alive once the map's share is gone.
    if (Key* parent = key->parent)
        parent->subkeys.erase(Fold(key->name));
    MarkDeleted(*key);
}

void Reset() {
    // The root object stays and only its contents go. Keys held by open handles remain marked
    // deleted, even when a base key of the same path is created anew.
    KeyPtr root = Root();
    for (auto& [folded, child] : root->subkeys)
        MarkDeleted(*child);
    root->subkeys.clear();
    root->values.clear();
    for (const char16_t* path : kBaseKeys)
        CreatePath(root, Split(path));
}

void Changed() {
    if (!FileName().empty())
        SaveFile(FileName());
}

} // namespace platform::reg
