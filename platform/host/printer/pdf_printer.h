// The printer target that puts LPT1's paper into a PDF file: a picture of the
// pages a dot-matrix printer of the period would have printed, text
// selectable.
//
// The document is written, page by page as the paper comes out, to a new
// temporary file in the target's directory, which takes the target's name
// only once the document is complete: a file of that name is never left
// half-written, and stays as it was (or is not made) when the run printed
// nothing or the document could not be written. An existing file that can
// be written in a directory that cannot is written in place instead, from
// a temporary file in the temporary directory, once the document is complete
// and its room on the disk is had.
//
// Each letter gets an entry in the document's outline at the page where its
// header is printed, and the document's title names the letters printed.
// The temporary file has no name while it is written (O_TMPFILE) where the
// file system allows, so that a run that is killed leaves nothing;
// elsewhere it is ".NAME.XXXXXX", removed by the run.
#pragma once

#include "platform/bios.h"
#include "platform/host/paper/paper.h"
#include "platform/host/paper/paper_pdf.h"
#include "platform/host/unique_fd.h"
#include "platform/progress.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qp {

// The pages of a PDF printer: the paper drawn as it comes out into a document
// that goes to a file descriptor.
class PdfPages {
public:
    // Starts the document. PrinterError when its typeface or zlib cannot be
    // had.
    // `description`: what the document says of itself; its title is
    // followed by the numbers of the letters printed ("Quillfold letters
    // 3-106").
    PdfPages(int fd, PaperSize size, const PageLayout& layout, PdfDescription description = {});

    // The run opens letter `number`, whose file is `name`: its outline entry
    // ("3 MAZ") opens the page where the next character is struck, its header.
    void letter_opened(size_t number, std::string_view name);
    // The document's title as it stands: the letters printed so far.
    std::string title() const;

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
    // Why the document stopped: the host's error or the document's; empty while all
    // is well.
    std::string failure_text() const;

private:
    bool add_page(const PaperPage& sheet);
    uint8_t failed();
    bool take(const unsigned char* data, size_t n);
    bool flush();

    // The bytes written to the file at a time: a full disk is told a few
    // pages after it filled at most.
    static constexpr size_t write_block = 16 * 1024;

    int fd_;
    int write_error_ = 0; // errno of the write that failed
    std::string buffer_;  // bytes not written yet
    Paper paper_;
    PdfDocument document_;
    PdfDescription description_;
    uint8_t failure_ = 0;
    bool printed_ = false;
    std::string letter_; // the outline entry of the letter opened, until its header
    size_t letter_number_ = 0;
    size_t first_letter_ = 0; // the letters whose headers were struck
    size_t last_letter_ = 0;
};

class PdfPrinter : public PrinterBios, public ProgressNotice {
public:
    // Checks the target and starts the document beside it. PrinterError when
    // the path is neither a regular file nor a new one, neither its directory
    // can take the temporary file nor the file itself can be written, or
    // the document's typeface or zlib cannot be had.
    PdfPrinter(std::string path, PaperSize size, PdfDescription description = {});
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
    // Where the paper went, once finished: "43 pages written to letters.pdf",
    // or empty when no document was made.
    std::string delivery() const;

    // Marks where each letter starts in the document's outline.
    void letter_opened(size_t number, size_t count, std::string_view name) override;

    const Paper& paper() const { return pdf_->paper(); }

private:
    void discard();
    int write_in_place();

    std::string path_;   // the target as named
    std::string target_; // the file that takes the document's name
    bool target_exists_ = false;
    std::string temporary_; // the document's name until it takes the target's; empty in place
    bool unnamed_ = false;  // the document has no name while it is written
    UniqueFd file_;
    UniqueFd in_place_; // the target, open to be written in place
    std::unique_ptr<PdfPages> pdf_;
    uint8_t failure_ = 0; // met while printing: reported already
    bool finished_ = false;
    bool written_ = false; // the document took the target's name (or was written in place)
};

std::unique_ptr<PdfPrinter> make_pdf_printer(std::string path, PaperSize size,
                                             PdfDescription description = {});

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
