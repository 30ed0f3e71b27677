// LPT1 on a printer reached through the system's print spooler (CUPS).
//
// Two ways to print:
// - "cups" / "cups:QUEUE": the paper is drawn into pages (as for the PDF
//   target) and printed as one application/pdf job at the end of the run;
//   every modern queue prints PDF, converting it where the printer needs
//   another format.
// - "cups-raw" / "cups-raw:QUEUE": the paper's bytes go unchanged, streamed
//   into one raw job while the run prints, for the raw queue of a text or
//   dot-matrix printer.
//
// The pages are drawn inside the printable area of the destination's default
// medium, as CUPS gives it, into a temporary file as they come out; a run
// whose pages hold no printed character sends no job.
//
// The BIOS status byte of each character comes from the destination's state
// as the scheduler tells it (asked at the first character and then about
// once a second): out of paper, off line or stopped, not accepting jobs. At
// the end of the run the job is followed until it is done, the terminal's
// title saying so, and a line on standard error tells the job's name.
#pragma once

#include "platform/bios.h"
#include "platform/host/paper/paper.h"
#include "platform/host/paper/paper_pdf.h"
#include "platform/progress.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qp {

// A --printer target of the spooler: the queue (empty: the default
// destination; "QUEUE/INSTANCE" for an instance of it, with the instance's
// options), whether the paper goes as raw bytes, and the job's options as lp
// takes them ("NAME=VALUE", later ones over earlier ones and over the
// destination's) and copies (0: the destination's).
struct CupsTarget {
    std::string queue;
    bool raw = false;
    std::vector<std::string> options;
    int copies = 0;
    bool operator==(const CupsTarget&) const = default;
};

// The CUPS target a --printer text names, or nothing when it names another
// kind of target. PrinterError for "cups:" or "cups-raw:" without a queue.
std::optional<CupsTarget> parse_cups_target(std::string_view text);

// Whether this build can print through CUPS (it was built with libcups).
bool cups_supported();

// What the scheduler says of a destination (IPP printer-state,
// printer-state-reasons, printer-is-accepting-jobs).
struct CupsPrinterState {
    enum State { idle = 3, processing = 4, stopped = 5 };
    int state = idle;
    std::vector<std::string> reasons; // keywords, "none" or empty when all is well
    bool accepting_jobs = true;
};

// The PC printer status byte that the destination's state stands for: out of
// paper (28h) for media-empty or media-needed; I/O error (08h) for a stopped
// or paused printer, one that is off line or shutting down, or one that does
// not accept jobs; else ready (90h).
uint8_t cups_status_byte(const CupsPrinterState& state);

// Whether a PWG or PPD media name is an A4 sheet (the paper is then drawn on
// A4, else on US Letter).
bool cups_media_is_a4(std::string_view media);

// A destination's medium as CUPS gives it (cups_size_t): its name, its size
// and the margins it cannot print on, in hundredths of a millimetre.
struct CupsMedia {
    std::string name;
    int width = 0, length = 0;
    int left = 0, top = 0, right = 0, bottom = 0;
};

// The printer's form for the medium (A4's on A4, else US Letter's) and where
// it goes on the sheet: within the margins, scaled down where needed.
struct CupsForm {
    PaperSize size;
    PageLayout layout;
};
CupsForm cups_form(const CupsMedia& media);

// Looks the destination up and connects to it. PrinterError, with a message
// ready to show, when this build has no CUPS support or there is no such
// destination (no default one for an empty queue).
// `timeout_seconds`: how long the destination may make no progress.
// A printer of the spooler: what it has to say at the end of the run, and
// where it tells what it waits for while it follows the job.
// It is told of each letter as the run opens it: the job's pages mark where
// each letter starts, and the job is named after the letters printed.
class SpoolerPrinter : public PrinterBios, public ProgressNotice {
public:
    // "sent to Office as job Office-12 (3 pages)" once a job is complete in
    // the queue; empty when none was sent.
    virtual std::string job_line() const = 0;
    // Called at each look while the end of the run follows the job, with a
    // short text of what it waits for (the same until the job moves on), and
    // with an empty one when it no longer does.
    using Progress = std::function<void(const std::string&)>;
    virtual void show_progress_with(Progress progress) = 0;
};

// `description`: what the job's document says of itself; the job has its
// title for a name.
std::unique_ptr<SpoolerPrinter> make_cups_printer(const CupsTarget& target, double timeout_seconds,
                                                  PdfDescription description = {});

} // namespace qp
