// The shared string's buffer: a block with the count, the length and the room, the text right after
// it. Growth doubles the room, so appending unit by unit stays linear.
#include "platform/win32/shared_string.h"
#include "platform/win32/internal/wide_format.h"
#include "platform/win32/wide_strings.h"

#include <cstdarg>
#include <cstring>
#include <new>
#include <string>

CSharedString::Block* CSharedString::Allocate(int capacity) {
    void* raw = ::operator new(sizeof(Block) + (static_cast<std::size_t>(capacity) + 1) * sizeof(char16_t));
    Block* b = new (raw) Block{};
    b->references.store(1, std::memory_order_relaxed);
    b->length = 0;
    b->capacity = capacity;
    b->text()[0] = u'\0';
    return b;
}

void CSharedString::Release(Block* block) noexcept {
    if (block != nullptr && block->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        block->~Block();
        ::operator delete(block);
    }
}

CSharedString::CSharedString(LPCWSTR text) {
    assign(text, lstrlenW(text));
}

CSharedString::CSharedString(LPCWSTR text, int units) {
    int n = 0;
    if (text != nullptr)
        while (n < units && text[n] != u'\0')
            ++n;
    assign(text, n);
}

CSharedString::CSharedString(const CSharedString& other) noexcept : block_(other.block_) {
    if (block_ != nullptr)
        block_->references.fetch_add(1, std::memory_order_relaxed);
}

CSharedString::CSharedString(CSharedString&& other) noexcept : block_(other.block_) {
    other.block_ = nullptr;
}

CSharedString& CSharedString::operator=(const CSharedString& other) noexcept {
    if (other.block_ != nullptr)
        other.block_->references.fetch_add(1, std::memory_order_relaxed);
    Release(block_);
    block_ = other.block_;
    return *this;
}

CSharedString& CSharedString::operator=(CSharedString&& other) noexcept {
    if (this != &other) {
        Release(block_);
        block_ = other.block_;
        other.block_ = nullptr;
    }
    return *this;
}

CSharedString& CSharedString::operator=(LPCWSTR text) {
    CSharedString copy(text); // text may point into this string
    return *this = std::move(copy);
}

CSharedString::~CSharedString() {
    Release(block_);
}

CSharedString CSharedString::format(LPCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    const std::u16string text = platform::win32::text::FormatV(format, args, kMaxFormatUnits);
    va_end(args);
    return CSharedString(text.c_str(), static_cast<int>(text.size()));
}

void CSharedString::assign(LPCWSTR text, int units) {
    if (units <= 0)
        return;
    block_ = Allocate(units);
    std::memcpy(block_->text(), text, static_cast<std::size_t>(units) * sizeof(char16_t));
    block_->text()[units] = u'\0';
    block_->length = units;
}

void CSharedString::own(int capacity) {
    const int len = length();
    if (block_ != nullptr && block_->references.load(std::memory_order_acquire) == 1 &&
        block_->capacity >= capacity)
        return;
    int room = block_ != nullptr && block_->capacity >= capacity ? block_->capacity : capacity;
    if (block_ != nullptr && room > block_->capacity && room < 2 * block_->capacity)
        room = 2 * block_->capacity;
    Block* fresh = Allocate(room);
    if (len > 0)
        std::memcpy(fresh->text(), block_->text(), (static_cast<std::size_t>(len) + 1) * sizeof(char16_t));
    fresh->length = len;
    Release(block_);
    block_ = fresh;
}

void CSharedString::append(LPCWSTR text, int units) {
    if (units <= 0)
        return;
    const int len = length();
    if (block_ != nullptr && text >= block_->text() && text <= block_->text() + len) {
        CSharedString keep(*this); // text is this string's own: keep it alive while the buffer moves
        own(len + units);
        std::memcpy(block_->text() + len, keep.c_str() + (text - keep.c_str()),
                    static_cast<std::size_t>(units) * sizeof(char16_t));
    } else {
        own(len + units);
        std::memcpy(block_->text() + len, text, static_cast<std::size_t>(units) * sizeof(char16_t));
    }
    block_->length = len + units;
    block_->text()[block_->length] = u'\0';
}

CSharedString& CSharedString::operator+=(LPCWSTR text) {
    append(text, lstrlenW(text));
    return *this;
}

CSharedString& CSharedString::operator+=(const CSharedString& text) {
    append(text.c_str(), text.length()); // text may be this string: append keeps its buffer alive
    return *this;
}

CSharedString& CSharedString::operator+=(char16_t unit) {
    const char16_t one[1] = {unit};
    append(one, 1);
    return *this;
}

int CSharedString::compare(LPCWSTR text) const noexcept {
    return lstrcmpW(c_str(), text);
}

int CSharedString::find(char16_t unit, int start) const noexcept {
    const LPCWSTR s = c_str();
    for (int i = start < 0 ? 0 : start; i < length(); ++i)
        if (s[i] == unit)
            return i;
    return -1;
}

int CSharedString::find(LPCWSTR text, int start) const noexcept {
    const int n = lstrlenW(text);
    const LPCWSTR s = c_str();
    for (int i = start < 0 ? 0 : start; i + n <= length(); ++i)
        if (std::memcmp(s + i, text, static_cast<std::size_t>(n) * sizeof(char16_t)) == 0)
            return i;
    return -1;
}

CSharedString CSharedString::substr(int start, int count) const {
    const int len = length();
    if (start < 0)
        start = 0;
    if (start >= len)
        return CSharedString();
    if (count < 0 || count > len - start)
        count = len - start;
    if (start == 0 && count == len)
        return *this;
    return CSharedString(c_str() + start, count);
}

void CSharedString::clear() noexcept {
    Release(block_);
    block_ = nullptr;
}

LPWSTR CSharedString::buffer(int minUnits) {
    own(minUnits < 1 ? 1 : minUnits);
    return block_->text();
}

void CSharedString::commit(int length) noexcept {
    if (block_ == nullptr)
        return;
    const int room = block_->capacity;
    if (length < 0) {
        length = 0;
        while (length < room && block_->text()[length] != u'\0')
            ++length;
    }
    block_->length = length > room ? room : length;
    block_->text()[block_->length] = u'\0';
}
