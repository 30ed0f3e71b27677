// Printing through CUPS: the targets, the status byte a destination's state
// stands for, and whole runs of the program against a scheduler of the
// test's own (root only), whose queues print into capture backends.
#include "job/catalogue.h"
#include "platform/host/printer/cups_printer.h"
#include "platform/host/printer/printer_target.h"
#include "tests/support/job_control_shell.h"
#include "tests/support/program_run.h"

#include "tests/support/terminal_titles.h"
#include "tests/support/time_outs.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qp {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test::file_text;

// --- the targets and the status byte ---------------------------------------

TEST(CupsTarget, ParsesTheSpoolerTargets) {
    auto cups_target = [](std::string queue, bool raw) {
        CupsTarget target;
        target.queue = std::move(queue);
        target.raw = raw;
        return target;
    };
    struct Case {
        const char* text;
        std::optional<CupsTarget> target;
    };
    const Case cases[] = {
        {"cups", cups_target("", false)},
        {"cups:Office", cups_target("Office", false)},
        {"cups-raw", cups_target("", true)},
        {"cups-raw:Dotmatrix/draft", cups_target("Dotmatrix/draft", true)},
        {"cupsfile", std::nullopt}, // a file that happens to begin so
        {"./cups", std::nullopt},
        {"pdf:cups", std::nullopt},
        {"|cups", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_cups_target(c.text), c.target) << c.text;
    EXPECT_THROW(parse_cups_target("cups:"), PrinterError);
    EXPECT_THROW(parse_cups_target("cups-raw:"), PrinterError);
}

TEST(CupsStatus, DestinationStateGivesTheStatusByte) {
    using S = CupsPrinterState;
    struct Case {
        S state;
        uint8_t status;
    };
    const Case cases[] = {
        {{S::idle, {"none"}, true}, 0x90},
        {{S::processing, {}, true}, 0x90},
        {{S::processing, {"media-low-warning", "toner-low-report"}, true}, 0x90},
        {{S::processing, {"media-empty-error"}, true}, 0x28},
        {{S::processing, {"media-empty"}, true}, 0x28},
        {{S::processing, {"media-needed-warning"}, true}, 0x28},
        {{S::idle, {"media-empty-report"}, true}, 0x90}, // information only
        {{S::stopped, {"paused", "media-empty-error"}, true}, 0x28},
        {{S::stopped, {"paused"}, true}, 0x08},
        {{S::stopped, {"none"}, true}, 0x08},
        {{S::idle, {"offline-report"}, true}, 0x08},
        {{S::processing, {"shutdown"}, true}, 0x08},
        {{S::idle, {"none"}, false}, 0x08}, // not accepting jobs
        {{S::idle, {"stopped-partly"}, true}, 0x90},
    };
    for (const Case& c : cases) {
        std::string reasons;
        for (const std::string& r : c.state.reasons)
            reasons += r + " ";
        EXPECT_EQ(cups_status_byte(c.state), c.status)
            << "state " << c.state.state << ", reasons " << reasons << ", accepting "
            << c.state.accepting_jobs;
    }
}

TEST(CupsStatus, RecognisesA4Media) {
    for (const char* media :
         {"iso_a4_210x297mm", "A4", "a4", "A4.Borderless", "iso_a4-extra_235.5x322.3mm"})
        EXPECT_TRUE(cups_media_is_a4(media)) << media;
    for (const char* media : {"na_letter_8.5x11in", "Letter", "iso_a5_148x210mm",
                              "jis_b4_257x364mm", "A4x", "", "na_legal_8.5x14in"})
        EXPECT_FALSE(cups_media_is_a4(media)) << media;
}

// The form on the destination's medium: inside its margins, scaled down
// only as far as they need; without CUPS's account of the medium, the sheet
// the printer names with the PDF file's margins.
TEST(CupsStatus, MediumGivesThePageLayout) {
    struct Case {
        CupsMedia media;
        PaperSize size;
        PageLayout layout;
    };
    const PageLayout letter_pdf = pdf_page_layout(paper_format(PaperSize::letter));
    const PageLayout a4_pdf = pdf_page_layout(paper_format(PaperSize::a4));
    const Case cases[] = {
        // This machine's generic PDF driver: Letter, printable 18 36 594 756 pt.
        {{"na_letter_8.5x11in", 21590, 27940, 635, 1270, 635, 1270}, PaperSize::letter, letter_pdf},
        // Borderless: the form (with the glyphs' overhang of 1 pt above the
        // first line and below the last) just fits the height, centred.
        {{"iso_a4_210x297mm", 21000, 29700, 0, 0, 0, 0},
         PaperSize::a4,
         {595.28, 841.89, 841.89 / 842, (595.28 - 576 * 841.89 / 842) / 2, 841.89 / 842}},
        // Wide margins scale the whole form down, never out of its proportions:
        // here the 8-inch line into 6.5 in, the form at the area's top.
        {{"na_letter_8.5x11in", 21590, 27940, 2540, 2540, 2540, 2540},
         PaperSize::letter,
         {612, 792, 0.8125, 72, 72 + 0.8125}},
        // A longer sheet than the form's: the form from the top, unscaled.
        {{"na_legal_8.5x14in", 21590, 35560, 635, 1270, 635, 1270},
         PaperSize::letter,
         {612, 1008, 1, 18, 37}},
        {{"A4", 0, 0, 0, 0, 0, 0}, PaperSize::a4, a4_pdf},
        {{"", 0, 0, 0, 0, 0, 0}, PaperSize::letter, letter_pdf},
    };
    for (const Case& c : cases) {
        CupsForm paper = cups_form(c.media);
        SCOPED_TRACE(c.media.name);
        EXPECT_EQ(paper.size, c.size);
        EXPECT_NEAR(paper.layout.sheet_width, c.layout.sheet_width, 0.01);
        EXPECT_NEAR(paper.layout.sheet_height, c.layout.sheet_height, 0.01);
        EXPECT_NEAR(paper.layout.scale, c.layout.scale, 1e-6);
        EXPECT_NEAR(paper.layout.left, c.layout.left, 0.01);
        EXPECT_NEAR(paper.layout.top, c.layout.top, 0.01);
    }
}

// --- helpers for whole runs -----------------------------------------------

const std::string letters = (fs::path(QP_SOURCE_DIR) / "examples" / "letters").string();

void write_file(const fs::path& path, const std::string& text, fs::perms mode) {
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
}

// Waits for a child up to `limit`, then kills it. Its exit status, or -1.
int wait_for(pid_t pid, milliseconds limit) {
    Clock::time_point deadline = Clock::now() + limit;
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0) return -1;
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
}

