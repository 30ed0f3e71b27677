#include "platform/host/console/terminal_terminfo.h"

// The terminfo headers define many short macro names: they stay in this file.
#include <curses.h>
#include <term.h>

namespace qp {

namespace {

struct KeyCapability {
    const char* name;
    KeyStroke key;
};

// terminfo key names and the PC keystrokes of those keys (code 0, scan code).
constexpr KeyCapability key_capabilities[] = {
    {"kcuu1", {0, 0x48}},
    {"kcud1", {0, 0x50}},
    {"kcub1", {0, 0x4B}},
    {"kcuf1", {0, 0x4D}},
    {"khome", {0, 0x47}},
    {"kend", {0, 0x4F}},
    {"kich1", {0, 0x52}},
    {"kdch1", {0, 0x53}},
    {"kpp", {0, 0x49}},
    {"knp", {0, 0x51}},
    {"kcbt", {0, 0x0F}},
    {"kent", {0x0D, 0x1C}},
    {"kf1", {0, 0x3B}},
    {"kf2", {0, 0x3C}},
    {"kf3", {0, 0x3D}},
    {"kf4", {0, 0x3E}},
    {"kf5", {0, 0x3F}},
    {"kf6", {0, 0x40}},
    {"kf7", {0, 0x41}},
    {"kf8", {0, 0x42}},
    {"kf9", {0, 0x43}},
    {"kf10", {0, 0x44}},
    // Extended names (Ctrl with the key): ncurses' xterm-style entries.
    {"kLFT5", {0, 0x73}},
    {"kRIT5", {0, 0x74}},
    {"kEND5", {0, 0x75}},
    {"kNXT5", {0, 0x76}},
    {"kHOM5", {0, 0x77}},
    {"kPRV5", {0, 0x84}},
};

// A string capability of the current entry, empty when it has none.
std::string string_capability(const char* name) {
    const char* value = tigetstr(name);
    if (value == nullptr || value == reinterpret_cast<const char*>(-1)) return {};
    return value;
}

} // namespace

std::string without_padding(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '<') {
            size_t end = text.find('>', i + 2);
            if (end != std::string_view::npos) {
                i = end;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

Terminfo read_terminfo(int fd) {
    Terminfo entry;
    int status = 0;
    if (setupterm(nullptr, fd, &status) != OK) return entry;
    entry.found = true;
    for (const KeyCapability& capability : key_capabilities) {
        std::string value = string_capability(capability.name);
        if (!value.empty()) entry.keys.emplace_back(value, capability.key);
    }
    entry.title_start = string_capability("tsl");
    entry.title_end = string_capability("fsl");
    entry.keypad_on = string_capability("smkx");
    entry.keypad_off = string_capability("rmkx");
    entry.clear = without_padding(string_capability("clear"));
    entry.cup = string_capability("cup");
    entry.el = without_padding(string_capability("el"));
    entry.civis = without_padding(string_capability("civis"));
    entry.cnorm = without_padding(string_capability("cnorm"));
    entry.colours = tigetnum("colors");
    del_curterm(cur_term);
    cur_term = nullptr;
    return entry;
}

std::string expand_cursor_address(const std::string& cup, int row, int column) {
    // tiparm works on the string alone: no entry need be set up.
    const char* text = tiparm(cup.c_str(), row, column);
    return text ? without_padding(text) : std::string();
}

} // namespace qp
