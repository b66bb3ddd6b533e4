// The COM kit's object bases, compiled into in-process server images.
//
// CBaseObject: every kit object (class objects and factories alike) counts itself in its module's
// live-object count (kit_module.h) from construction to destruction; the count decides DllCanUnloadNow.
//
// CUnknown: the base of an aggregatable class. Its non-delegating unknown (INonDelegatingUnknown) owns
// the object's reference count (interlocked, starting at 0) and answers IID_IUnknown; a derived class
// overrides NonDelegatingQueryInterface for its own interfaces and hands the rest to the base. The
// interfaces the class implements forward QueryInterface, AddRef and Release to GetOwner(): the
// aggregating object's unknown, or, when the object stands alone, its own non-delegating unknown. The
// last NonDelegatingRelease runs the deleting destructor once: the count is set back to 1 first, so
// that an AddRef and Release during destruction does not start a second one.
#pragma once

#include "platform/com/unknown.h"

#include <atomic>

namespace comkit {

struct ModuleRecord;

// An interlocked reference count, starting at 0. release() answers the new count; when that is 0 it
// sets the count back to 1 before the owner destroys itself, so that a reference taken and given back
// during that destruction does not reach 0 a second time.
class RefCount {
public:
    ULONG add() { return static_cast<ULONG>(count_.fetch_add(1, std::memory_order_relaxed) + 1); }
    ULONG release() {
        const LONG left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0)
            count_.store(1, std::memory_order_relaxed);
        return static_cast<ULONG>(left);
    }

private:
    std::atomic<LONG> count_{0};
};

} // namespace comkit

class CBaseObject {
public:
    // name: for diagnostics, kept as given (a literal).
    explicit CBaseObject(const char* name);
    virtual ~CBaseObject();
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;

    const char* Name() const { return name_; }
    // The live kit objects of the calling process's module.
    static LONG ObjectsActive();

private:
    const char* name_;
    comkit::ModuleRecord* module_; // the module it counts in (of the process that made it)
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
    // outer: the aggregating object's unknown, or null. hr: where a derived constructor reports a
    // failure (the factory then destroys the object and answers it); the kit leaves it alone.
    CUnknown(const char* name, IUnknown* outer, HRESULT* hr);
    ~CUnknown() override = default;

    // IID_IUnknown: the non-delegating unknown, referenced; any other id: E_NOINTERFACE, *object null.
    // E_POINTER without object.
    HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override;
    ULONG NonDelegatingAddRef() override;
    ULONG NonDelegatingRelease() override;

    // Where the object's interfaces send QueryInterface, AddRef and Release.
    IUnknown* GetOwner() const { return owner_; }

private:
    // The non-delegating unknown seen through IUnknown's slots: what IID_IUnknown answers, and the
    // owner of an object that stands alone.
    class NonDelegatingFace final : public IUnknown {
    public:
        explicit NonDelegatingFace(CUnknown* object) : object_(object) {}
        HRESULT QueryInterface(REFIID iid, void** object) override {
            return object_->NonDelegatingQueryInterface(iid, object);
        }
        ULONG AddRef() override { return object_->NonDelegatingAddRef(); }
        ULONG Release() override { return object_->NonDelegatingRelease(); }

    private:
        CUnknown* object_;
    };

    comkit::RefCount refs_;
    NonDelegatingFace face_{this};
    IUnknown* owner_;
};

// Stores unknown in *object with a reference added through it (so that an aggregated object's
// interface counts on its owner); S_OK, or E_POINTER without object.
HRESULT GetInterface(IUnknown* unknown, void** object);