// Runs a command (no shell) with its output into `output`; its exit status,
// or -1 when it could not run or took longer than 20 s.
int run_command(const std::vector<std::string>& argv, std::string* output = nullptr) {
    fs::path capture = fs::temp_directory_path() / ("qp_cups_cmd_" + std::to_string(::getpid()));
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
        }
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = wait_for(pid, milliseconds(20000));
    std::string text = file_text(capture);
    fs::remove(capture);
    if (output) *output = text;
    if (status != 0) ADD_FAILURE() << argv[0] << " failed (" << status << "): " << text;
    return status;
}

bool have_program(const char* name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"})
        if (::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
    return false;
}

// A loopback port free at the moment.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool socket_answers(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// The test's own CUPS scheduler: a temporary directory with its configuration,
// spool and logs, listening on a loopback port and a socket in that
// directory, with private backends:
// - capture:PATH writes the document it is given to PATH, as it came, the
//   job's name to PATH.title and its copies and options to PATH.options;
// - stall:media-empty tells the scheduler the paper is out, then hangs;
//   stall:quiet just hangs (no progress at all); stall:pages tells of two
//   pages printed, a quarter of a second apart, then hangs;
// - fail: tells of a paper jam and fails.
class Scheduler {
public:
    // Why the scheduler cannot run here, or empty.
    static std::string unavailable() {
        if (!cups_supported()) return "this build has no CUPS support";
        if (::geteuid() != 0) return "starting a CUPS scheduler needs root";
        for (const char* program : {"cupsd", "lpadmin", "lpstat", "cancel"})
            if (!have_program(program))
                return std::string(program) +
                       " is not installed (Debian packages cups, cups-client)";
        if (::access("/usr/lib/cups/daemon/cups-exec", X_OK) != 0)
            return "/usr/lib/cups/daemon/cups-exec is missing";
        return "";
    }

    // A queue written into the scheduler's configuration before it starts,
    // as lpadmin leaves it there (writing it is quicker than adding it
    // through the scheduler, one lpadmin for each queue and state).
    struct Queue {
        std::string name, device;         // "capture:" alone: into capture(name)
        std::vector<std::string> options; // the job options' defaults: "media iso_a4_210x297mm"
        std::string ppd;                  // the driver, or empty: a raw queue
        std::string error_policy = "retry-job";
        bool stopped = false, accepting = true;
    };

    // Starts it with `queues` and the default destination `default_queue`;
    // an empty text, or what went wrong.
    std::string start(const std::vector<Queue>& queues = {},
                      const std::string& default_queue = "") {
        try {
            directory_.emplace();
        } catch (const std::exception& e) {
            return e.what();
        }
        root_ = directory_->path;
        // The scheduler's helpers run as its own user: they must get in.
        fs::permissions(root_, fs::perms(0755));
        for (const char* dir :
             {"bin/backend", "bin/daemon", "etc", "spool/tmp", "cache", "state", "log", "out"})
            fs::create_directories(root_ / dir);
        fs::permissions(root_ / "out", fs::perms(01777));
        fs::create_symlink("/usr/lib/cups/daemon/cups-exec", root_ / "bin/daemon/cups-exec");
        // The system's filters, so that the log does not list each one as
        // missing; the raw queues here run none.
        if (fs::is_directory("/usr/lib/cups/filter"))
            fs::create_directory_symlink("/usr/lib/cups/filter", root_ / "bin/filter");

        // Backends owned by root and closed to others run as root.
        write_file(root_ / "bin/backend/capture",
                   "#!/bin/sh\n"
                   "[ $# -eq 0 ] && exit 0\n"
                   "path=${DEVICE_URI#capture:}\n"
                   "if [ -n \"$6\" ]; then cat \"$6\"; else cat; fi > \"$path.part\" || exit 1\n"
                   "printf '%s' \"$3\" > \"$path.title\"\n"
                   "printf '%s\\n%s\\n' \"$4\" \"$5\" > \"$path.options\"\n"
                   "mv \"$path.part\" \"$path\"\n",
                   fs::perms(0700));
        write_file(
            root_ / "bin/backend/stall",
            "#!/bin/sh\n"
            "[ $# -eq 0 ] && exit 0\n"
            "[ \"${DEVICE_URI#stall:}\" = media-empty ] && echo 'STATE: +media-empty-error' >&2\n"
            "if [ \"${DEVICE_URI#stall:}\" = pages ]; then\n"
            "  echo 'PAGE: 1 1' >&2; sleep 0.25; echo 'PAGE: 2 1' >&2\n"
            "fi\n"
            "exec sleep 30\n",
            fs::perms(0700));
        write_file(root_ / "bin/backend/fail",
                   "#!/bin/sh\n"
                   "[ $# -eq 0 ] && exit 0\n"
                   "echo \"ERROR: paper jam\" >&2\n"
                   "exit 1\n",
                   fs::perms(0700));

        std::string r = root_.string();
        socket_ = r + "/cups.sock";
        port_ = free_port();
        write_file(root_ / "etc/cups-files.conf",
                   "ServerRoot " + r + "/etc\nServerBin " + r + "/bin\nRequestRoot " + r +
                       "/spool\nTempDir " + r + "/spool/tmp\nCacheDir " + r + "/cache\nStateDir " +
                       r + "/state\nErrorLog " + r + "/log/error_log\nAccessLog " + r +
                       "/log/access_log\nPageLog " + r + "/log/page_log\nPrintcap " + r +
                       "/printcap\nServerKeychain " + r + "/ssl\nSystemGroup root\n",
                   fs::perms(0644));
        write_file(root_ / "etc/cupsd.conf",
                   "LogLevel info\nListen 127.0.0.1:" + std::to_string(port_) + "\nListen " +
                       socket_ +
                       "\nBrowsing No\nWebInterface No\nDefaultPaperSize Letter\n"
                       "<Location />\n  Order allow,deny\n  Allow localhost\n</Location>\n"
                       "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n"
                       "</Policy>\n",
                   fs::perms(0644));
        write_queues(queues, default_queue);

        pid_ = ::fork();
        if (pid_ < 0) return "cannot fork";
        if (pid_ == 0) {
            // The scheduler goes with the test process, however that ends.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            int log = ::open((root_ / "log/cupsd.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (log >= 0) {
                ::dup2(log, STDOUT_FILENO);
                ::dup2(log, STDERR_FILENO);
            }
            std::string conf = r + "/etc/cupsd.conf", files = r + "/etc/cups-files.conf";
            ::execl("/usr/sbin/cupsd", "cupsd", "-f", "-c", conf.c_str(), "-s", files.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(15);
        while (!socket_answers(socket_)) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return "cupsd ended at once: " + file_text(root_ / "log/cupsd.out") +
                       file_text(root_ / "log/error_log");
            }
            if (Clock::now() >= deadline) return "cupsd did not answer within 15 s";
            std::this_thread::sleep_for(milliseconds(20));
        }
        return "";
    }

    // Stops the scheduler by its process id and removes its directory.
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            wait_for(pid_, milliseconds(10000));
            pid_ = -1;
        }
        directory_.reset();
        root_.clear();
    }
    ~Scheduler() { stop(); }

    const std::string& socket() const { return socket_; }
    pid_t pid() const { return pid_; } // to stop and continue it
    fs::path capture(const std::string& queue) const { return root_ / "out" / queue; }
    std::string log() const { return file_text(root_ / "log/error_log"); }

    // A raw queue (no driver: documents reach the device as they came), or
    // one with the printer driver `ppd`, added as a user adds it.
    void add_queue(const std::string& queue, const std::string& device,
                   const std::vector<std::string>& options = {}, const std::string& ppd = "") {
        std::vector<std::string> argv = {"lpadmin", "-p", queue, "-E", "-v", device};
        if (!ppd.empty()) {
            argv.push_back("-P");
            argv.push_back(ppd);
        }
        for (const std::string& option : options) {
            argv.push_back("-o");
            argv.push_back(option);
        }
        run_command(argv);
    }
    void add_capture_queue(const std::string& queue, const std::vector<std::string>& options = {},
                           const std::string& ppd = "") {
        add_queue(queue, "capture:" + capture(queue).string(), options, ppd);
    }

