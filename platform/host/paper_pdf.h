// The sheets of the paper drawn as a PDF document: one PDF page per sheet,
// every character in DejaVu Sans Mono at its print position, as text that a
// reader can select, search and copy.
#pragma once

#include "platform/host/paper.h"

#include <string>
#include <vector>

namespace qp {

// The whole document as bytes. PrinterError when cairo cannot draw it.
std::string paper_pdf(const std::vector<PaperPage>& sheets, const PaperFormat& format);

} // namespace qp
