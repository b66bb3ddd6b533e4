// The resource compiler: reads resource scripts and writes one C++ source that holds their resources
// and exports the image's resource directory (platform/win32/resource_image.h), plus a depfile naming
// every file the scripts refer to.
//
//     rescomp --output <file.cpp> [--depfile <file.d>] <script>...
//
// A script is lines of blank-separated tokens ('#' starts a comment; "..." is a string with \" \\ \t
// and \n); a name is a string (a string name) or a number (an integer id, 1 to 65535):
//     bitmap <name> <png file>        icon <name> <png file>        cursor <name> <png file>
//     string <id> <text>
//     menu <name>                     then lines of: item <text> <id> [checked] [grayed] | separator |
//                                     popup <text> [checked] [grayed] ... end; and a closing end
//     dialog <name> <x> <y> <cx> <cy> then lines of: style <n> | caption <text> | font <points> <face> |
//                                     control <class> <id> <style> <x> <y> <cx> <cy> <text>; and end
// Files are named relative to the script's folder. Errors name the script and line, and fail the build.
#include "platform/win32/resource_image.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace res = platform::win32::res;

struct Token {
    std::string text;
    bool quoted = false;
};

struct Failure {
    std::string message;
};

struct Source {
    std::string path;
    std::vector<std::vector<Token>> lines;
    std::vector<int> numbers; // the script line of each entry of lines
};

[[noreturn]] void Fail(const Source& s, std::size_t line, const std::string& what) {
    throw Failure{s.path + ":" + std::to_string(s.numbers[line]) + ": " + what};
}

std::vector<Token> Tokenise(const std::string& line, const std::string& where) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
        } else if (c == '#') {
            break;
        } else if (c == '"') {
            Token t{"", true};
            ++i;
            while (i < line.size() && line[i] != '"') {
                if (line[i] == '\\' && i + 1 < line.size()) {
                    const char e = line[++i];
                    t.text += e == 't' ? '\t' : e == 'n' ? '\n' : e;
                } else {
                    t.text += line[i];
                }
                ++i;
            }
            if (i >= line.size())
                throw Failure{where + ": unterminated string"};
            ++i;
            tokens.push_back(t);
        } else {
            Token t;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
                t.text += line[i++];
            tokens.push_back(t);
        }
    }
    return tokens;
}

bool Number(const Token& t, long long* value) {
    if (t.quoted || t.text.empty())
        return false;
    try {
        std::size_t used = 0;
        *value = std::stoll(t.text, &used, 0);
        return used == t.text.size();
    } catch (...) {
        return false;
    }
}

// UTF-8 to UTF-16 units; malformed bytes become U+FFFD.
std::u16string Utf16(const std::string& text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::uint32_t code = 0xFFFD;
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > text.size()) {
            n = 1;
        } else {
            code = n == 1 ? c : c & (0x7F >> n);
            for (std::size_t k = 1; k < n; ++k)
                code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        i += n;
        if (code >= 0x10000) {
            code -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (code >> 10));
            out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
    }
    return out;
}

// Writes the C++ source.
class Writer {
public:
    // A null-terminated UTF-16 array; answers its C++ name.
    std::string Text(const std::string& utf8, bool terminate = true) {
        const std::string name = "kText" + std::to_string(count_++);
        body_ << "[[maybe_unused]] const char16_t " << name << "[] = {";
        for (char16_t u : Utf16(utf8))
            body_ << unsigned(u) << ",";
        if (terminate || utf8.empty())
            body_ << "0";
        body_ << "};\n";
        return name;
    }
    std::string Bytes(const std::vector<unsigned char>& bytes) {
        const std::string name = "kData" + std::to_string(count_++);
        body_ << "[[maybe_unused]] const unsigned char " << name << "[] = {";
        for (std::size_t i = 0; i < bytes.size(); ++i)
            body_ << unsigned(bytes[i]) << (i % 32 == 31 ? ",\n" : ",");
        body_ << "};\n";
        return name;
    }
    std::ostringstream& body() { return body_; }
    std::string Name(const char* stem) { return stem + std::to_string(count_++); }

private:
    std::ostringstream body_;
    int count_ = 0;
};