private:
    // printers.conf, and each driver in ppd/.
    void write_queues(const std::vector<Queue>& queues, const std::string& default_queue) {
        if (queues.empty()) return;
        std::string conf;
        for (const Queue& queue : queues) {
            const char* kind = queue.name == default_queue ? "DefaultPrinter" : "Printer";
            std::string device = queue.device == "capture:"
                                     ? "capture:" + capture(queue.name).string()
                                     : queue.device;
            conf += "<" + std::string(kind) + " " + queue.name + ">\nInfo " + queue.name +
                    "\nDeviceURI " + device + "\n";
            conf += queue.stopped ? "State Stopped\nStateMessage Paused\nReason paused\n"
                                  : "State Idle\n";
            conf += std::string("Accepting ") + (queue.accepting ? "Yes" : "No") +
                    "\nJobSheets none none\nOpPolicy default\nErrorPolicy " + queue.error_policy +
                    "\n";
            for (const std::string& option : queue.options)
                conf += "Option " + option + "\n";
            conf += "</" + std::string(kind) + ">\n";
            if (!queue.ppd.empty()) {
                fs::create_directories(root_ / "etc/ppd");
                write_file(root_ / "etc/ppd" / (queue.name + ".ppd"), queue.ppd, fs::perms(0644));
            }
        }
        write_file(root_ / "etc/printers.conf", conf, fs::perms(0600));
    }

    std::optional<test::ScratchDir> directory_;
    fs::path root_;
    std::string socket_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// The driver of a generic PDF printer (cups-filters), whose media have
// margins: A5 is printable from 18 36 to 402 559 pt.
const std::string generic_pdf_driver = "/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd";

// The generic PDF driver with `size` (A4, A5) for its default medium in
// place of Letter, as lpadmin -o PageSize=A5 leaves it.
std::string generic_pdf_driver_on(const std::string& size) {
    std::string ppd = file_text(generic_pdf_driver);
    for (const char* key : {"PageSize", "PageRegion", "ImageableArea", "PaperDimension"})
        ppd = std::regex_replace(ppd, std::regex(std::string("\\*Default") + key + ": Letter"),
                                 std::string("*Default") + key + ": " + size);
    return ppd;
}

// One scheduler for the tests of this suite, with its queues:
// Lineprinter (the default destination), Office (A4 paper), Laser (A5 on
// a generic PDF driver, where cups-filters has it), Disabled,
// Rejecting, Nopaper, Stuck, Slow, Broken, Jammed.
class CupsRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        skip_reason_ = new std::string(Scheduler::unavailable());
        if (!skip_reason_->empty()) return;
        saved_server_ = remember("CUPS_SERVER");
        saved_home_ = remember("HOME");
        saved_lsan_ = remember("LSAN_OPTIONS");
        scheduler_ = new Scheduler;
        using Queue = Scheduler::Queue;
        // name, device, options, driver, error policy, stopped, accepting
        std::vector<Queue> queues = {
            {"Lineprinter", "capture:", {}, "", "retry-job", false, true},
            {"Office", "capture:", {"media iso_a4_210x297mm"}, "", "retry-job", false, true},
            {"Disabled", "capture:", {}, "", "retry-job", true, true},
            {"Rejecting", "capture:", {}, "", "retry-job", false, false},
            {"Nopaper", "stall:media-empty", {}, "", "retry-job", false, true},
            {"Stuck", "stall:quiet", {}, "", "retry-job", false, true},
            {"Slow", "stall:pages", {}, "", "retry-job", false, true},
            {"Broken", "fail:", {}, "", "abort-job", false, true},
            {"Jammed", "fail:", {}, "", "stop-printer", false, true},
        };
        if (fs::exists(generic_pdf_driver))
            queues.push_back(
                {"Laser", "capture:", {}, generic_pdf_driver_on("A5"), "retry-job", false, true});
        std::string problem = scheduler_->start(queues, "Lineprinter");
        if (!problem.empty()) {
            *skip_reason_ = "";
            start_failure_ = new std::string(problem);
            return;
        }
        // Only this scheduler, and no user defaults of the machine.
        ::setenv("CUPS_SERVER", scheduler_->socket().c_str(), 1);
        ::setenv("HOME", scheduler_->capture("").c_str(), 1);
        ::unsetenv("LPDEST");
        ::unsetenv("PRINTER");
        // Drawing a PDF loads fontconfig's cache, which the library keeps
        // for the life of the process: not a leak of the program's, and the
        // leak check of a sanitizer build is told so.
        fs::path suppressions = scheduler_->capture("lsan.supp");
        write_file(suppressions, "leak:libfontconfig.so\n", fs::perms(0644));
        std::string lsan = saved_lsan_ ? *saved_lsan_ + ":" : "";
        ::setenv("LSAN_OPTIONS", (lsan + "suppressions=" + suppressions.string()).c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete scheduler_; // stops it
        scheduler_ = nullptr;
        restore("CUPS_SERVER", saved_server_);
        restore("HOME", saved_home_);
        restore("LSAN_OPTIONS", saved_lsan_);
        delete start_failure_;
        start_failure_ = nullptr;
        delete skip_reason_;
        skip_reason_ = nullptr;
    }
    void SetUp() override {
        if (!skip_reason_->empty()) GTEST_SKIP() << *skip_reason_;
        ASSERT_EQ(start_failure_, nullptr) << *start_failure_;
    }
    void TearDown() override {
        if (HasFailure() && scheduler_) std::cerr << "scheduler log:\n" << scheduler_->log();
    }

    static std::optional<std::string> remember(const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }

    // A run of the program from `start` on, its paper going to `target`.
    static test::ProgramResult run(const std::string& target, const std::string& start,
                                   std::vector<std::string> more = {}) {
        test::ProgramRun program;
        program.arguments = {"--disk", letters, "--printer", target};
        program.arguments.insert(program.arguments.end(), more.begin(), more.end());
        program.input = start + "\r";
        program.time_limit = 40;
        return test::run_program(program);
    }

    // The paper that reached a queue's capture device, once the job is done.
    static std::string delivered(const std::string& queue) {
        fs::path path = scheduler_->capture(queue);
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        while (!fs::exists(path) && Clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(20));
        EXPECT_TRUE(fs::exists(path)) << "nothing reached " << queue;
        std::string paper = file_text(path);
        fs::remove(path);
        return paper;
    }

    // The name of the job whose paper last reached a queue's capture device.
    static std::string job_title(const std::string& queue) {
        fs::path path = scheduler_->capture(queue).string() + ".title";
        std::string title = file_text(path);
        fs::remove(path);
        return title;
    }

    static std::string jobs_of(const std::string& queue) {
        std::string out;
        run_command({"lpstat", "-o", queue}, &out);
        return out;
    }

    fs::path scratch(const std::string& name) const {
        return fs::temp_directory_path() / ("qp_cups_" + std::to_string(::getpid()) + "_" + name);
    }

    static Scheduler* scheduler_;
    static std::string* skip_reason_;
    static std::string* start_failure_;
    static std::optional<std::string> saved_server_, saved_home_, saved_lsan_;
};

