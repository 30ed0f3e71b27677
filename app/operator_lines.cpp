#include "app/operator_lines.h"

#include <cstdio>

namespace qp {

void tell(const std::string& text) {
    std::fprintf(stderr, "quillprint: %s\n", text.c_str());
    std::fflush(stderr);
}

int usage_error(const std::string& message) {
    tell(message + " (see quillprint --help)");
    return 2;
}

} // namespace qp
