// The registry's kernel calls: opening and creating keys, setting, querying and deleting values (contract
// in registry.h). A key handle is a kernel handle whose object holds the key and the access granted; the
// key stays alive while a handle is open, and a key deleted meanwhile answers STATUS_KEY_DELETED.
#include "platform/kernel/internal/kernel_handles.h"
#include "platform/kernel/internal/registry_store.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/registry.h"

namespace platform::reg {
namespace {

// Serves the Zw registry calls and makes the key handles they work on. ZwCreateKey and ZwOpenKey
// share Open, and the three value calls share OnValue, which makes the checks and passes the key
// to a small lambda. The tree is touched under Lock(); a handle is referenced before the lock is
// taken, and a new one is inserted after it is released. Rights are mapped once at open, kept in
// the KeyObject and tested by later calls.
constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
constexpr ACCESS_MASK MAXIMUM_ALLOWED = 0x02000000;

struct KeyObject {
    KeyPtr key;
    ACCESS_MASK access;
};

// Frees the KeyObject that InsertHandle allocated, and with it the handle's share in the Key.
void CloseKey(void* object) {
    delete static_cast<KeyObject*>(object);
}

const platform::khandle::ObjectType kKeyType{"Key", &CloseKey, nullptr};

ACCESS_MASK MapAccess(ACCESS_MASK desired) {
    // Generic bits are replaced with the KEY_ rights they stand for, as the later checks test only
    // those. GENERIC_READ alone gives KEY_READ, which has KEY_QUERY_VALUE but not KEY_SET_VALUE,
    // so such a handle can query, while ZwSetValueKey answers STATUS_ACCESS_DENIED.
    ACCESS_MASK granted = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if (desired & GENERIC_READ)
        granted |= KEY_READ;
    if (desired & GENERIC_WRITE)
        granted |= KEY_WRITE;
    if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED))
        granted |= KEY_ALL_ACCESS;
    return granted;
}

// A new kernel handle on key with the rights desiredAccess maps to.
NTSTATUS InsertHandle(const KeyPtr& key, ACCESS_MASK desiredAccess, HANDLE* keyHandle) {
    auto* object = new KeyObject{key, MapAccess(desiredAccess)};
    NTSTATUS status = platform::khandle::Insert(&kKeyType, object, keyHandle);
    // After a failed insert the object is still owned here.
    if (!NT_SUCCESS(status))
        delete object;
    return status;
}

bool Passive(const char* call) {
    if (KeGetCurrentIrql() == PASSIVE_LEVEL)
        return true;
    platform::VerifierFail(call, "called at IRQL %u (PASSIVE_LEVEL only)", KeGetCurrentIrql());
    return false;
}

// A counted name as a string; false for a malformed UNICODE_STRING. A null string is the empty name.
bool NameOf(PCUNICODE_STRING s, std::u16string* out) {
    out->clear();
    if (!s)
        return true;
    // Length counts bytes, so an odd one can't be UTF-16 text, and Buffer may be null only when
    // Length is 0. No terminator is needed: Length 6 gives three characters.
    if ((s->Length & 1) != 0 || s->Length > s->MaximumLength || (s->Length > 0 && !s->Buffer))
        return false;
    out->assign(s->Buffer, s->Length / sizeof(WCHAR));
    return true;
}

// Holds a reference on a key handle's entry for the length of one call.
class HandleRef {
public:
    explicit HandleRef(HANDLE handle) {
        status_ = platform::khandle::Reference(handle, &kKeyType, &ref_);
        // A handle to another kind of object is answered like a handle that isn't valid at all.
        if (status_ == STATUS_OBJECT_TYPE_MISMATCH)
            status_ = STATUS_INVALID_HANDLE;
    }
    ~HandleRef() {
        if (NT_SUCCESS(status_))
            platform::khandle::Release(ref_);
    }
    // A copy would release the same reference twice.
    HandleRef(const HandleRef&) = delete;
    HandleRef& operator=(const HandleRef&) = delete;
    NTSTATUS status() const { return status_; }
    KeyObject* key() const { return static_cast<KeyObject*>(ref_.object); }

private:
    platform::khandle::Ref ref_;
    NTSTATUS status_;
};

// Runs work on the key behind keyHandle with the registry locked, after the checks every value call
// makes: a well-formed value name, an open key handle with the right needed, a key not deleted.
template <typename Work>
NTSTATUS OnValue(const char* call, HANDLE keyHandle, PUNICODE_STRING valueName, ACCESS_MASK needed,
                 Work work) {
    Passive(call);
    std::u16string name;
    if (!NameOf(valueName, &name))
        return STATUS_INVALID_PARAMETER;
    HandleRef ref(keyHandle);
    NTSTATUS status = ref.status();
    // Passes when any bit of needed is granted, so each caller names a single right.
    if (NT_SUCCESS(status) && !(ref.key()->access & needed))
        status = STATUS_ACCESS_DENIED;
    if (NT_SUCCESS(status)) {
        // The lock covers only this block and is released before ref. It is a plain std::mutex, so
        // work must not call anything that takes Lock() again; Changed() doesn't.
        std::lock_guard<std::mutex> g(Lock());
        Key& key = *ref.key()->key;
        status = key.deleted ? STATUS_KEY_DELETED : work(key, name);
    }
    return status;
}