Scheduler* CupsRun::scheduler_ = nullptr;
std::string* CupsRun::skip_reason_ = nullptr;
std::string* CupsRun::start_failure_ = nullptr;
std::optional<std::string> CupsRun::saved_server_, CupsRun::saved_home_, CupsRun::saved_lsan_;

// The whole catalogue, in blocks streamed while the run prints, and the
// default destination.
TEST_F(CupsRun, RawJobCarriesThePaperOfTheFileTarget) {
    fs::path file = scratch("paper.prn");
    fs::remove(file);
    test::ProgramResult to_file = run(file.string(), "1");
    ASSERT_EQ(to_file.status, 0) << to_file.err;
    std::string paper = file_text(file);
    fs::remove(file);
    ASSERT_GT(paper.size(), 50000u); // many blocks of the stream

    for (const char* target : {"cups-raw:Lineprinter", "cups-raw"}) {
        test::ProgramResult result = run(target, "1");
        EXPECT_EQ(result.status, 0) << target << ": " << result.out << result.err;
        std::string got = delivered("Lineprinter");
        EXPECT_EQ(got.size(), paper.size()) << target;
        EXPECT_TRUE(got == paper) << target;
    }
}

std::string pdf_tool(const std::string& tool, const fs::path& pdf) {
    std::string out;
    run_command({tool, pdf.string(), tool == "pdftotext" ? "-" : "-box"}, &out);
    return out;
}

std::string pages_line(const std::string& info, const std::string& key) {
    size_t at = info.find(key);
    return at == std::string::npos ? "" : info.substr(at, info.find('\n', at) - at);
}

TEST_F(CupsRun, PdfJobCarriesThePagesOfThePdfTarget) {
    if (!have_program("pdftotext") || !have_program("pdfinfo"))
        GTEST_SKIP() << "pdftotext and pdfinfo (poppler-utils) are not installed";
    struct Case {
        const char* target;
        const char* queue;
        const char* pdf_prefix; // the PDF target with the same paper
    };
    const Case cases[] = {
        {"cups:Lineprinter", "Lineprinter", "pdf:"},
        {"cups", "Lineprinter", "pdf:"},
        {"cups:Office", "Office", "pdf-a4:"}, // drawn on the queue's A4 paper
    };
    for (const Case& c : cases) {
        fs::path expected = scratch("expected.pdf"), got = scratch("got.pdf");
        test::ProgramResult to_pdf = run(c.pdf_prefix + expected.string(), "98");
        ASSERT_EQ(to_pdf.status, 0) << to_pdf.err;
        test::ProgramResult result = run(c.target, "98");
        EXPECT_EQ(result.status, 0) << c.target << ": " << result.out << result.err;
        std::string document = delivered(c.queue);
        EXPECT_TRUE(document.starts_with("%PDF-")) << c.target;
        write_file(got, document, fs::perms(0600));

        std::string want_info = pdf_tool("pdfinfo", expected), got_info = pdf_tool("pdfinfo", got);
        EXPECT_NE(pages_line(want_info, "Pages:"), "");
        EXPECT_EQ(pages_line(got_info, "Pages:"), pages_line(want_info, "Pages:")) << c.target;
        EXPECT_EQ(pages_line(got_info, "Page size:"), pages_line(want_info, "Page size:"))
            << c.target;
        std::string want_text = pdf_tool("pdftotext", expected);
        EXPECT_NE(want_text.find("File Name:"), std::string::npos);
        EXPECT_EQ(pdf_tool("pdftotext", got), want_text) << c.target;
        fs::remove(expected);
        fs::remove(got);
    }
}

// A queue that will not print stops the run at the first character, as an
// unready printer does: nothing is queued, and standard error says why.
TEST_F(CupsRun, StoppedOrRejectingQueueIsADeviceFault) {
    struct Case {
        const char* target;
        const char* why;
    };
    const Case cases[] = {
        {"cups:Disabled", "quillprint: the CUPS destination Disabled is stopped (paused"},
        {"cups-raw:Disabled", "quillprint: the CUPS destination Disabled is stopped (paused"},
        {"cups:Rejecting", "quillprint: the CUPS destination Rejecting is not accepting jobs"},
        {"cups-raw:Rejecting", "quillprint: the CUPS destination Rejecting is not accepting jobs"},
    };
    for (const Case& c : cases) {
        test::ProgramResult result = run(c.target, "1");
        EXPECT_EQ(result.status, 3) << c.target;
        EXPECT_NE(result.err.find("Device Fault"), std::string::npos)
            << c.target << ": " << result.err;
        EXPECT_NE(result.err.find(c.why), std::string::npos) << c.target << ": " << result.err;
        EXPECT_EQ(result.err.find("sent to"), std::string::npos) << result.err;
        std::string queue = std::string(c.target).substr(std::string(c.target).find(':') + 1);
        EXPECT_EQ(jobs_of(queue), "") << c.target;
    }
}

