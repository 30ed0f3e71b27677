#include "platform/host/pdf_printer.h"

#include "platform/host/paper_pdf.h"
#include "platform/host/printer_target.h"

#include <cerrno>
#include <cstring>

namespace qp {

namespace {
constexpr uint8_t status_ready = 0x90;    // not busy, selected
constexpr uint8_t status_time_out = 0x01; // no printer answers on the port
} // namespace

PdfPrinter::PdfPrinter(std::string path, PaperSize size) : path_(std::move(path)), paper_(size) {
    file_ = std::fopen(path_.c_str(), "wb");
    if (!file_)
        throw PrinterError("cannot open the printer target " + path_ + ": " + std::strerror(errno));
}

PdfPrinter::~PdfPrinter() {
    if (file_) std::fclose(file_);
}

uint8_t PdfPrinter::print_char(uint8_t printer, uint8_t ch) {
    if (printer != 0) return status_time_out;
    paper_.feed(ch);
    return status_ready;
}

uint8_t PdfPrinter::init_port(uint8_t printer) {
    return printer == 0 ? status_ready : status_time_out;
}

void PdfPrinter::finish() {
    if (!file_) return; // written already
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(file_, std::fclose);
    file_ = nullptr;
    std::string pdf = paper_pdf(paper_.sheets(), paper_.format());
    int error = 0;
    if (std::fwrite(pdf.data(), 1, pdf.size(), file.get()) != pdf.size()) error = errno;
    if (std::fclose(file.release()) != 0 && error == 0) error = errno;
    if (error != 0)
        throw PrinterError("cannot write the paper to " + path_ + ": " + std::strerror(error));
}

std::unique_ptr<PrinterBios> make_pdf_printer(std::string path, PaperSize size) {
    return std::make_unique<PdfPrinter>(std::move(path), size);
}

std::optional<PdfTarget> parse_pdf_target(std::string_view text) {
    for (auto [prefix, size] : {std::pair{std::string_view("pdf:"), PaperSize::letter},
                                std::pair{std::string_view("pdf-a4:"), PaperSize::a4}})
        if (text.starts_with(prefix) && text.size() > prefix.size())
            return PdfTarget{std::string(text.substr(prefix.size())), size};
    return std::nullopt;
}

} // namespace qp