struct Compiler {
    Writer out;
    std::vector<std::string> entries; // C++ initialisers of res::Entry
    std::set<std::pair<int, std::string>> names;
    std::set<std::string> depends;

    // The name token: "<string>" or an integer id; answers the Entry's id and name fields.
    std::string NameFields(const Source& s, std::size_t line, const Token& t, int type) {
        long long id = 0;
        std::string key;
        std::string fields;
        if (t.quoted) {
            if (t.text.empty())
                Fail(s, line, "empty resource name");
            key = "s:" + t.text;
            fields = "0, " + out.Text(t.text);
        } else if (Number(t, &id) && id >= 1 && id <= 65535) {
            key = "i:" + std::to_string(id);
            fields = std::to_string(id) + ", nullptr";
        } else {
            Fail(s, line, "a name is a \"string\" or an id from 1 to 65535: " + t.text);
        }
        if (!names.insert({type, key}).second)
            Fail(s, line, "a second resource of this type named " + t.text);
        return fields;
    }

    std::vector<unsigned char> ReadPng(const Source& s, std::size_t line, const std::string& file) {
        const std::filesystem::path path = std::filesystem::path(s.path).parent_path() / file;
        std::ifstream in(path, std::ios::binary);
        if (!in)
            Fail(s, line, "cannot read " + path.string());
        std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        if (bytes.size() < 33 || !std::equal(kSignature, kSignature + 8, bytes.begin()))
            Fail(s, line, path.string() + " is not a PNG file");
        depends.insert(std::filesystem::absolute(path).string());
        return bytes;
    }

    void Add(int type, const std::string& nameFields, const std::string& data, const std::string& size) {
        entries.push_back("{static_cast<res::Type>(" + std::to_string(type) + "), " + nameFields + ", " +
                          data + ", " + size + "}");
    }

    void Image(const Source& s, std::size_t& line, res::Type type) {
        const auto& t = s.lines[line];
        if (t.size() != 3)
            Fail(s, line, t[0].text + " <name> <png file>");
        const std::string fields = NameFields(s, line, t[1], int(type));
        const std::vector<unsigned char> bytes = ReadPng(s, line, t[2].text);
        Add(int(type), fields, out.Bytes(bytes), std::to_string(bytes.size()));
    }

    void String(const Source& s, std::size_t& line) {
        const auto& t = s.lines[line];
        long long id = 0;
        if (t.size() != 3 || !Number(t[1], &id) || id < 0 || id > 65535 || !t[2].quoted)
            Fail(s, line, "string <id 0..65535> \"text\"");
        if (!names.insert({int(res::Type::String), "i:" + std::to_string(id)}).second)
            Fail(s, line, "a second string with id " + t[1].text);
        Add(int(res::Type::String), std::to_string(id) + ", nullptr", out.Text(t[2].text, false),
            std::to_string(Utf16(t[2].text).size()));
    }

    struct MenuRecord {
        std::uint32_t flags;
        long long id;
        std::string text; // the C++ name of its text
    };