// Standard error names the job at the end: its name and what it holds.
TEST_F(CupsRun, JobLineNamesTheJob) {
    if (!have_program("pdfinfo")) GTEST_SKIP() << "pdfinfo (poppler-utils) is not installed";
    test::ProgramResult pdf = run("cups:Office", "98");
    EXPECT_EQ(pdf.status, 0) << pdf.err;
    fs::path got = scratch("job.pdf");
    write_file(got, delivered("Office"), fs::perms(0600));
    std::string info = pdf_tool("pdfinfo", got);
    std::string pages = pages_line(info, "Pages:");
    fs::remove(got);
    // The job, and its document, are named after the letters printed.
    EXPECT_EQ(job_title("Office"), "Quillfold letters 98-106");
    EXPECT_NE(info.find("Quillfold letters 98-106"), std::string::npos) << info;
    ASSERT_FALSE(pages.empty());
    std::string count = pages.substr(pages.find_last_of(' ') + 1);
    std::regex pdf_line("quillprint: sent to Office as job Office-[0-9]+ \\(" + count +
                        " pages\\)\n");
    EXPECT_TRUE(std::regex_search(pdf.err, pdf_line)) << pdf.err;

    test::ProgramResult raw = run("cups-raw:Lineprinter", "105");
    EXPECT_EQ(raw.status, 0) << raw.err;
    std::string bytes = std::to_string(delivered("Lineprinter").size());
    std::regex raw_line("quillprint: sent to Lineprinter as job Lineprinter-[0-9]+ \\(" + bytes +
                        " bytes\\)\n");
    EXPECT_TRUE(std::regex_search(raw.err, raw_line)) << raw.err;
    EXPECT_EQ(job_title("Lineprinter"), "Quillfold letters"); // sent before any letter is known
}

// An instance's options (lpoptions) and the command's -o and -n go with the
// job, as lp sends them; the medium among them chooses the pages' sheet and
// form. A bad option is CUPS's own refusal.
TEST_F(CupsRun, InstancesAndJobOptionsGoWithTheJob) {
    if (!have_program("pdfinfo")) GTEST_SKIP() << "pdfinfo (poppler-utils) is not installed";
    fs::path lpoptions = scheduler_->capture(".cups/lpoptions");
    fs::create_directories(lpoptions.parent_path());
    write_file(lpoptions, "Dest Office/letter media=na_letter_8.5x11in sides=two-sided-long-edge\n",
               fs::perms(0644));
    struct Case {
        std::string target;
        std::vector<std::string> options;
        std::string queue;
        std::string page_size; // pdfinfo's, empty for raw bytes
        std::string copies;
        std::vector<std::string> job_options; // among the backend's
    };
    const Case cases[] = {
        {"cups:Office/letter", {}, "Office", "612 x 792", "1", {"sides=two-sided-long-edge"}},
        {"cups:Office", {}, "Office", "595.28 x 841.89", "1", {}},
        {"cups:Lineprinter",
         {"-o", "media=A4", "-o", "sides=two-sided-short-edge", "-n", "2"},
         "Lineprinter",
         "595.28 x 841.89",
         "2",
         {"sides=two-sided-short-edge"}},
        {"cups-raw:Lineprinter",
         {"--job-copies=3", "--job-option=sides=two-sided-long-edge"},
         "Lineprinter",
         "",
         "3",
         {"sides=two-sided-long-edge"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        test::ProgramResult result = run(c.target, "105", c.options);
        ASSERT_EQ(result.status, 0) << result.err;
        std::string paper = delivered(c.queue);
        fs::path options_file = scheduler_->capture(c.queue).string() + ".options";
        std::string job = file_text(options_file);
        fs::remove(options_file);
        EXPECT_EQ(job.substr(0, job.find('\n')), c.copies) << job;
        for (const std::string& option : c.job_options)
            EXPECT_NE(job.find(option), std::string::npos) << job;
        if (c.page_size.empty()) continue;
        fs::path got = scratch("options.pdf");
        write_file(got, paper, fs::perms(0600));
        EXPECT_NE(pdf_tool("pdfinfo", got).find(c.page_size), std::string::npos)
            << pdf_tool("pdfinfo", got);
        fs::remove(got);
    }
    fs::remove(lpoptions);

    test::ProgramResult unknown = run("cups:Office/nosuch", "105");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("there is no CUPS destination Office/nosuch"), std::string::npos)
        << unknown.err;
    test::ProgramResult refused = run("cups:Lineprinter", "105", {"-o", "job-sheets=nonesuch"});
    EXPECT_EQ(refused.status, 3);
    EXPECT_NE(refused.err.find("quillprint: cannot start a CUPS job on Lineprinter: "),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(jobs_of("Lineprinter"), "");
    test::ProgramResult not_cups = run("pdf:" + scratch("x.pdf").string(), "105", {"-n", "2"});
    EXPECT_EQ(not_cups.status, 2);
    EXPECT_NE(
        not_cups.err.find("--job-option and --job-copies are for the cups and cups-raw targets"),
        std::string::npos)
        << not_cups.err;
}

// A start number past the catalogue prints only the top margin's empty
// lines: a page printer is sent no job for them.
// The scheduler's list of every job, done ones too, shows none more.
TEST_F(CupsRun, PagesWithNothingPrintedSendNoJob) {
    std::string every_job_before;
    run_command({"lpstat", "-W", "all", "-o", "Lineprinter"}, &every_job_before);
    test::ProgramResult result = run("cups:Lineprinter", "107");
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_EQ(result.err.find("sent to"), std::string::npos) << result.err;
    EXPECT_EQ(jobs_of("Lineprinter"), "");
    std::string every_job;
    run_command({"lpstat", "-W", "all", "-o", "Lineprinter"}, &every_job);
    EXPECT_EQ(every_job, every_job_before);
    EXPECT_FALSE(fs::exists(scheduler_->capture("Lineprinter")));
}

// The pages of a PDF job lie inside the printable area of the queue's
// medium, as CUPS gives it: A5 with its driver's margins; a raw queue, whose
// medium CUPS knows only by name, with the PDF file's margins on it.
TEST_F(CupsRun, PdfJobPagesLieInsideThePrintableArea) {
    if (!have_program("pdftotext")) GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
    struct Case {
        const char* queue;
        double width, height, left, top, right, bottom;
    };
    std::vector<Case> cases = {{"Office", 595.28, 841.89, 18, 36, 595.28 - 18, 841.89 - 36}};
    if (fs::exists(generic_pdf_driver)) cases.push_back({"Laser", 420, 595, 18, 36, 402, 559});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.queue);
        test::ProgramResult result = run("cups:" + std::string(c.queue), "98");
        ASSERT_EQ(result.status, 0) << result.err;
        fs::path got = scratch("area.pdf");
        write_file(got, delivered(c.queue), fs::perms(0600));
        std::string boxes;
        run_command({"pdftotext", "-bbox", got.string(), "-"}, &boxes);
        fs::remove(got);
        std::smatch page;
        ASSERT_TRUE(std::regex_search(
            boxes, page, std::regex("<page width=\"([0-9.]+)\" height=\"([0-9.]+)\"")));
        EXPECT_NEAR(std::stod(page[1]), c.width, 1);
        EXPECT_NEAR(std::stod(page[2]), c.height, 1);
        std::regex word("<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" "
                        "yMax=\"([0-9.]+)\"");
        int words = 0;
        double right = 0;
        for (std::sregex_iterator it(boxes.begin(), boxes.end(), word), end; it != end;
             ++it, ++words) {
            EXPECT_GE(std::stod((*it)[1]), c.left) << it->str();
            EXPECT_GE(std::stod((*it)[2]), c.top) << it->str();
            EXPECT_LE(std::stod((*it)[3]), c.right) << it->str();
            EXPECT_LE(std::stod((*it)[4]), c.bottom) << it->str();
            right = std::max(right, std::stod((*it)[3]));
        }
        EXPECT_GT(words, 100);
        EXPECT_GT(right, c.left + (c.right - c.left) * 0.6); // the form fills the width
    }
}

