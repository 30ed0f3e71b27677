// What a run did to its terminal's title, read from the bytes it drew on an
// xterm: the saves and restores of xterm's title stack and the titles shown.
#pragma once

#include <string>
#include <vector>

namespace qp::test {

// In order: "save" (CSI 22;0 t), "restore" (CSI 23;0 t), or the text of a
// title shown (OSC 0 or 2, ended by BEL).
inline std::vector<std::string> title_operations(const std::string& drawn) {
    std::vector<std::string> ops;
    for (size_t i = drawn.find('\x1b'); i != std::string::npos; i = drawn.find('\x1b', i + 1)) {
        if (drawn.compare(i, 7, "\x1b[22;0t") == 0) ops.emplace_back("save");
        if (drawn.compare(i, 7, "\x1b[23;0t") == 0) ops.emplace_back("restore");
        if (drawn.compare(i, 4, "\x1b]2;") == 0 || drawn.compare(i, 4, "\x1b]0;") == 0) {
            size_t end = drawn.find('\a', i);
            ops.push_back(drawn.substr(i + 4, end == std::string::npos ? end : end - i - 4));
        }
    }
    return ops;
}

// The user's title is back: every save restored once, no restore of a title
// the run did not save (it would take the user's own off the stack), and no
// title shown without the user's saved first.
inline bool user_title_back(const std::vector<std::string>& ops) {
    int saved = 0;
    for (const std::string& op : ops) {
        if (op == "save") {
            ++saved;
        } else if (op == "restore") {
            if (--saved < 0) return false;
        } else if (saved == 0) {
            return false;
        }
    }
    return saved == 0;
}

// Whether a title holding `text` was shown.
inline bool title_shown(const std::vector<std::string>& ops, const std::string& text) {
    for (const std::string& op : ops)
        if (op != "save" && op != "restore" && op.find(text) != std::string::npos) return true;
    return false;
}

} // namespace qp::test
