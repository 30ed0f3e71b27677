/*
 * Turns the command's arguments into an action, the machine settings and, after a mistake, one
 * line of message. The scan hands the words to getopt_long, checks the form of each value as it
 * arrives and returns at the first one it refuses. It looks at no path on the disk: a second
 * function does that, on settings already parsed. One option table serves both the scan and the
 * wording of its refusals. The scan works through getopt's global variables, so two of them must
 * not run at once.
 */
#include "app/command_line.h"

#include "platform/host/disk/fat_drive.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <getopt.h>
#include <sys/stat.h>

namespace qp {

// The defaults and ranges told here are plain text that repeats MachineSettings' initial values
// and the parser's tests; a change to either has to be made here too. QP_CONTACT is joined in by
// literal concatenation, so it must be a string literal.
const char* const usage_text =
    "Usage: quillprint [OPTION]...\n"
    "Prints the Quillfold letter disk on the printer, from the letter number typed.\n"
    "\n"
    "  -d, --disk PATH               the default drive: a directory, or a DOS disk\n"
    "                                (a diskette image or a floppy drive's device)\n"
    "                                (default: .)\n"
    "      --drive L=PATH            the directory or DOS disk of drive L (A to Y);\n"
    "                                may be repeated\n"
    "  -p, --printer TARGET          where LPT1's paper goes: a file or device\n"
    "                                path, - for standard output, |COMMAND for a\n"
    "                                command's standard input, none for no printer\n"
    "                                port, pdf:FILE or pdf-a4:FILE for a PDF of the\n"
    "                                pages on US Letter or A4 paper, cups[:QUEUE]\n"
    "                                to print those pages through CUPS,\n"
    "                                cups-raw[:QUEUE] for the bytes on a raw CUPS\n"
    "                                queue (default: standard output when it is not\n"
    "                                a terminal, else LPT1.PRN)\n"
    "  -t, --printer-timeout SECONDS the printer's time-out (default 30)\n"
    "  -o, --job-option NAME=VALUE   an option of the cups or cups-raw job, as lp\n"
    "                                takes it (sides=two-sided-long-edge,\n"
    "                                media=A4, ...); may be repeated\n"
    "  -n, --job-copies N            copies of the cups or cups-raw job\n"
    "      --video-mode N            the video mode in force at start, 0 to 7\n"
    "                                (default 3)\n"
    "      --code-page N             the DOS code page of 80h-FFh on the screen and\n"
    "                                in a PDF: 437, 850, 852, 860, 863, 865, ...\n"
    "                                (default 437); the paper's bytes stay as sent\n"
    "  -l, --list-letters            list the catalogue, each letter's number and\n"
    "                                the name of its file on the disk, and end\n"
    "      --check                   read every letter's file on the disk, say for\n"
    "                                each whether it can be read and its size, and\n"
    "                                end (status 1 when a letter cannot be read);\n"
    "                                no screen, no printer\n"
    "  -h, --help                    show this help and end\n"
    "  -V, --version                 show the version and the licence, and end\n"
    "\n"
    "Long options may be shortened where that is unambiguous; -- ends the options.\n"
    "Exit status: 0 after a normal end, 3 after an error report or a break,\n"
    "2 for a usage error, 1 after a --check that found a letter unreadable.\n"
    "\n"
    "The full manual: man quillprint; the README and the documents are in\n"
    "share/doc/quillprint under /usr or /usr/local, the sample letter disk in\n"
    "share/quillprint/letters.\n"
    "Report bugs to: " QP_CONTACT "\n";

const char* const version_text =
    "quillprint " QP_VERSION "\n"
    "Copyright (c) 2026 the quillprint developers\n"
    "MIT License: free to use, copy, change and pass on; there is NO WARRANTY.\n";

namespace {

// The values getopt_long returns for the options without a short form.
enum : int { opt_drive = 256, opt_video_mode, opt_code_page, opt_check };

// Used by the test and by its message, so that the two cannot disagree.
constexpr int most_copies = 9999;

// The last field is what getopt_long returns: the short letter where there is one, so that -d and
// --disk reach the same case, or a number from 256 up, which no character can equal. The null row
// ends the table for getopt_long and for the loops below.
const option long_options[] = {
    {"disk", required_argument, nullptr, 'd'},
    {"drive", required_argument, nullptr, opt_drive},
    {"printer", required_argument, nullptr, 'p'},
    {"printer-timeout", required_argument, nullptr, 't'},
    {"job-option", required_argument, nullptr, 'o'},
    {"job-copies", required_argument, nullptr, 'n'},
    {"video-mode", required_argument, nullptr, opt_video_mode},
    {"code-page", required_argument, nullptr, opt_code_page},
    {"list-letters", no_argument, nullptr, 'l'},
    {"check", no_argument, nullptr, opt_check},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};
// '+': the options end at the first operand; ':': a missing value is told
// apart from an unknown option.
const char short_options[] = "+:d:p:t:o:n:lhV";

const option* long_option(int value) {
    for (const option* o = long_options; o->name; ++o)
        if (o->val == value) return o;
    return nullptr;
}

// Each letter of short_options has a row in the table, so a short option is reported by its long
// name: a final -p without its value gives "option --printer needs a value".
std::string long_name(int value) {
    const option* o = long_option(value);
    return o ? std::string("--") + o->name : std::string("-") + char(value);
}

// Why getopt_long refused an argument, from the option it names (`value`,
// 0 for a long option it does not know) and the argument it last read.
std::string refusal(int value, std::string_view word) {
    // For a value given to a long option that takes none, getopt_long leaves that option's own
    // value in optopt: --help=x arrives here as 'h'.
    if (long_option(value)) return "option " + long_name(value) + " takes no value";
    // An unknown letter is named from optopt and not from the word, because within a cluster such
    // as -xl optind has not yet moved past the word.
    if (value != 0) return "unknown option: -" + std::string(1, char(value));
    // Drops the two dashes and anything from '=' on: in --pr=x the '=' is at 4, which leaves the
    // two characters "pr". Without a '=' the count is npos - 2, still huge, and substr stops at
    // the end of the word.
    std::string_view name = word.substr(2, word.find('=') - 2);
    std::string candidates;
    for (const option* o = long_options; o->name; ++o)
        if (std::string_view(o->name).starts_with(name))
            candidates += (candidates.empty() ? "--" : ", --") + std::string(o->name);
    // No option name holds a comma, so one appears only when a second candidate was joined: "pr"
    // gives "--printer, --printer-timeout".
    if (candidates.find(',') != std::string::npos)
        return "ambiguous option: " + std::string(word) + " (" + candidates + ")";
    return "unknown option: " + std::string(word);
}

// Starts from a fresh CommandLine, so the settings gathered before the mistake are dropped.
CommandLine usage_error(std::string message) {
    CommandLine line;
    line.action = CommandLine::Action::usage_error;
    line.error = std::move(message);
    return line;
}

} // namespace

CommandLine parse_command_line(const std::vector<std::string_view>& arguments) {
    // getopt_long wants a mutable argv of its own, and may reorder it.
    std::vector<std::string> words{"quillprint"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    // The pointers aim into the strings' own buffers, so words must not grow or change until the
    // scan is over. As the leading '+' keeps getopt_long from reordering argv, an index such as
    // optind means the same word in both.
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const int argc = int(words.size());

    CommandLine line;
    MachineSettings& s = line.settings;
    optind = 0; // a fresh scan, whatever an earlier one left
    opterr = 0; // the messages are ours
    for (int value;
         (value = getopt_long(argc, argv.data(), short_options, long_options, nullptr)) != -1;) {
        std::string text = optarg ? optarg : "";
        switch (value) {
        // Help and version end the scan at once, so a mistake after them goes unreported while one
        // before them wins. The list and check actions let the scan go on, and the later of those
        // two counts.
        case 'h': line.action = CommandLine::Action::help; return line;
        case 'V': line.action = CommandLine::Action::version; return line;
        case 'l': line.action = CommandLine::Action::list_letters; break;
        case opt_check: line.action = CommandLine::Action::check; break;
        case 'd':
            if (text.empty()) return usage_error("--disk needs a directory");
            s.disk = text;
            break;
        case opt_drive: {
            // A text too short to hold a letter and '=' becomes letter 0, which the next test
            // refuses before it reads text[1].
            char letter = text.size() >= 2 ? char(std::toupper(uint8_t(text[0]))) : 0;
            if (letter < 'A' || letter > 'Y' || text[1] != '=' || text.size() == 2)
                return usage_error("--drive needs L=DIR with a drive letter A to Y: " + text);
            // For b=/srv/x this sets drives[1] to "/srv/x". Z has no place in the array of 25, and
            // a letter given twice keeps its last path.
            s.drives[letter - 'A'] = text.substr(2);
            break;
        }
        case 'p':
            if (text.empty()) return usage_error("--printer needs a target");
            s.printer = text;
            break;
        case 't': {
            double seconds = 0;
            // The end pointer must reach the end of the text, so "30s" is refused. from_chars also
            // reads "inf" and "nan", and a NaN would pass both range comparisons, hence the
            // isfinite test.
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
            // A time-out shorter than a millisecond is no wait at all, and
            // one beyond a day no time-out.
            if (error != std::errc{} || end != text.data() + text.size() ||
                !std::isfinite(seconds) || seconds < 0.001 || seconds > 86400)
                return usage_error(
                    "--printer-timeout needs a number of seconds from 0.001 to 86400: " + text);
            s.printer_timeout = seconds;
            break;
        }
        // Only an empty text or an empty name is refused; a name without '=' is kept as it stands.
        // Order and repeats are preserved.
        case 'o':
            if (text.empty() || text[0] == '=')
                return usage_error("--job-option needs NAME=VALUE: " + text);
            s.job_options.push_back(text);
            break;
        case 'n': {
            int copies = 0;
            // A number too big for int comes back as an error, not as a wrapped value. Zero is
            // refused because in the settings it stands for the queue's own number.
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), copies);
            if (error != std::errc{} || end != text.data() + text.size() || copies < 1 ||
                copies > most_copies)
                return usage_error("--job-copies needs a number from 1 to " +
                                   std::to_string(most_copies) + ": " + text);
            s.copies = copies;
            break;
        }
        case opt_video_mode:
            // Exactly one digit is taken, so "03" is refused.
            if (text.size() != 1 || text[0] < '0' || text[0] > '7')
                return usage_error("--video-mode needs a mode from 0 to 7: " + text);
            s.video_mode = text[0] - '0';
            break;
        case opt_code_page: {
            int number = 0;
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
            // Only the form and range are tested here, not whether such a code page is known.
            if (error != std::errc{} || end != text.data() + text.size() || number <= 0 ||
                number > 99999)
                return usage_error("--code-page needs a code page number such as 850: " + text);
            s.code_page = number;
            break;
        }
        case ':': return usage_error("option " + long_name(optopt) + " needs a value");
        // After a refused long option optind is already past it, so the word before optind is the
        // one to quote.
        default: return usage_error(refusal(optopt, words[optind - 1]));
        }
    }
    // The scan stops at the first operand or just after --, so whatever is left is an operand, and
    // the first is named.
    if (optind < argc) return usage_error("unexpected argument: " + words[optind]);
    return line;
}

namespace {

// Why `path` cannot be a drive, or empty when it can: a drive is a
// directory or a DOS disk (an image file or a block device).
std::string unusable_drive(const std::string& path) {
    struct stat st;
    // The answer is a phrase that completes the caller's sentence, as in "the disk /x does not
    // exist". stat follows symbolic links, so a link to a directory passes as one.
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? "does not exist" : std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return {};
    if (std::string found = fat_disk_problem(path); !found.empty())
        return "is not a directory or a DOS disk: it is " + found;
    return {};
}

} // namespace

// The default drive is tested first, then A to Y, and only the first problem is told. Index 1 is
// reported as "drive B".
std::string check_directories(const MachineSettings& settings) {
    if (std::string problem = unusable_drive(settings.disk); !problem.empty())
        return "the disk " + settings.disk + " " + problem;
    for (size_t i = 0; i < settings.drives.size(); ++i) {
        if (settings.drives[i].empty()) continue;
        if (std::string problem = unusable_drive(settings.drives[i]); !problem.empty())
            return std::string("drive ") + char('A' + i) + ", " + settings.drives[i] + ", " +
                   problem;
    }
    return {};
}

} // namespace qp
