// Plain fields of fixed layouts that two sides use without a lock between them (ring indices, status
// words, flags and pointers read by the completion routines): each access goes through std::atomic_ref,
// release on publish and acquire on read, so that the ordering the code relies on is stated and checked.
// Any IRQL.
#pragma once

#include <atomic>
#include <type_traits>

template <class T>
inline T LoadAcquire(const T& field) {
    static_assert(std::is_trivially_copyable_v<T>);
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}

template <class T>
inline T LoadRelaxed(const T& field) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

template <class T, class U>
inline void StoreRelease(T& field, U value) {
    std::atomic_ref<T>(field).store(static_cast<T>(value), std::memory_order_release);
}

template <class T, class U>
inline void StoreRelaxed(T& field, U value) {
    std::atomic_ref<T>(field).store(static_cast<T>(value), std::memory_order_relaxed);
}

template <class T, class U>
inline T ExchangeAcqRel(T& field, U value) {
    return std::atomic_ref<T>(field).exchange(static_cast<T>(value), std::memory_order_acq_rel);
}
