#include "app/host_machine.h"

#include "app/letter_guard.h"
#include "app/operator_line.h"
#include "job/catalogue.h"
#include "job/print_job.h"
#include "platform/host/console/host_console.h"
#include "platform/host/disk/drives.h"
#include "platform/host/printer/cups_printer.h"
#include "platform/host/printer/pdf_printer.h"
#include "platform/host/printer/printer_target.h"
#include "platform/host/printer/termination_watch.h"
#include "platform/host/signals.h"

#include <cctype>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace qp {

namespace {

// For a run that met a letter missing: when the disk is a directory that
// holds none of the catalogue's files, it is surely not the letter disk.
std::string no_letters_here(const std::string& disk) {
    std::error_code error;
    if (!std::filesystem::is_directory(disk, error)) return "";
    auto lower = [](std::string name) {
        for (char& c : name)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return name;
    };
    std::set<std::string> letters;
    for (std::string_view entry : LetterCatalogue::entries)
        letters.insert(lower(std::string(entry)));
    for (const auto& file : std::filesystem::directory_iterator(disk, error))
        if (letters.count(lower(file.path().filename().string()))) return "";
    std::string line =
        (disk == "." ? std::string("the current directory") : "the directory " + disk) +
        " holds none of the letters";
    if (std::filesystem::is_directory(QP_LETTERS_DIR, error))
        line += "; the sample letter disk is in " QP_LETTERS_DIR " (--disk " QP_LETTERS_DIR ")";
    return line;
}

} // namespace

int run_on_host(const MachineSettings& settings) {
    Interrupts interrupts;
    BiosDataArea bios_data;
    std::unique_ptr<PrinterBios> printer;
    std::string glyph_notice;
    SpoolerPrinter* spooler = nullptr;                      // a CUPS target: it tells of its job
    HostPrinter* host_printer = nullptr;                    // a host target: it tells of its waits
    PdfPrinter* pdf_target = nullptr;                       // a PDF: it tells where its pages went
    ProgressNotice* paper_notice = &ProgressNotice::none(); // a picture marks where letters start
    // The target is read once: a PDF, a CUPS destination, or a host target
    // (a file or device path, a command, standard output, none). A target
    // that is not written right is a mistake in the options.
    std::optional<PdfTarget> pdf;
    std::optional<CupsTarget> cups;
    std::optional<PrinterTarget> target;
    try {
        const std::string text = settings.printer.value_or("");
        pdf = parse_pdf_target(text);
        cups = pdf ? std::nullopt : parse_cups_target(text);
        if (!pdf && !cups)
            target = settings.printer ? parse_printer_target(text) : default_printer_target();
        if (!cups && (!settings.job_options.empty() || settings.copies))
            return usage_error(
                "--job-option and --job-copies are for the cups and cups-raw targets");
    } catch (const PrinterError& error) {
        return usage_error(error.what());
    }
    // A target that cannot be opened is the machine's, not the options'.
    try {
        // The path the paper would be written to, which must not be a letter
        // or a disk.
        std::optional<std::string> path;
        if (pdf) path = pdf->path;
        if (target && target->kind == PrinterTarget::Kind::path) path = target->text;
        std::vector<std::string> drives{settings.disk};
        for (const std::string& drive : settings.drives)
            if (!drive.empty()) drives.push_back(drive);
        std::string problem = path ? letter_target_problem(*path, drives, LetterCatalogue::entries)
                              : target && target->kind == PrinterTarget::Kind::standard_output
                                  ? standard_output_problem(drives, LetterCatalogue::entries)
                                  : std::string();
        if (!problem.empty()) return usage_error(problem);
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
            pdf_target = pdf_printer.get();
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
        return setup_error(error.what());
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
    PrintJob job(platform);
    uint8_t status = 3;
    int signal = 0;
    std::vector<std::string> told;
    try {
        status = job.run();
        if (!job.runtime().printer_failure().empty())
            told.push_back(job.runtime().printer_failure());
        if (!job.runtime().disk_failure().empty()) told.push_back(job.runtime().disk_failure());
        if (std::string account = job.report_account(); !account.empty()) told.push_back(account);
        if (job.runtime().reported_error() == err_file_not_found)
            if (std::string hint = no_letters_here(settings.disk); !hint.empty())
                told.push_back(hint);
    } catch (const TerminationRequest& request) {
        // SIGTERM or SIGHUP: what was printed reaches the paper (without
        // waiting for a stuck printer), the terminal is put back, and the
        // process ends by that signal.
        signal = request.signal;
        if (!request.account.empty()) told.push_back(request.account);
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
    if (host_printer)
        for (const std::string& note : host_printer->notes())
            told.push_back(note); // what a printer command said
    // Where a file's or a PDF's paper went, for the operator at a terminal
    // (a script that names the file knows already).
    if (!signal && ::isatty(STDERR_FILENO)) {
        std::string where = pdf_target     ? pdf_target->delivery()
                            : host_printer ? host_printer->delivery()
                                           : std::string();
        if (!where.empty()) told.push_back(where);
    }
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

} // namespace qp
