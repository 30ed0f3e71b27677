// The quillprint command's options. They set up the machine the run happens
// on — the directories that are its drives, where the printer's paper goes,
// the video mode — and nothing of the job itself.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qp {

struct MachineSettings {
    std::string disk = ".";             // the default drive
    std::array<std::string, 25> drives; // A to Y; empty: no such drive
    std::optional<std::string> printer; // unset: the default target
    double printer_timeout = 30;        // seconds without progress before a time-out
    int video_mode = 3;                 // the BIOS video mode in force at start
    int code_page = 437;                // the glyphs of 80h-FFh on the screen and the PDF paper
    // A CUPS job's options, as lp takes them: -o NAME=VALUE, in order, and
    // -n COPIES (0: the queue's own number).
    std::vector<std::string> job_options;
    int copies = 0;
};

struct CommandLine {
    enum class Action { run, help, version, list_letters, check, usage_error } action = Action::run;
    MachineSettings settings;
    std::string error; // the one-line message of a usage error
};

// Reads the arguments (without the program name), in the usual Unix way:
// short options (-d DIR, -dDIR), long ones (--disk DIR, --disk=DIR) and
// their unambiguous abbreviations (--dis), and -- to end the options. The
// command takes no operands. Checks the values, not the directories: see
// check_directories.
CommandLine parse_command_line(const std::vector<std::string_view>& arguments);

// A usage error's message when a drive's directory or DOS disk cannot be
// used, else empty.
std::string check_directories(const MachineSettings& settings);

extern const char* const usage_text;
extern const char* const version_text; // the version and the licence
} // namespace qp
