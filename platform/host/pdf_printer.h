// The printer target that puts LPT1's paper into a PDF file: a picture of the
// pages a dot-matrix printer of the period would have printed, text
// selectable.
//
// The document is written, page by page as the paper comes out, to a new
// temporary file in the target's directory, which takes the target's name
// only once the document is complete: a file of that name is never left
// half-written, and stays as it was when the run printed nothing or the
// document could not be written. The temporary file has no name while it is
// written (O_TMPFILE) where the file system allows, so that a run that is
// killed leaves nothing; elsewhere it is ".NAME.XXXXXX", removed by the run.
#pragma once

#include "platform/bios.h"
#include "platform/host/paper.h"
#include "platform/host/paper_pdf.h"
#include "platform/host/unique_fd.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qp {

// The paper of a PDF printer: drawn as it comes out into a document that goes
// to a file descriptor.
class PdfPaper {
public:
    static constexpr uint8_t status_ready = 0x90;        // not busy, selected
    static constexpr uint8_t status_io_error = 0x08;     // bit 3
    static constexpr uint8_t status_out_of_paper = 0x28; // bits 5 and 3

    // Starts the document. PrinterError when cairo cannot be had.
    PdfPaper(int fd, PaperSize size, const PageLayout& layout);

    // Takes a character: the status ready, or the status of the failure that
    // stopped the document (out of paper for a full disk, else an I/O
    // error), which every later character gets too.
    uint8_t feed(uint8_t ch);
    // Draws the last page and ends the document: the status, as feed's.
    uint8_t finish();

    // Whether a page holds a printed character.
    bool printed() const { return printed_; }
    int pages() const { return document_.pages(); }
    const Paper& paper() const { return paper_; }
    // Why the document stopped: the host's error or cairo's; empty while all
    // is well.
    std::string failure_text() const;

private:
    bool add_page(const PaperPage& sheet);
    uint8_t failed();

    int fd_;
    int write_error_ = 0; // errno of the write that failed
    Paper paper_;
    PdfDocument document_;
    uint8_t failure_ = 0;
    bool printed_ = false;
};

class PdfPrinter : public PrinterBios {
public:
    // Checks the target and starts the document beside it. PrinterError when
    // the path is neither a regular file nor a new one, its directory cannot
    // take the temporary file, or cairo cannot be had.
    PdfPrinter(std::string path, PaperSize size);
    ~PdfPrinter() override; // without finish(): the target stays as it was
    PdfPrinter(const PdfPrinter&) = delete;
    PdfPrinter& operator=(const PdfPrinter&) = delete;

    // LPT1 takes every character and answers ready until the file cannot be
    // written; the other ports have nothing attached and time out.
    uint8_t print_char(uint8_t printer, uint8_t ch) override;
    uint8_t init_port(uint8_t printer) override;
    // Completes the document with the pages printed so far, whole or cut off
    // by the run's failure, and puts it in the target's place; a run that
    // printed nothing leaves an existing target as it was. A document that
    // could not be written leaves the target as it was: PrinterFailure,
    // out of paper for a full disk, else an I/O error.
    void finish() override;

    // Why the document stopped while the letters printed.
    std::string failure_account() const override;

    const Paper& paper() const { return pdf_->paper(); }

private:
    void discard();

    std::string path_;   // the target as named
    std::string target_; // the file that takes the document's name
    bool target_exists_ = false;
    std::string temporary_; // the document's name until it takes the target's
    bool unnamed_ = false;  // the document has no name while it is written
    UniqueFd file_;
    std::unique_ptr<PdfPaper> pdf_;
    uint8_t failure_ = 0; // met while printing: reported already
    bool finished_ = false;
};

std::unique_ptr<PrinterBios> make_pdf_printer(std::string path, PaperSize size);

// The --printer targets of the PDF printer: "pdf:FILE" on US Letter,
// "pdf-a4:FILE" on A4.
struct PdfTarget {
    std::string path;
    PaperSize size;
};

// The PDF target a --printer text names, or nothing when it names another
// kind of target. PrinterError for "pdf:" or "pdf-a4:" without a file name.
std::optional<PdfTarget> parse_pdf_target(std::string_view text);

} // namespace qp
