// Class id strings: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", the form class entries are named by.
#include "platform/com/com_runtime.h"

namespace {

constexpr int kChars = 38; // without the terminator

// The digits of each byte of the text form, in order: Data1 (4 bytes), Data2, Data3 (2 each), Data4.
// Each is the offset of the byte's first digit.
constexpr int kByteAt[16] = {1, 3, 5, 7, 10, 12, 15, 17, 20, 22, 25, 27, 29, 31, 33, 35};
constexpr int kDashes[4] = {9, 14, 19, 24};

int Digit(OLECHAR c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// The 16 bytes of the text form in the order they are written (Data1..Data3 most significant first).
void BytesOf(const GUID& g, UCHAR bytes[16]) {
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<UCHAR>(g.Data1 >> (24 - 8 * i));
    bytes[4] = static_cast<UCHAR>(g.Data2 >> 8);
    bytes[5] = static_cast<UCHAR>(g.Data2);
    bytes[6] = static_cast<UCHAR>(g.Data3 >> 8);
    bytes[7] = static_cast<UCHAR>(g.Data3);
    for (int i = 0; i < 8; ++i)
        bytes[8 + i] = g.Data4[i];
}

} // namespace

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
    if (text == nullptr || clsid == nullptr)
        return E_INVALIDARG;
    for (int i = 0; i < kChars; ++i)
        if (text[i] == u'\0')
            return CO_E_CLASSSTRING;
    if (text[0] != u'{' || text[kChars - 1] != u'}' || text[kChars] != u'\0')
        return CO_E_CLASSSTRING;
    for (int dash : kDashes)
        if (text[dash] != u'-')
            return CO_E_CLASSSTRING;
    UCHAR b[16];
    for (int i = 0; i < 16; ++i) {
        const int high = Digit(text[kByteAt[i]]);
        const int low = Digit(text[kByteAt[i] + 1]);
        if (high < 0 || low < 0)
            return CO_E_CLASSSTRING;
        b[i] = static_cast<UCHAR>(high * 16 + low);
    }
    clsid->Data1 = ULONG(b[0]) << 24 | ULONG(b[1]) << 16 | ULONG(b[2]) << 8 | b[3];
    clsid->Data2 = static_cast<USHORT>(b[4] << 8 | b[5]);
    clsid->Data3 = static_cast<USHORT>(b[6] << 8 | b[7]);
    for (int i = 0; i < 8; ++i)
        clsid->Data4[i] = b[8 + i];
    return S_OK;
}

int StringFromGUID2(REFGUID guid, LPOLESTR text, int capacity) {
    if (text == nullptr || capacity < kChars + 1)
        return 0;
    static constexpr char kHex[] = "0123456789ABCDEF";
    UCHAR b[16];
    BytesOf(guid, b);
    text[0] = u'{';
    for (int dash : kDashes)
        text[dash] = u'-';
    for (int i = 0; i < 16; ++i) {
        text[kByteAt[i]] = static_cast<OLECHAR>(kHex[b[i] >> 4]);
        text[kByteAt[i] + 1] = static_cast<OLECHAR>(kHex[b[i] & 0xF]);
    }
    text[kChars - 1] = u'}';
    text[kChars] = u'\0';
    return kChars + 1;
}