// Writes the value's record of class infoClass: a fixed part of ULONGs, then the name and/or the data.
// A buffer shorter than the fixed part gets nothing, one shorter than the whole record the fixed part.
NTSTATUS FillInformation(const Value& v, KEY_VALUE_INFORMATION_CLASS infoClass, UCHAR* out, ULONG length,
                         PULONG resultLength) {
    const ULONG nameBytes = static_cast<ULONG>(v.name.size() * sizeof(WCHAR));
    const ULONG dataBytes = static_cast<ULONG>(v.data.size());
    ULONG head[5] = {0, v.type, 0, 0, 0};
    ULONG fixed = 0;
    ULONG nameAt = 0; // 0: no name in the record
    ULONG dataAt = 0; // 0: no data in the record
    ULONG total = 0;
    switch (infoClass) {
    case KeyValueBasicInformation: // TitleIndex, Type, NameLength, Name
        fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
        head[2] = nameBytes;
        nameAt = fixed;
        total = fixed + nameBytes;
        break;
    case KeyValueFullInformation: // TitleIndex, Type, DataOffset, DataLength, NameLength, Name, data
        fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
        nameAt = fixed;
        // Data starts at the next multiple of 8 after the name. For the name "ABC" the fixed part
        // is 20 bytes and the name 6, so (26 + 7) & ~7 gives 32, and bytes 26 to 31 are a gap.
        dataAt = (fixed + nameBytes + 7) & ~7u;
        head[2] = dataAt;
        head[3] = dataBytes;
        head[4] = nameBytes;
        total = dataAt + dataBytes;
        break;
    case KeyValuePartialInformation: // TitleIndex, Type, DataLength, Data
        fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
        head[2] = dataBytes;
        dataAt = fixed;
        total = fixed + dataBytes;
        break;
    }
    *resultLength = total;
    NTSTATUS status = STATUS_SUCCESS;
    // resultLength is already set, so a caller with a short buffer learns the size to retry with.
    // A partial record with 4 data bytes has fixed 12 and total 16: a length below 12 gets
    // STATUS_BUFFER_TOO_SMALL, 12 to 15 the fixed part and STATUS_BUFFER_OVERFLOW, 16 the whole
    // record.
    if (length < fixed) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else {
        std::memcpy(out, head, fixed);
        if (length < total) {
            status = STATUS_BUFFER_OVERFLOW;
        } else {
            if (nameAt)
                std::memcpy(out + nameAt, v.name.data(), nameBytes);
            // Clears the gap before aligned data, so no leftover bytes of the buffer pass for part
            // of the record. The nameAt test matters for partial records: nameAt is 0 there, and
            // the clearing could otherwise run over the fixed part just copied.
            if (dataAt > nameAt + nameBytes && nameAt)
                std::memset(out + nameAt + nameBytes, 0, dataAt - nameAt - nameBytes);
            if (dataAt && dataBytes)
                std::memcpy(out + dataAt, v.data.data(), dataBytes);
        }
    }
    return status;
}

