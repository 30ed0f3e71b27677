// quillprint: prints the Quillfold letter disk. The options set up the
// machine the run happens on; the run itself is the run-time's.
#include "job/catalogue.h"
#include "platform/host/command_line.h"
#include "platform/host/cups_printer.h"
#include "platform/host/drives.h"
#include "platform/host/pdf_printer.h"
#include "platform/host/printer_target.h"
#include "platform/host/signals.h"
#include "platform/host/terminal.h"
#include "platform/host/termination_watch.h"
#include "runtime/runtime.h"

#include <cstdio>
#include <unistd.h>

namespace {

// The catalogue, one letter a line: its number and the name of its file.
void list_letters() {
    for (size_t i = 0; i < qp::LetterCatalogue::entry_count; ++i)
        std::printf("%3zu %.*s\n", i + 1, int(qp::LetterCatalogue::entries[i].size()),
                    qp::LetterCatalogue::entries[i].data());
}

int usage_error(const std::string& message) {
    std::fprintf(stderr, "quillprint: %s (see quillprint --help)\n", message.c_str());
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    using namespace qp;
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    CommandLine line = parse_command_line(arguments);
    switch (line.action) {
    case CommandLine::Action::help: std::fputs(usage_text, stdout); return 0;
    case CommandLine::Action::version: std::fputs(version_text, stdout); return 0;
    case CommandLine::Action::list_letters: list_letters(); return 0;
    case CommandLine::Action::usage_error: return usage_error(line.error);
    case CommandLine::Action::run: break;
    }
    const MachineSettings& settings = line.settings;
    if (std::string problem = check_directories(settings); !problem.empty())
        return usage_error(problem);

    Interrupts interrupts;
    BiosDataArea bios_data;
    std::unique_ptr<PrinterBios> printer;
    SpoolerPrinter* spooler = nullptr; // a CUPS target: it tells of its job
    try {
        if (auto pdf = parse_pdf_target(settings.printer.value_or(""))) {
            printer = make_pdf_printer(pdf->path, pdf->size);
        } else if (auto cups = parse_cups_target(settings.printer.value_or(""))) {
            std::unique_ptr<SpoolerPrinter> cups_printer =
                make_cups_printer(*cups, settings.printer_timeout);
            spooler = cups_printer.get();
            printer = std::move(cups_printer);
        } else {
            PrinterTarget target = settings.printer ? parse_printer_target(*settings.printer)
                                                    : default_printer_target();
            auto host_printer = std::make_unique<HostPrinter>(target, settings.printer_timeout);
            if (!host_printer->has_port()) bios_data.printer_port[0] = 0; // LPT1 is unavailable
            // A stuck printer does not hold a SIGTERM or SIGHUP up for its time-out.
            host_printer->give_up_waiting_when(termination_flag());
            printer = std::move(host_printer);
        }
    } catch (const PrinterError& error) {
        return usage_error(error.what());
    }
    HostDrives drives(interrupts, settings.disk, settings.drives);
    HostConsole console(interrupts, uint8_t(settings.video_mode));
    if (spooler)
        spooler->show_progress_with([&console](const std::string& text) { console.show_title(text); });

    TerminationWatch watched_printer(*printer); // SIGTERM and SIGHUP while the letters print
    Platform platform{console.video(), console.keyboard(), watched_printer, bios_data,
                      drives,          console.speaker(),  console.clock(), interrupts};
    RunTime runtime(platform);
    uint8_t status = 3;
    try {
        status = runtime.run();
    } catch (const TerminationRequest& request) {
        // SIGTERM or SIGHUP: what was printed reaches the paper, the terminal
        // is put back, and the process ends by that signal.
        try {
            printer->finish();
        } catch (...) {
        }
        console.finish();
        end_by_signal(request.signal);
    }
    console.finish();
    if (spooler && !spooler->refusal().empty())
        std::fprintf(stderr, "quillprint: %s\n", spooler->refusal().c_str());
    if (!runtime.printer_failure().empty())
        std::fprintf(stderr, "quillprint: %s\n", runtime.printer_failure().c_str());
    if (spooler && !spooler->job_line().empty())
        std::fprintf(stderr, "quillprint: %s\n", spooler->job_line().c_str());
    // A SIGTERM or SIGHUP that came while the run could not look (a printer
    // stuck until its time-out, the last steps of the run): the run has ended
    // as it would have, and the process still ends by that signal.
    if (int signal = termination_signal()) end_by_signal(signal);
    return status;
}
