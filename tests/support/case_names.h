// Names for the cases of a parameterized test, made of the words that
// describe them: "takes 30,000 bytes, never exits" is
// "Takes30000BytesNeverExits" (GoogleTest takes letters, digits and _ only).
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace qp::test {

inline std::string case_name(std::string_view words) {
    std::string name;
    bool word_start = true;
    for (char c : words) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            word_start = word_start || c == ' ' || c == '-';
            continue;
        }
        name += word_start ? char(std::toupper(static_cast<unsigned char>(c))) : c;
        word_start = false;
    }
    return name;
}

} // namespace qp::test
