#include "platform/host/paper.h"

namespace qp {

namespace {
constexpr uint8_t carriage_return = 0x0D;
constexpr uint8_t line_feed_code = 0x0A;
constexpr uint8_t form_feed = 0x0C;
} // namespace

PaperFormat paper_format(PaperSize size) {
    switch (size) {
    case PaperSize::a4: return {595.28, 841.89, 70}; // 11.69 in: 70 whole lines
    case PaperSize::letter: break;
    }
    return {612, 792, 66}; // 11 in
}

Paper::Paper(PaperSize size) : size_(size), format_(paper_format(size)) {}

void Paper::feed(std::string_view bytes) {
    for (char c : bytes)
        feed(uint8_t(c));
}

void Paper::feed(uint8_t byte) {
    switch (byte) {
    case carriage_return: column_ = 0; return;
    case line_feed_code: line_feed(); return; // the carriage stays where it is
    case form_feed: next_page(); return;
    default: break;
    }
    if (byte < 0x20) return; // other control codes strike nothing and move nothing
    if (column_ >= format_.columns) {
        // A full line buffer prints and the carriage returns on the next line
        // before the character is struck.
        column_ = 0;
        line_feed();
    }
    pages_.back().chars.push_back({line_, column_, byte});
    ++column_;
}

void Paper::line_feed() {
    if (++line_ >= format_.lines_per_page) next_page();
}

void Paper::next_page() {
    pages_.emplace_back();
    line_ = 0;
}

std::vector<PaperPage> Paper::sheets() const {
    std::vector<PaperPage> sheets = pages_;
    if (sheets.size() > 1 && sheets.back().chars.empty()) sheets.pop_back();
    return sheets;
}

} // namespace qp
