// VersionInfo: a version as the device API layer reports it (the driver's interface version or the
// version bytes of the device's stored settings), with its long and short texts.
#pragma once

#include <cstdint>

struct VersionInfo {
    // Release kinds: kKindRelease gives a text of major and minor only; 1, 2 and 3 the suffixes "a",
    // "b" and "rc"; any other value the suffix "d".
    static constexpr std::int32_t kKindRelease = 4;
    static constexpr int kTextChars = 64;      // text, with its terminator
    static constexpr int kShortTextChars = 16; // shortText, with its terminator

    std::int32_t major;
    std::int32_t minor;
    std::int32_t kind;
    std::int32_t build;
    char letter;
    char text[kTextChars];           // "1.5" for a release, "1.05b7" otherwise
    char shortText[kShortTextChars]; // "1.5  (0)": major, minor and letter

    // Writes text from major, minor, kind and build (cut to fit).
    void format();
    // Writes shortText from major, minor and letter (cut to fit).
    void formatShort();
};
