// The registry's file: a text file of our own, one line per key and per value, written whole at every
// change (to "<file>.tmp", then renamed over the file, so a crash leaves the old or the new state).
//
//   veska-registry 1
//   key <path>
//   value <name> <type> <data>
//
// <path> and <name> are UTF-8 with every byte below 0x21, 0x7F, '%' and '@' written as %XX; the empty
// (default) value name is written "@". <type> is the REG_ type in decimal; <data> is the value's bytes in
// hex, "-" when empty. Values belong to the key line before them. Lines that do not parse are skipped
// with a warning on standard error, so a damaged file loses only what is damaged.
#include "platform/kernel/internal/registry_store.h"
#include "platform/kernel/internal/utf16.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace platform::reg {
namespace {

constexpr const char* kMagic = "veska-registry 1";

std::string Escape(const std::u16string& text) {
    std::string utf8 = platform::utf16::ToUtf8(text.data(), text.size());
    if (utf8.empty())
        return "@";
    std::string out;
    for (unsigned char c : utf8) {
        if (c < 0x21 || c == 0x7F || c == '%' || c == '@') {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool Unescape(const std::string& field, std::u16string* out) {
    if (field == "@") {
        out->clear();
        return true;
    }
    std::string utf8;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '%') {
            utf8 += field[i];
            continue;
        }
        int hi = i + 1 < field.size() ? HexDigit(field[i + 1]) : -1;
        int lo = i + 2 < field.size() ? HexDigit(field[i + 2]) : -1;
        if (hi < 0 || lo < 0)
            return false;
        utf8 += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    *out = platform::utf16::FromUtf8(utf8);
    return true;
}

bool ParseHex(const std::string& field, std::vector<UCHAR>* out) {
    out->clear();
    if (field == "-")
        return true;
    if (field.size() % 2 != 0)
        return false;
    for (std::size_t i = 0; i < field.size(); i += 2) {
        int hi = HexDigit(field[i]);
        int lo = HexDigit(field[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(static_cast<UCHAR>(hi * 16 + lo));
    }
    return true;
}

void Write(std::ostream& out, const Key& key, bool isRoot) {
    if (!isRoot)
        out << "key " << Escape(PathOf(key)) << "\n";
    for (const Value& v : key.values) {
        out << "value " << Escape(v.name) << " " << v.type << " ";
        if (v.data.empty())
            out << "-";
        static const char* digits = "0123456789abcdef";
        for (UCHAR b : v.data)
            out << digits[b >> 4] << digits[b & 15];
        out << "\n";
    }
    for (const auto& [folded, child] : key.subkeys)
        Write(out, *child, false);
}

} // namespace

bool LoadFile(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        return false;
    Reset();
    std::string line;
    std::size_t lineNumber = 0;
    std::size_t bad = 0;
    KeyPtr current;
    bool sawMagic = false;
    while (std::getline(in, line)) {
        ++lineNumber;
        if (line.empty() || line[0] == '#')
            continue;
        if (!sawMagic) {
            sawMagic = line == kMagic;
            if (!sawMagic) {
                std::fprintf(stderr, "registry: %s is not a registry file; starting empty\n", path.c_str());
                return true;
            }
            continue;
        }
        std::istringstream fields(line);
        std::string kind, a, b, c, extra;
        fields >> kind >> a;
        bool ok = false;
        if (kind == "key" && !(fields >> extra)) {
            std::u16string keyPath;
            if (Unescape(a, &keyPath) && !keyPath.empty() && keyPath[0] == u'\\') {
                current = CreatePath(Root(), Split(keyPath));
                ok = true;
            }
        } else if (kind == "value" && current && (fields >> b >> c) && !(fields >> extra)) {
            std::u16string name;
            std::vector<UCHAR> data;
            char* end = nullptr;
            unsigned long type = std::strtoul(b.c_str(), &end, 10);
            if (Unescape(a, &name) && end && *end == 0 && type <= 0xFFFFFFFFul && ParseHex(c, &data)) {
                SetValue(*current, name, static_cast<ULONG>(type), data.data(), data.size());
                ok = true;
            }
        }
        if (!ok && ++bad <= 5)
            std::fprintf(stderr, "registry: %s line %zu does not parse; skipped\n", path.c_str(), lineNumber);
    }
    return true;
}

bool SaveFile(const std::string& path) {
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        if (!out)
            return false;
        out << "# The machine's registry; rewritten at every change.\n" << kMagic << "\n";
        Write(out, *Root(), true);
        out.flush();
        if (!out)
            return false;
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

std::string Dump() {
    std::ostringstream out;
    Write(out, *Root(), true);
    return out.str();
}

} // namespace platform::reg