    // The items of one menu level, up to its "end" (a popup's items follow the popup).
    void MenuLevel(const Source& s, std::size_t& line, std::vector<MenuRecord>* items) {
        std::size_t last = SIZE_MAX; // this level's last item
        for (++line; line < s.lines.size(); ++line) {
            const auto& t = s.lines[line];
            std::uint32_t flags = 0;
            auto options = [&](std::size_t from) {
                for (std::size_t k = from; k < t.size(); ++k) {
                    if (t[k].text == "checked" && !t[k].quoted)
                        flags |= res::kMenuChecked;
                    else if (t[k].text == "grayed" && !t[k].quoted)
                        flags |= res::kMenuGrayed;
                    else
                        Fail(s, line, "unknown menu option " + t[k].text);
                }
            };
            long long id = 0;
            if (t[0].text == "end") {
                if (last == SIZE_MAX)
                    Fail(s, line, "an empty menu");
                (*items)[last].flags |= res::kMenuEnd;
                return;
            } else if (t[0].text == "item") {
                if (t.size() < 3 || !t[1].quoted || !Number(t[2], &id) || id < 0 || id > 0xFFFF)
                    Fail(s, line, "item \"text\" <id 0..65535> [checked] [grayed]");
                options(3);
                last = items->size();
                items->push_back({flags, id, out.Text(t[1].text)});
            } else if (t[0].text == "separator") {
                if (t.size() != 1)
                    Fail(s, line, "separator takes nothing");
                last = items->size();
                items->push_back({res::kMenuSeparator, 0, out.Text("")});
            } else if (t[0].text == "popup") {
                if (t.size() < 2 || !t[1].quoted)
                    Fail(s, line, "popup \"text\" [checked] [grayed]");
                options(2);
                last = items->size();
                items->push_back({res::kMenuPopup | flags, 0, out.Text(t[1].text)});
                MenuLevel(s, line, items);
            } else {
                Fail(s, line, "a menu holds item, separator, popup and end");
            }
        }
        Fail(s, line - 1, "the menu has no end");
    }

    void Menu(const Source& s, std::size_t& line) {
        const auto& t = s.lines[line];
        if (t.size() != 2)
            Fail(s, line, "menu <name>");
        const std::string fields = NameFields(s, line, t[1], int(res::Type::Menu));
        std::vector<MenuRecord> items;
        MenuLevel(s, line, &items);
        const std::string name = out.Name("kMenu");
        out.body() << "const res::MenuItem " << name << "[] = {\n";
        for (const MenuRecord& item : items)
            out.body() << "    {" << item.flags << "u, " << item.id << "u, " << item.text << "},\n";
        out.body() << "};\n";
        Add(int(res::Type::Menu), fields, name, std::to_string(items.size()));
    }

    void Dialog(const Source& s, std::size_t& line) {
        const auto& t = s.lines[line];
        long long x = 0, y = 0, cx = 0, cy = 0;
        if (t.size() != 6 || !Number(t[2], &x) || !Number(t[3], &y) || !Number(t[4], &cx) ||
            !Number(t[5], &cy))
            Fail(s, line, "dialog <name> <x> <y> <cx> <cy>");
        const std::string fields = NameFields(s, line, t[1], int(res::Type::Dialog));
        long long style = 0, points = 0;
        std::string caption = out.Text(""), face = "nullptr";
        std::vector<std::string> controls;
        for (++line;; ++line) {
            if (line >= s.lines.size())
                Fail(s, line - 1, "the dialog has no end");
            const auto& d = s.lines[line];
            long long v[6] = {};
            if (d[0].text == "end") {
                break;
            } else if (d[0].text == "style" && d.size() == 2 && Number(d[1], &style)) {
            } else if (d[0].text == "caption" && d.size() == 2 && d[1].quoted) {
                caption = out.Text(d[1].text);
            } else if (d[0].text == "font" && d.size() == 3 && Number(d[1], &points) && d[2].quoted) {
                face = out.Text(d[2].text);
            } else if (d[0].text == "control" && d.size() == 9 && d[1].quoted && Number(d[2], &v[0]) &&
                       Number(d[3], &v[1]) && Number(d[4], &v[2]) && Number(d[5], &v[3]) &&
                       Number(d[6], &v[4]) && Number(d[7], &v[5]) && d[8].quoted) {
                controls.push_back("{" + out.Text(d[1].text) + ", " + std::to_string(v[0]) + ", " +
                                   std::to_string(static_cast<std::uint32_t>(v[1])) + "u, " +
                                   std::to_string(v[2]) + ", " + std::to_string(v[3]) + ", " +
                                   std::to_string(v[4]) + ", " + std::to_string(v[5]) + ", " +
                                   out.Text(d[8].text) + "}");
            } else {
                Fail(s, line,
                     "a dialog holds style <n>, caption \"text\", font <points> \"face\", "
                     "control \"class\" <id> <style> <x> <y> <cx> <cy> \"text\", and end");
            }
        }
        std::string controlArray = "nullptr";
        if (!controls.empty()) {
            controlArray = out.Name("kControls");
            out.body() << "const res::DialogControl " << controlArray << "[] = {\n";
            for (const std::string& c : controls)
                out.body() << "    " << c << ",\n";
            out.body() << "};\n";
        }
        const std::string name = out.Name("kDialog");
        out.body() << "const res::DialogTemplate " << name << " = {" << static_cast<std::uint32_t>(style)
                   << "u, " << x << ", " << y << ", " << cx << ", " << cy << ", " << caption << ", " << face
                   << ", " << points << ", " << controls.size() << ", " << controlArray << "};\n";
        Add(int(res::Type::Dialog), fields, "&" + name, "1");
    }