NTSTATUS Open(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES attributes, bool create,
              PULONG disposition) {
    if (!keyHandle || !attributes)
        return STATUS_INVALID_PARAMETER;
    *keyHandle = nullptr;
    std::u16string path;
    if (!NameOf(attributes->ObjectName, &path))
        return STATUS_INVALID_PARAMETER;
    std::unique_ptr<HandleRef> root;
    if (attributes->RootDirectory) {
        root = std::make_unique<HandleRef>(attributes->RootDirectory);
        if (!NT_SUCCESS(root->status()))
            return root->status();
        if (!path.empty() && path[0] == u'\\')
            return STATUS_OBJECT_NAME_INVALID;
    } else if (path.empty() || path[0] != u'\\') {
        return STATUS_OBJECT_NAME_INVALID;
    }
    std::vector<std::u16string> parts = Split(path);

    NTSTATUS status = STATUS_SUCCESS;
    KeyPtr key;
    bool created = false;
    {
        std::lock_guard<std::mutex> g(Lock());
        KeyPtr base = root ? root->key()->key : Root();
        if (base->deleted)
            return STATUS_KEY_DELETED;
        // An absolute name must begin with Registry, in upper or lower case. A lone backslash
        // splits into no parts and is not found either.
        if (!root && (parts.empty() || Fold(parts[0]) != u"REGISTRY"))
            return STATUS_OBJECT_NAME_NOT_FOUND;
        // Reached only with RootDirectory: an empty name opens that same key again, on a new
        // handle with its own access.
        if (parts.empty()) {
            key = base;
        } else {
            // All parts but the last must exist already: creating \Registry\Machine\Software\A\B
            // fails while A is missing.
            std::vector<std::u16string> parentParts(parts.begin(), parts.end() - 1);
            KeyPtr parent = Find(base, parentParts);
            if (!parent) {
                status = STATUS_OBJECT_NAME_NOT_FOUND; // keys on the way are not created
            } else if (!create) {
                key = Find(parent, {parts.back()});
                if (!key)
                    status = STATUS_OBJECT_NAME_NOT_FOUND;
            } else if (parent == base && root && !(root->key()->access & KEY_CREATE_SUB_KEY) &&
                       !Find(parent, {parts.back()})) {
                // Creating directly under RootDirectory needs KEY_CREATE_SUB_KEY on that handle.
                // Opening a child that is already there doesn't, hence the Find in the test.
                status = STATUS_ACCESS_DENIED;
            } else {
                key = Child(parent, parts.back(), &created);
                if (created)
                    Changed();
            }
        }
    }
    // The lock is released by now; the KeyPtr keeps the key alive until the handle holds its own
    // share.
    if (NT_SUCCESS(status)) {
        status = InsertHandle(key, desiredAccess, keyHandle);
    }
    if (NT_SUCCESS(status) && disposition)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return status;
}

} // namespace

NTSTATUS OpenCreatingPath(const std::u16string& path, ACCESS_MASK desiredAccess, HANDLE* keyHandle) {
    KeyPtr key;
    {
        std::lock_guard<std::mutex> g(Lock());
        std::vector<std::u16string> parts = Split(path);
        // Looked up first because CreatePath doesn't say whether it added anything, and opening
        // existing keys shouldn't rewrite the file. Unlike Open, this creates every missing key on
        // the way.
        bool existed = Find(Root(), parts) != nullptr;
        key = CreatePath(Root(), parts);
        if (!existed)
            Changed();
    }
    return InsertHandle(key, desiredAccess, keyHandle);
}

} // namespace platform::reg

using namespace platform::reg;

NTSTATUS ZwCreateKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES attributes, ULONG,
                     PUNICODE_STRING, ULONG, PULONG disposition) {
    Passive("ZwCreateKey");
    return Open(keyHandle, desiredAccess, attributes, true, disposition);
}

NTSTATUS ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES attributes) {
    Passive("ZwOpenKey");
    return Open(keyHandle, desiredAccess, attributes, false, nullptr);
}

NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG, ULONG type, PVOID data,
                       ULONG dataSize) {
    // A null pointer with size 0 is allowed and stores an empty value.
    if (dataSize > 0 && !data)
        return STATUS_INVALID_PARAMETER;
    return OnValue("ZwSetValueKey", keyHandle, valueName, KEY_SET_VALUE,
                   [&](Key& key, const std::u16string& name) {
                       SetValue(key, name, type, static_cast<const UCHAR*>(data), dataSize);
                       Changed();
                       return STATUS_SUCCESS;
                   });
}

NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS infoClass,
                         PVOID keyValueInformation, ULONG length, PULONG resultLength) {
    // Length 0 with a null buffer is a valid way to ask for the size. Other classes are turned
    // away here, as FillInformation has no case for them and would report a total of 0.
    if (!resultLength || (length > 0 && !keyValueInformation) ||
        (infoClass != KeyValueBasicInformation && infoClass != KeyValueFullInformation &&
         infoClass != KeyValuePartialInformation))
        return STATUS_INVALID_PARAMETER;
    return OnValue("ZwQueryValueKey", keyHandle, valueName, KEY_QUERY_VALUE,
                   [&](Key& key, const std::u16string& name) {
                       // v points into the key's values and is good only under the lock, so the
                       // record is copied out before the lambda returns.
                       const Value* v = FindValue(key, name);
                       return v ? FillInformation(*v, infoClass, static_cast<UCHAR*>(keyValueInformation),
                                                  length, resultLength)
                                : STATUS_OBJECT_NAME_NOT_FOUND;
                   });
}

NTSTATUS ZwDeleteValueKey(HANDLE keyHandle, PUNICODE_STRING valueName) {
    return OnValue("ZwDeleteValueKey", keyHandle, valueName, KEY_SET_VALUE,
                   [&](Key& key, const std::u16string& name) {
                       // A missing value leaves the tree as it was, so the file isn't rewritten.
                       if (!DeleteValue(key, name))
                           return STATUS_OBJECT_NAME_NOT_FOUND;
                       Changed();
                       return STATUS_SUCCESS;
                   });
}
