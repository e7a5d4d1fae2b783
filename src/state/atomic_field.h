// Whole-value atomic access to plain record fields.
//
// ChannelSlot stays a plain record (it is zeroed and reset as a whole), yet
// several of its fields are written by one thread and polled by another
// without the data lock. Those fields are only ever touched through Load and
// Store, which compile to single atomic accesses.
#pragma once

#include <atomic>

template <typename T>
inline T Load(const T &field) {
    return std::atomic_ref<T>(const_cast<T &>(field)).load();
}

template <typename T, typename V>
inline void Store(T &field, V value) {
    std::atomic_ref<T>(field).store(static_cast<T>(value));
}
