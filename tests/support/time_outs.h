// The printer time-outs that tests wait out on purpose, and the waits they
// allow around them. A sanitizer build runs everything several times slower
// (the run itself, and on a loaded machine the readers, commands and
// schedulers it waits for), so there they are twice as long as in an
// optimised build.
#pragma once

#include <cstdio>
#include <string>

namespace qp::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitizer_build = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool sanitizer_build = true;
#else
inline constexpr bool sanitizer_build = false;
#endif
#else
inline constexpr bool sanitizer_build = false;
#endif

// `seconds` in an optimised build; twice that in a sanitizer build.
constexpr double test_seconds(double seconds) {
    return sanitizer_build ? 2 * seconds : seconds;
}

// A number of seconds as an option takes it and as the program's lines tell
// it ("the printer time-out (1.5 s)"): "1.5", "3".
inline std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

} // namespace qp::test
