// The printer target that puts LPT1's paper into a PDF file: a picture of the
// pages a plain PC printer would have printed, text selectable.
#pragma once

#include "platform/bios.h"
#include "platform/host/paper.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qp {

class PdfPrinter : public PrinterBios {
public:
    // Creates (or empties) the file at once, so that a path that cannot be
    // written stops before the run starts: PrinterError.
    PdfPrinter(std::string path, PaperSize size);
    ~PdfPrinter() override;
    PdfPrinter(const PdfPrinter&) = delete;
    PdfPrinter& operator=(const PdfPrinter&) = delete;

    // LPT1 takes every character and answers ready; the other ports have
    // nothing attached and time out.
    uint8_t print_char(uint8_t printer, uint8_t ch) override;
    uint8_t init_port(uint8_t printer) override;
    // Writes the pages printed so far, whole or cut off by a failure, into the
    // file. PrinterError when it cannot be drawn or written.
    void finish() override;

    const Paper& paper() const { return paper_; }

private:
    std::string path_;
    Paper paper_;
    std::FILE* file_ = nullptr; // open until finish()
};

std::unique_ptr<PrinterBios> make_pdf_printer(std::string path, PaperSize size);

// The --printer targets of the PDF printer: "pdf:FILE" on US Letter,
// "pdf-a4:FILE" on A4.
struct PdfTarget {
    std::string path;
    PaperSize size;
};

// The PDF target a --printer text names, or nothing when it names another
// kind of target. An empty FILE names no target: nothing.
std::optional<PdfTarget> parse_pdf_target(std::string_view text);

} // namespace qp
