// The panel's trace points: a format and its values at fixed places (start, presets, commands, fader
// events, registry reads, driver discovery). The build keeps no trace, so the values are not even
// formatted.
#pragma once

template <typename... Values>
inline void trace(const char*, const Values&...) {}