// The paper runs out while the job prints: the end of the run reports it.
// The printer still says so at the next run, which stops at its first
// character without queueing anything.
TEST_F(CupsRun, EmptyPaperTrayIsOutOfPaper) {
    test::ProgramResult first = run("cups-raw:Nopaper", "105");
    EXPECT_EQ(first.status, 3);
    EXPECT_NE(first.err.find("Out of Paper"), std::string::npos) << first.err;
    std::string queued = jobs_of("Nopaper");

    test::ProgramResult second = run("cups:Nopaper", "105");
    EXPECT_EQ(second.status, 3);
    EXPECT_NE(second.err.find("Out of Paper"), std::string::npos) << second.err;
    EXPECT_EQ(jobs_of("Nopaper"), queued);
}

// A job that the printer does not move on within the time-out.
TEST_F(CupsRun, JobWithoutProgressIsATimeOut) {
    Clock::time_point started = Clock::now();
    const std::string timeout = test::seconds_text(test::test_seconds(0.5));
    test::ProgramResult result = run("cups-raw:Stuck", "105", {"--printer-timeout", timeout});
    EXPECT_EQ(result.status, 3);
    EXPECT_NE(result.err.find("Device Timeout"), std::string::npos) << result.err;
    // Its line says which job, and for how long.
    EXPECT_TRUE(std::regex_search(result.err, std::regex("\nquillprint: the CUPS job Stuck-[0-9]+ "
                                                         "made no progress for the printer "
                                                         "time-out \\(" +
                                                         timeout + " s\\)")))
        << result.err;
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(15));
}

// A printer that fails the job: the scheduler gives up on the job (Broken)
// or stops the printer (Jammed). Either is a fault, with the scheduler's
// account of it.
TEST_F(CupsRun, FailedJobIsAFaultWithItsReason) {
    struct Case {
        const char* target;
        const char* account;
    };
    const Case cases[] = {
        {"cups:Broken", "the CUPS job Broken-"},
        {"cups-raw:Jammed", "the CUPS destination Jammed is not printing the job Jammed-"},
    };
    for (const Case& c : cases) {
        test::ProgramResult result = run(c.target, "105");
        EXPECT_EQ(result.status, 3) << c.target << ": " << result.err;
        EXPECT_NE(result.err.find("Device Fault"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(c.account), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("paper jam"), std::string::npos) << result.err;
    }
    EXPECT_NE(run("cups:Broken", "105").err.find("was aborted"), std::string::npos);
}

// The terminal's output of a run on a pseudo-terminal of its own, the start
// number typed once the cursor shows at the prompt; its exit status through
// `status`.
std::string terminal_output(const std::vector<std::string>& arguments, const std::string& keys,
                            int& status) {
    int master = -1;
    winsize size{25, 80, 0, 0};
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) return "";
    if (pid == 0) {
        std::vector<char*> argv{const_cast<char*>(QP_PROGRAM)};
        for (const std::string& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::setenv("TERM", "xterm", 1);
        ::execv(QP_PROGRAM, argv.data());
        ::_exit(127);
    }
    std::string out;
    bool typed = false;
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
        pollfd ready{master, POLLIN, 0};
        if (::poll(&ready, 1, 50) > 0) {
            char buffer[4096];
            ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) break; // the program has gone
            out.append(buffer, size_t(n));
        }
        if (!typed && out.find("\x1B[?25h") != std::string::npos) { // the cursor at the prompt
            typed = ::write(master, keys.data(), keys.size()) == ssize_t(keys.size());
        }
        if (Clock::now() >= deadline) break;
    }
    status = wait_for(pid, milliseconds(5000));
    ::close(master);
    return out;
}

// While the letters print the terminal's title tells which, and while the
// end of the run follows the job, the job and the page the printer is at;
// the user's title is put back at the end, however the job went.
// Each queue is a test of its own: those that wait out the time-out wait
// side by side.
struct FollowedJob {
    const char* target;
    const char* start;
    int status;
    const char* last; // the last title while the job is followed
};

void PrintTo(const FollowedJob& c, std::ostream* out) {
    *out << c.target;
}

const FollowedJob followed_jobs[] = {
    // No progress: the first page, then the time-out.
    {"cups:Stuck", "105", 3, "quillprint: waiting for Stuck-N, page 1"},
    // Two pages printed of the job's three, a quarter of a second apart,
    // well within the time-out; then no more progress.
    {"cups:Slow", "100", 3, "quillprint: waiting for Slow-N, page 3"},
    // Printed at once: the title goes back all the same.
    {"cups:Lineprinter", "105", 0, ""},
};

class CupsRunFollowed : public CupsRun, public ::testing::WithParamInterface<FollowedJob> {};

TEST_P(CupsRunFollowed, TitleTellsOfTheLettersAndTheJobWhileItIsFollowed) {
    using test::title_operations;
    using test::title_shown;
    const FollowedJob& c = GetParam();
    SCOPED_TRACE(c.target);
    int status = -1;
    std::string out =
        terminal_output({"--disk", letters, "--printer", c.target, "--printer-timeout",
                         test::seconds_text(test::test_seconds(1))},
                        std::string(c.start) + "\r", status);
    EXPECT_EQ(status, c.status);
    std::vector<std::string> titles = title_operations(out);
    EXPECT_TRUE(test::user_title_back(titles)) << ::testing::PrintToString(titles);
    EXPECT_TRUE(title_shown(titles, "quillprint: letter " + std::string(c.start) + " of 106, "));
    EXPECT_TRUE(title_shown(titles, "quillprint: letter 106 of 106, bo"));
    // The job's name first, then the page it is at, never going back.
    std::vector<std::string> waiting;
    for (const std::string& title : titles)
        if (title.starts_with("quillprint: waiting for "))
            waiting.push_back(std::regex_replace(title, std::regex("-[0-9]+"), "-N"));
    ASSERT_FALSE(waiting.empty()) << ::testing::PrintToString(titles);
    EXPECT_EQ(waiting[0].find(", page"), std::string::npos) << waiting[0];
    EXPECT_TRUE(std::is_sorted(waiting.begin(), waiting.end()))
        << ::testing::PrintToString(waiting);
    if (*c.last) {
        EXPECT_EQ(waiting.back(), c.last);
    }
    EXPECT_EQ(titles.back(), "restore");
}

INSTANTIATE_TEST_SUITE_P(CupsRun, CupsRunFollowed, ::testing::ValuesIn(followed_jobs),
                         [](const auto& info) { return std::string(info.param.target + 5); });

