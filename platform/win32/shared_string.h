// A reference-counted UTF-16 string for programs: copies share one buffer (the count is atomic, so
// copies may live on different threads); a change to a shared string first makes it a buffer of its
// own. The text is always terminated; c_str() of an empty string is "" (no buffer is held for it).
// Lengths and positions are in UTF-16 units.
#pragma once

#include "platform/win32/win_types.h"

#include <atomic>
#include <cstddef>

class CSharedString {
public:
    CSharedString() noexcept = default;
    CSharedString(LPCWSTR text);            // null reads as ""
    CSharedString(LPCWSTR text, int units); // the first units units (stops early at a terminator)
    CSharedString(const CSharedString& other) noexcept;
    CSharedString(CSharedString&& other) noexcept;
    CSharedString& operator=(const CSharedString& other) noexcept;
    CSharedString& operator=(CSharedString&& other) noexcept;
    CSharedString& operator=(LPCWSTR text);
    ~CSharedString();

    // The wsprintfW formats (wide_format.h), the output cut at kMaxFormatUnits units.
    static CSharedString format(LPCWSTR format, ...);
    static constexpr int kMaxFormatUnits = 32767;

    int length() const noexcept { return block_ != nullptr ? block_->length : 0; }
    bool empty() const noexcept { return length() == 0; }
    LPCWSTR c_str() const noexcept { return block_ != nullptr ? block_->text() : u""; }
    operator LPCWSTR() const noexcept { return c_str(); }
    // The unit at index (0 <= index <= length(); the terminator at length()).
    char16_t operator[](int index) const noexcept { return c_str()[index]; }

    CSharedString& operator+=(LPCWSTR text);
    CSharedString& operator+=(const CSharedString& text);
    CSharedString& operator+=(char16_t unit);
    friend CSharedString operator+(const CSharedString& a, LPCWSTR b) {
        CSharedString s(a);
        s += b;
        return s;
    }
    // Exact code-unit comparison (lstrcmpW's order).
    int compare(LPCWSTR text) const noexcept;
    friend bool operator==(const CSharedString& a, const CSharedString& b) noexcept {
        return a.block_ == b.block_ || a.compare(b.c_str()) == 0;
    }
    friend bool operator==(const CSharedString& a, LPCWSTR b) noexcept { return a.compare(b) == 0; }

    // Position of the first unit at or after start, or of the first occurrence of text; -1 for none.
    int find(char16_t unit, int start = 0) const noexcept;
    int find(LPCWSTR text, int start = 0) const noexcept;
    // Up to count units from start (clamped to the text).
    CSharedString substr(int start, int count = -1) const;
    void clear() noexcept;

    // A buffer of its own with room for minUnits units and the terminator, holding the current text, for
    // a call that writes text in place; then commit() with the length written (-1: up to the first
    // terminator, within the room). Anything else done between the two is undefined.
    LPWSTR buffer(int minUnits);
    void commit(int length = -1) noexcept;

    // Strings sharing this one's buffer (0 for an empty string without one); for tests.
    long useCount() const noexcept {
        return block_ != nullptr ? block_->references.load(std::memory_order_acquire) : 0;
    }

private:
    struct Block {
        std::atomic<long> references;
        int length;
        int capacity; // units of text room, the terminator not counted
        char16_t* text() noexcept { return reinterpret_cast<char16_t*>(this + 1); }
    };
    static Block* Allocate(int capacity);
    static void Release(Block* block) noexcept;
    void assign(LPCWSTR text, int units);
    // Makes the buffer unshared with room for capacity units, keeping the text.
    void own(int capacity);
    void append(LPCWSTR text, int units);

    Block* block_ = nullptr;
};
