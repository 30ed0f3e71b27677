/*
 * Turns the program's arguments into a CommandLine and, as a separate step, checks that the
 * directories it names exist. Parsing runs from left to right and ends at the first error, or at
 * --help or --version; a repeated option replaces its earlier value. Errors come back as text for
 * the caller to report: inside the CommandLine from parsing, as a plain string, empty on success,
 * from the directory check.
 */
#include "platform/host/command_line.h"

#include <charconv>
#include <cmath>
#include <sys/stat.h>

namespace qp {

const char* const usage_text =
    "Usage: quillprint [OPTION]...\n"
    "Prints the Quillfold letter disk on the printer, from the letter number typed.\n"
    "\n"
    "  --disk DIR                 the directory that is the default drive (default: .)\n"
    "  --drive L=DIR              the directory for drive L (A to Y); may be repeated\n"
    "  --printer TARGET           where LPT1's paper goes: a file or device path, - for\n"
    "                             standard output, |COMMAND for a command's standard\n"
    "                             input, none for no printer port, pdf:FILE or\n"
    "                             pdf-a4:FILE for a PDF of the pages on US Letter or\n"
    "                             A4 paper, cups[:QUEUE] to print those pages through\n"
    "                             CUPS, cups-raw[:QUEUE] for the bytes on a raw CUPS\n"
    "                             queue (default: standard output when it is not a\n"
    "                             terminal, else LPT1.PRN)\n"
    "  --printer-timeout SECONDS  the printer's time-out (default 30)\n"
    "  --video-mode N             the video mode in force at start, 0 to 7 (default 3)\n"
    "  --help                     show this help and end\n"
    "  --version                  show the version and end\n"
    "\n"
    "Exit status: 0 after a normal end, 3 after an error report or a break,\n"
    "2 for a usage error.\n";

namespace {

// Starts from a fresh CommandLine, so settings read before the error are not handed on.
CommandLine usage_error(std::string message) {
    CommandLine line;
    line.action = CommandLine::Action::usage_error;
    line.error = std::move(message);
    return line;
}

} // namespace

CommandLine parse_command_line(const std::vector<std::string_view>& arguments) {
    CommandLine line;
    MachineSettings& s = line.settings;
    for (size_t i = 0; i < arguments.size(); ++i) {
        std::string_view option = arguments[i];
        std::optional<std::string_view> value;
        // Splits at the first '=' only, so --drive=B=/x leaves the value B=/x whole. An empty
        // value, as in --disk=, still counts as given and does not take the next argument.
        if (size_t equals = option.find('='); option.starts_with("--") && equals != option.npos) {
            value = option.substr(equals + 1);
            option = option.substr(0, equals);
        }
        if (option == "--help" || option == "--version") {
            if (value) return usage_error("option " + std::string(option) + " takes no value");
            line.action =
                option == "--help" ? CommandLine::Action::help : CommandLine::Action::version;
            // Arguments after this one are not looked at, but an error before it has already
            // returned.
            return line;
        }
        bool takes_value = option == "--disk" || option == "--drive" || option == "--printer" ||
                           option == "--printer-timeout" || option == "--video-mode";
        if (!takes_value) return usage_error("unknown option: " + std::string(arguments[i]));
        if (!value) {
            if (i + 1 == arguments.size())
                return usage_error("option " + std::string(option) + " needs a value");
            // The next argument is taken whatever it looks like, even with leading dashes; the
            // increment keeps the loop from reading it again as an option.
            value = arguments[++i];
        }
        std::string text(*value);
        if (option == "--disk") {
            if (text.empty()) return usage_error("--disk needs a directory");
            s.disk = text;
        } else if (option == "--drive") {
            // The cast keeps bytes above 7Fh from reaching toupper as negative values. A text too
            // short yields 0, which fails the range test before text[1] is read.
            char letter = text.size() >= 2 ? char(std::toupper(uint8_t(text[0]))) : 0;
            if (letter < 'A' || letter > 'Y' || text[1] != '=' || text.size() == 2)
                return usage_error("--drive needs L=DIR with a drive letter A to Y: " + text);
            // A is index 0 and Y is 24: b=/x stores /x at index 1.
            s.drives[letter - 'A'] = text.substr(2);
        } else if (option == "--printer") {
            if (text.empty()) return usage_error("--printer needs a target");
            s.printer = text;
        } else if (option == "--printer-timeout") {
            double seconds = 0;
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
            // The end test refuses trailing text such as 30s. from_chars also accepts nan, which
            // passes both range comparisons, so isfinite has to catch it.
            if (error != std::errc{} || end != text.data() + text.size() ||
                !std::isfinite(seconds) || seconds <= 0 || seconds > 86400)
                return usage_error("--printer-timeout needs a number of seconds above 0: " + text);
            s.printer_timeout = seconds;
        } else { // --video-mode
            // Exactly one digit, so 07 is refused too.
            if (text.size() != 1 || text[0] < '0' || text[0] > '7')
                return usage_error("--video-mode needs a mode from 0 to 7: " + text);
            s.video_mode = text[0] - '0';
        }
    }
    return line;
}

namespace {

bool is_directory(const std::string& path) {
    struct stat st;
    // stat follows symbolic links, so a link to a directory passes; a path that cannot be examined
    // counts as no directory.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::string check_directories(const MachineSettings& settings) {
    if (!is_directory(settings.disk)) return "the disk directory does not exist: " + settings.disk;
    // An empty entry is a drive that was not given and is skipped; the first bad one, in letter
    // order, is reported.
    for (size_t i = 0; i < settings.drives.size(); ++i)
        if (!settings.drives[i].empty() && !is_directory(settings.drives[i]))
            return std::string("the directory of drive ") + char('A' + i) +
                   " does not exist: " + settings.drives[i];
    return {};
}

} // namespace qp