// Ctrl-Z and fg while the end of the run follows the job, under a shell with
// job control: the stop gives the user's title back, the resume puts the
// job's up again and the screen drawn anew at once (within three quarters of
// a second, where the time-out is more than one away), and the end restores
// the title once more: never one title too many taken off the terminal's
// stack.
TEST_F(CupsRun, CtrlZWhileTheJobIsFollowedKeepsTheTitlesPaired) {
    using test::title_operations;
    int master = -1, slave = -1;
    winsize size{25, 80, 0, 0};
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
    struct Pty {
        int master, slave;
        ~Pty() {
            ::close(master);
            ::close(slave);
        }
    } pty{master, slave};
    std::optional<std::string> term = remember("TERM");
    ::setenv("TERM", "xterm", 1);
    test::ShellJob job(master, slave,
                       {QP_PROGRAM, "--disk", letters, "--printer", "cups:Stuck",
                        "--printer-timeout", test::seconds_text(test::test_seconds(1.5))});
    restore("TERM", term);
    ASSERT_TRUE(job.started());
    const std::string& drawn = job.drawn();
    ASSERT_TRUE(job.wait_until([&] { return drawn.find("\x1B[?25h") != std::string::npos; }));
    ASSERT_EQ(::write(master, "105\r", 4), 4);
    ASSERT_TRUE(job.wait_until([&] {
        size_t waiting = drawn.find("waiting for Stuck-");
        return waiting != std::string::npos && drawn.find(", page 1", waiting) != std::string::npos;
    })) << drawn;
    ASSERT_TRUE(job.wait_still());
    ASSERT_EQ(::write(master, "\x1a", 1), 1); // Ctrl-Z
    ASSERT_EQ(job.next_report(), 'S');
    job.drain();
    std::vector<std::string> stopped = title_operations(drawn);
    EXPECT_TRUE(test::user_title_back(stopped)) << ::testing::PrintToString(stopped);
    size_t stopped_at = drawn.size();
    ASSERT_TRUE(job.fg());
    EXPECT_TRUE(
        job.wait_until([&] { return drawn.find("Quillfold", stopped_at) != std::string::npos; },
                       test::test_seconds(0.75)))
        << "the screen is not drawn again while the job is followed";
    EXPECT_EQ(job.next_report(), '3') << "the time-out's report";
    job.drain();
    std::vector<std::string> titles = title_operations(drawn);
    EXPECT_TRUE(test::user_title_back(titles)) << ::testing::PrintToString(titles);
    std::vector<std::string> after = title_operations(drawn.substr(stopped_at));
    ASSERT_GE(after.size(), 3u) << ::testing::PrintToString(after);
    EXPECT_EQ(after[0], "save");
    EXPECT_EQ(after[1], stopped[stopped.size() - 2]) << "the job's title again";
    EXPECT_EQ(after.back(), "restore");
}

TEST_F(CupsRun, UnknownQueueIsAUsageError) {
    for (const char* target : {"cups:Nowhere", "cups-raw:Nowhere"}) {
        test::ProgramResult result = run(target, "1");
        EXPECT_EQ(result.status, 2) << target;
        EXPECT_EQ(result.err.find("This program prints"), std::string::npos)
            << target; // nothing ran
        EXPECT_NE(result.err.find("there is no CUPS destination Nowhere"), std::string::npos)
            << result.err;
    }
}

// Without a scheduler to ask (or without CUPS in the build), a CUPS target is
// a usage error before anything runs, within the time-out, with the
// scheduler named and why: none at its socket, none at its port, or one that
// takes the connection and never answers.
TEST(CupsProgram, UnreachableSchedulerIsAUsageError) {
    std::optional<std::string> saved;
    if (const char* value = std::getenv("CUPS_SERVER")) saved = value;
    // A port nobody listens on, and one whose listener never answers.
    auto bound = [](bool listening) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        if (listening) ::listen(fd, 8);
        return std::pair{fd, int(ntohs(address.sin_port))};
    };
    auto [closed_fd, closed_port] = bound(false);
    ::close(closed_fd); // nothing there now
    auto [silent_fd, silent_port] = bound(true);
    const std::string timeout = test::seconds_text(test::test_seconds(0.5));
    struct Case {
        std::string server, why;
    } cases[] = {
        {"/nonexistent/quillprint/cups.sock",
         "the CUPS scheduler at /nonexistent/quillprint/cups.sock cannot be reached: No such file "
         "or directory"},
        {"127.0.0.1:" + std::to_string(closed_port),
         "the CUPS scheduler at 127.0.0.1:" + std::to_string(closed_port) +
             " cannot be reached: Connection refused"},
        {"127.0.0.1:" + std::to_string(silent_port),
         "the CUPS scheduler at 127.0.0.1:" + std::to_string(silent_port) +
             " did not answer within the printer time-out (" + timeout + " s)"},
    };
    for (const Case& c : cases) {
        ::setenv("CUPS_SERVER", c.server.c_str(), 1);
        for (const char* target : {"cups", "cups-raw:Lineprinter"}) {
            SCOPED_TRACE(c.server + " " + target);
            test::ProgramRun program;
            program.arguments = {"--disk", letters, "--printer", target, "--printer-timeout",
                                 timeout};
            program.input = "1\r";
            Clock::time_point started = Clock::now();
            test::ProgramResult result = test::run_program(program);
            // A time-out below the second the CUPS library waits of its own
            // for a first answer is met all the same.
            EXPECT_LT(std::chrono::duration<double>(Clock::now() - started).count(),
                      test::test_seconds(0.5) + test::test_seconds(0.4))
                << "beyond the time-out";
            EXPECT_EQ(result.status, 2);
            EXPECT_EQ(result.err.find("This program prints"), std::string::npos);
            EXPECT_NE(result.err.find(cups_supported() ? c.why : "no CUPS support"),
                      std::string::npos)
                << result.err;
        }
    }
    ::close(silent_fd);
    if (saved)
        ::setenv("CUPS_SERVER", saved->c_str(), 1);
    else
        ::unsetenv("CUPS_SERVER");
}

