// The machine's registry, for the rig and tests: seeding, reading and clearing keys and values, and the
// file the registry lives in.
//
// Paths are absolute ("\Registry\Machine\System\..."), in UTF-8; names compare without regard to ASCII
// case. Without a file the registry lives in memory and is emptied at every boot of a machine. With a
// file, every boot loads the registry from it (empty when the file does not exist yet) and every change
// (by kernel code or through this API) rewrites it at once, so the file always holds what a later run
// will see. The file is a text file of our own format (see registry_file.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::registry {

struct Value {
    std::uint32_t type; // REG_ value type
    std::vector<std::uint8_t> data;
};

// Names the registry's file ("" for none). While a machine runs the registry is loaded from the file now
// when it exists, else the current registry is written to it. Kept across machines of the process.
void setFile(const std::string& path);
std::string file();

// Creates the key (and its parents) when missing.
void setValue(const std::string& keyPath, const std::string& name, const Value& value);
void setDword(const std::string& keyPath, const std::string& name, std::uint32_t value);
void setString(const std::string& keyPath, const std::string& name, const std::string& value); // REG_SZ
void setBinary(const std::string& keyPath, const std::string& name, const std::vector<std::uint8_t>& data);
std::optional<Value> getValue(const std::string& keyPath, const std::string& name);
bool keyExists(const std::string& keyPath);
std::vector<std::string> valueNames(const std::string& keyPath);
std::vector<std::string> subkeyNames(const std::string& keyPath);
// Deletes the key with its subkeys and values; open handles on them then answer STATUS_KEY_DELETED.
bool deleteKey(const std::string& keyPath);
bool deleteValue(const std::string& keyPath, const std::string& name);
// Empties the registry (and the file, when one is named).
void clear();
// A printable listing of every key and value.
std::string dump();

// ---- the user's keys as programs write them ----------------------------------------------------------
// The key programs open as HKEY_CURRENT_USER.
inline constexpr const char* kCurrentUser = "\\Registry\\User\\Current";
// From now on programs' value writes and key creations fail with error (e.g. ERROR_ACCESS_DENIED, 5),
// storing nothing; 0 lets them succeed again. Reset at every boot.
void failProgramWrites(std::uint32_t error);
// How many times programs set the value (RegSetValueExW), failed writes included, since boot.
std::size_t programWrites(const std::string& keyPath, const std::string& name);

} // namespace sim::registry
