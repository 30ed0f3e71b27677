// quillprint: prints the Quillfold letter disk. The options set up the
// machine the run happens on; the run itself is the run-time's.
#include "job/catalogue.h"
#include "platform/host/command_line.h"
#include "platform/host/cups_printer.h"
#include "platform/host/drives.h"
#include "platform/host/letter_guard.h"
#include "platform/host/pdf_printer.h"
#include "platform/host/printer_target.h"
#include "platform/host/signals.h"
#include "platform/host/terminal.h"
#include "platform/host/terminal_glyphs.h"
#include "platform/host/termination_watch.h"
#include "runtime/runtime.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <unistd.h>

namespace {

// A line for the operator on standard error. When standard error is closed
// or its reader has gone, the line is given up quietly (SIGPIPE is ignored).
void tell(const std::string& text) {
    std::fprintf(stderr, "quillprint: %s\n", text.c_str());
    std::fflush(stderr);
}

// The catalogue, one letter a line: its number and the name of its file.
void list_letters() {
    for (size_t i = 0; i < qp::LetterCatalogue::entry_count; ++i)
        std::printf("%3zu %.*s\n", i + 1, int(qp::LetterCatalogue::entries[i].size()),
                    qp::LetterCatalogue::entries[i].data());
}

int usage_error(const std::string& message) {
    tell(message + " (see quillprint --help)");
    return 2;
}

int run(const qp::MachineSettings& settings) {
    using namespace qp;
    Interrupts interrupts;
    BiosDataArea bios_data;
    std::unique_ptr<PrinterBios> printer;
    std::string glyph_notice;
    ProgressNotice* paper_notice = &ProgressNotice::none(); // a picture marks where letters start
    SpoolerPrinter* spooler = nullptr;                      // a CUPS target: it tells of its job
    HostPrinter* host_printer = nullptr;                    // a host target: it tells of its waits
    try {
        // The target is read once: a PDF, a CUPS destination, or a host
        // target (a file or device path, a command, standard output, none).
        const std::string text = settings.printer.value_or("");
        std::optional<PdfTarget> pdf = parse_pdf_target(text);
        std::optional<CupsTarget> cups = pdf ? std::nullopt : parse_cups_target(text);
        std::optional<PrinterTarget> target;
        if (!pdf && !cups)
            target = settings.printer ? parse_printer_target(text) : default_printer_target();
        if (!cups && (!settings.job_options.empty() || settings.copies))
            return usage_error(
                "--job-option and --job-copies are for the cups and cups-raw targets");
        // The path the paper would be written to, which must not be a letter.
        std::optional<std::string> path;
        if (pdf) path = pdf->path;
        if (target && target->kind == PrinterTarget::Kind::path) path = target->text;
        if (path) {
            std::vector<std::string> directories{settings.disk};
            for (const std::string& drive : settings.drives)
                if (!drive.empty()) directories.push_back(drive);
            std::string problem =
                letter_target_problem(*path, directories, LetterCatalogue::entries);
            if (!problem.empty()) return usage_error(problem);
        }
        // What a picture of the paper says of itself: the letters and their disk.
        std::error_code ignored;
        const PdfDescription description{
            "Quillfold letters",
            "Letter disk " +
                std::filesystem::weakly_canonical(settings.disk, ignored).filename().string(),
            ""}; // the creator: quillprint and its version, as every picture has
        if (pdf) {
            std::unique_ptr<PdfPrinter> pdf_printer =
                make_pdf_printer(pdf->path, pdf->size, description);
            paper_notice = pdf_printer.get();
            printer = std::move(pdf_printer);
        } else if (cups) {
            cups->options = settings.job_options;
            cups->copies = settings.copies;
            std::unique_ptr<SpoolerPrinter> cups_printer =
                make_cups_printer(*cups, settings.printer_timeout, description);
            spooler = cups_printer.get();
            paper_notice = spooler;
            printer = std::move(cups_printer);
        } else {
            auto target_printer = std::make_unique<HostPrinter>(*target, settings.printer_timeout);
            if (!target_printer->has_port()) bios_data.printer_port[0] = 0; // LPT1 is unavailable
            // A stuck printer does not hold a SIGTERM or SIGHUP up for its time-out.
            target_printer->give_up_waiting_when(termination_flag());
            host_printer = target_printer.get();
            printer = std::move(target_printer);
        }
        // Glyphs of the code page that the pages cannot draw: said before the
        // run, or after it where standard error is the terminal the run's
        // screen takes over.
        if (pdf || (cups && !cups->raw)) glyph_notice = pdf_missing_glyphs_notice();
        if (!glyph_notice.empty() && !::isatty(STDERR_FILENO)) {
            tell(glyph_notice);
            glyph_notice.clear();
        }
    } catch (const PrinterError& error) {
        return usage_error(error.what());
    }
    HostDrives drives(interrupts, settings.disk, settings.drives);
    HostConsole console(interrupts, uint8_t(settings.video_mode));
    if (spooler)
        spooler->show_progress_with([&console](const std::string& text) {
            console.show_title(text);
            console.show_screen(); // a resume or a new size while the job is followed
        });
    if (host_printer) host_printer->while_waiting([&console] { console.show_screen(); });

    TerminationWatch watched_printer(*printer); // SIGTERM and SIGHUP while the letters print
    watched_printer.show_screen_with([&console] { console.show_screen(); });
    ProgressNotices progress(console.progress(), *paper_notice);
    Platform platform{console.video(),   console.keyboard(), watched_printer, bios_data, drives,
                      console.speaker(), console.clock(),    interrupts,      progress};
    RunTime runtime(platform);
    uint8_t status = 3;
    int signal = 0;
    std::vector<std::string> told;
    try {
        status = runtime.run();
        if (!runtime.printer_failure().empty()) told.push_back(runtime.printer_failure());
        if (!runtime.disk_failure().empty()) told.push_back(runtime.disk_failure());
    } catch (const TerminationRequest& request) {
        // SIGTERM or SIGHUP: what was printed reaches the paper (without
        // waiting for a stuck printer), the terminal is put back, and the
        // process ends by that signal.
        signal = request.signal;
        try {
            printer->finish();
        } catch (const std::exception& failure) {
            told.emplace_back(failure.what());
        }
    } catch (const std::exception& failure) {
        // Anything else (no memory, no thread to be had): the run is over.
        told.push_back(std::string("the run failed: ") + failure.what());
        status = 3;
    }
    console.finish();
    // Why the printer failed while the letters printed comes before what the
    // end of the run met, and the job a spooler has comes last.
    if (std::string account = printer->failure_account(); !account.empty())
        told.insert(told.begin(), account);
    if (spooler && !spooler->job_line().empty()) told.push_back(spooler->job_line());
    if (!glyph_notice.empty()) told.insert(told.begin(), glyph_notice);
    for (const std::string& text : told)
        tell(text);
    // A SIGTERM or SIGHUP that came while the run could not look (the last
    // steps of the run): the run has ended as it would have, and the process
    // still ends by that signal.
    if (!signal) signal = termination_signal();
    if (signal) end_by_signal(signal);
    return status;
}

} // namespace

int main(int argc, char** argv) {
    using namespace qp;
    // A reader that goes away (standard error's, a printer's) is a write
    // error, not the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        std::vector<std::string_view> arguments(argv + 1, argv + argc);
        CommandLine line = parse_command_line(arguments);
        switch (line.action) {
        case CommandLine::Action::help: std::fputs(usage_text, stdout); return 0;
        case CommandLine::Action::version: std::fputs(version_text, stdout); return 0;
        case CommandLine::Action::list_letters: list_letters(); return 0;
        case CommandLine::Action::usage_error: return usage_error(line.error);
        case CommandLine::Action::run: break;
        }
        if (std::string problem = check_directories(line.settings); !problem.empty())
            return usage_error(problem);
        if (std::string problem = select_code_page(line.settings.code_page); !problem.empty())
            return usage_error(problem);
        return run(line.settings);
    } catch (const std::exception& failure) {
        // The terminal is already back: its object has gone with the unwinding.
        tell(std::string("the run failed: ") + failure.what());
        return 3;
    } catch (...) {
        tell("the run failed");
        return 3;
    }
}