    void Compile(const Source& s) {
        for (std::size_t line = 0; line < s.lines.size(); ++line) {
            const std::string& word = s.lines[line][0].text;
            if (word == "bitmap")
                Image(s, line, res::Type::Bitmap);
            else if (word == "icon")
                Image(s, line, res::Type::Icon);
            else if (word == "cursor")
                Image(s, line, res::Type::Cursor);
            else if (word == "string")
                String(s, line);
            else if (word == "menu")
                Menu(s, line);
            else if (word == "dialog")
                Dialog(s, line);
            else
                Fail(s, line, "unknown resource kind " + word);
        }
    }
};

Source Load(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        throw Failure{"cannot read " + path};
    Source s{path, {}, {}};
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
        std::vector<Token> tokens = Tokenise(text, path + ":" + std::to_string(number));
        if (!tokens.empty()) {
            s.lines.push_back(std::move(tokens));
            s.numbers.push_back(number);
        }
    }
    return s;
}

} // namespace

int main(int argc, char** argv) {
    std::string output, depfile;
    std::vector<std::string> scripts;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--output" && i + 1 < argc)
            output = argv[++i];
        else if (a == "--depfile" && i + 1 < argc)
            depfile = argv[++i];
        else
            scripts.push_back(a);
    }
    if (output.empty() || scripts.empty()) {
        std::cerr << "usage: rescomp --output <file.cpp> [--depfile <file.d>] <script>...\n";
        return 2;
    }
    Compiler c;
    try {
        for (const std::string& script : scripts) {
            c.depends.insert(std::filesystem::absolute(script).string());
            c.Compile(Load(script));
        }
    } catch (const Failure& f) {
        std::cerr << "rescomp: " << f.message << "\n";
        return 1;
    }
    std::ofstream out(output);
    out << "// Written by tools/rescomp from the image's resource scripts; do not edit.\n"
        << "#include \"platform/win32/resource_image.h\"\n\n"
        << "namespace {\nnamespace res = platform::win32::res;\n"
        << c.out.body().str() << "const res::Entry kEntries[] = {\n";
    for (const std::string& e : c.entries)
        out << "    " << e << ",\n";
    if (c.entries.empty())
        out << "    {res::Type::String, 0, nullptr, nullptr, 0},\n";
    out << "};\n} // namespace\n\n"
        << "extern \"C\" __attribute__((visibility(\"default\"))) const res::Directory "
           "veska_resource_directory = {\n"
        << "    res::kDirectoryMagic, res::kDirectoryVersion, " << c.entries.size() << ", kEntries};\n";
    if (!out)
        return 1;
    if (!depfile.empty()) {
        std::ofstream d(depfile);
        d << output << ":";
        for (const std::string& f : c.depends)
            d << " \\\n  " << f;
        d << "\n";
    }
    return 0;
}