// A queue given no option at all, on a scheduler with no other queue: its
// pages are on the medium its driver has for a default (an A4 PPD with 1-inch
// margins) and within those margins, not on US Letter.
TEST(CupsOwnMedium, QueueWithoutOptionsPrintsOnItsDriversDefaultMedium) {
    if (std::string why = Scheduler::unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (!fs::exists(generic_pdf_driver)) GTEST_SKIP() << generic_pdf_driver << " is missing";
    if (!have_program("pdftotext")) GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
    Scheduler scheduler;
    std::string problem = scheduler.start();
    ASSERT_EQ(problem, "");
    // The generic driver with A4 for its default and 1-inch margins on it.
    std::string ppd = generic_pdf_driver_on("A4");
    ppd = std::regex_replace(ppd, std::regex("\\*ImageableArea A4/A4: \"[^\"]*\""),
                             "*ImageableArea A4/A4: \"72 72 523 770\"");
    fs::path ppd_file = scheduler.capture("a4.ppd");
    write_file(ppd_file, ppd, fs::perms(0644));
    std::optional<std::string> saved_server, saved_home;
    if (const char* v = std::getenv("CUPS_SERVER")) saved_server = v;
    if (const char* v = std::getenv("HOME")) saved_home = v;
    ::setenv("CUPS_SERVER", scheduler.socket().c_str(), 1);
    ::setenv("HOME", scheduler.capture("").c_str(), 1); // no lpoptions of the user's
    scheduler.add_capture_queue("Solo", {}, ppd_file.string());

    test::ProgramRun program;
    program.arguments = {"--disk", letters, "--printer", "cups:Solo"};
    program.input = "98\r";
    program.time_limit = 40;
    test::ProgramResult result = test::run_program(program);
    EXPECT_EQ(result.status, 0) << result.err;
    fs::path path = scheduler.capture("Solo");
    for (int i = 0; i < 500 && !fs::exists(path); ++i)
        std::this_thread::sleep_for(milliseconds(20));
    fs::path got = scheduler.capture("solo.pdf");
    write_file(got, file_text(path), fs::perms(0600));
    std::string boxes;
    run_command({"pdftotext", "-bbox", got.string(), "-"}, &boxes);
    std::smatch page;
    ASSERT_TRUE(std::regex_search(boxes, page,
                                  std::regex("<page width=\"([0-9.]+)\" height=\"([0-9.]+)\"")));
    EXPECT_NEAR(std::stod(page[1]), 595.28, 1);
    EXPECT_NEAR(std::stod(page[2]), 841.89, 1);
    std::regex word("<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" "
                    "yMax=\"([0-9.]+)\"");
    double top = 1e9, bottom = 0;
    int words = 0;
    for (std::sregex_iterator it(boxes.begin(), boxes.end(), word), end; it != end; ++it, ++words) {
        EXPECT_GE(std::stod((*it)[1]), 72) << it->str();
        EXPECT_LE(std::stod((*it)[3]), 523) << it->str();
        top = std::min(top, std::stod((*it)[2]));
        bottom = std::max(bottom, std::stod((*it)[4]));
    }
    EXPECT_GT(words, 100);
    EXPECT_GE(top, 72);
    EXPECT_LE(bottom, 770);
    EXPECT_GT(bottom, 700); // the 70-line A4 form fills the area's height
    if (saved_server)
        ::setenv("CUPS_SERVER", saved_server->c_str(), 1);
    else
        ::unsetenv("CUPS_SERVER");
    if (saved_home)
        ::setenv("HOME", saved_home->c_str(), 1);
    else
        ::unsetenv("HOME");
}

// A raw job whose scheduler holds the run up past the time-out is never left
// in the queue half sent ("job-incoming"): a scheduler that answers again at
// the end has it cancelled, or whole with what the printer took, to print
// when the printer is back; one that cannot answer even then has the job
// named, with how to cancel it. The scheduler is stopped while the paper flows, and
// continued as soon as the report shows, or only after the run: each a test
// of its own, so that their time-outs are waited side by side.
class CupsStuckScheduler : public ::testing::TestWithParam<bool> {};

TEST_P(CupsStuckScheduler, AJobIsNeverLeftHalfSent) {
    if (std::string why = Scheduler::unavailable(); !why.empty()) GTEST_SKIP() << why;
    Scheduler scheduler;
    ASSERT_EQ(scheduler.start({{"Held", "stall:hold", {}, "", "retry-job", false, true}}), "");
    struct Restore {
        std::optional<std::string> server, home;
        ~Restore() {
            server ? ::setenv("CUPS_SERVER", server->c_str(), 1) : ::unsetenv("CUPS_SERVER");
            home ? ::setenv("HOME", home->c_str(), 1) : ::unsetenv("HOME");
        }
    } restore;
    if (const char* v = std::getenv("CUPS_SERVER")) restore.server = v;
    if (const char* v = std::getenv("HOME")) restore.home = v;
    ::setenv("CUPS_SERVER", scheduler.socket().c_str(), 1);
    ::setenv("HOME", scheduler.capture("").c_str(), 1);
    // Letters of 400 KB: paper that outlasts the socket's buffers and the
    // time it takes to see the job started.
    test::ScratchDir disk;
    for (std::string_view name : LetterCatalogue::entries)
        write_file(disk.path / std::string(name), std::string(400000, 'x') + "\r\n",
                   fs::perms(0644));
    auto jobs_left = [] {
        std::string out;
        run_command({"lpstat", "-W", "not-completed", "-o", "Held"}, &out);
        return out;
    };
    const bool answers = GetParam();
    int master = -1, slave = -1;
    test::open_terminal(master, slave);
    test::ChildOptions options;
    options.arguments = {
        "--disk",        disk.path.string(),  "--printer",
        "cups-raw:Held", "--printer-timeout", test::seconds_text(test::test_seconds(1))};
    options.input_fd = options.output_fd = options.error_fd = slave;
    options.terminal_master = master;
    test::Child child(options);
    ASSERT_EQ(::write(master, "1\r", 2), 2);
    child.pump(5000, [&] { return jobs_left().find("Held-") != std::string::npos; });
    ASSERT_NE(jobs_left().find("Held-"), std::string::npos) << "no job was started";
    ::kill(scheduler.pid(), SIGSTOP);
    // The report, drawn word by word: "Device", then "Timeout".
    child.pump(20000, [&] { return child.terminal_so_far().find("Timeout") != std::string::npos; });
    if (answers) ::kill(scheduler.pid(), SIGCONT);
    test::Outcome out = child.finish(30);
    if (!answers) ::kill(scheduler.pid(), SIGCONT);
    ::close(master);
    ::close(slave);
    ASSERT_FALSE(out.timed_out);
    EXPECT_EQ(out.status, 3);
    EXPECT_NE(out.terminal.find("Device"), std::string::npos) << out.terminal;
    EXPECT_NE(out.terminal.find("Timeout"), std::string::npos) << out.terminal;
    const bool named = out.terminal.find("could not be cancelled (cancel it with cancel Held-") !=
                       std::string::npos;
    // A scheduler that answers at the end (unless a loaded machine took
    // the second the cancel has) has the job cancelled, or whole with
    // what the printer took, to print when the printer is back: never
    // half sent.
    if (answers && !named) {
        std::string state;
        run_command({"lpstat", "-l", "-o", "Held"}, &state);
        EXPECT_EQ(state.find("job-incoming"), std::string::npos) << state;
        run_command({"cancel", "-a", "Held"});
    } else {
        EXPECT_TRUE(named) << out.terminal;
        run_command({"cancel", "-a", "Held"});
    }
}

INSTANTIATE_TEST_SUITE_P(Cups, CupsStuckScheduler, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "AnswersAtTheEnd" : "AnswersOnlyAfterTheRun");
});

} // namespace
} // namespace qp
