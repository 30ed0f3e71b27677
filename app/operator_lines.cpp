/*
 * Messages go to standard error as given and are flushed at once; the two error functions also
 * return exit status 2.
 */
#include "app/operator_lines.h"

#include <cstdio>

namespace qp {

void tell(const std::string& text) {
    std::fprintf(stderr, "quillprint: %s\n", text.c_str());
    std::fflush(stderr);
}

int usage_error(const std::string& message) {
    tell(message);
    std::fputs("Try 'quillprint --help' for more information.\n", stderr);
    std::fflush(stderr);
    return 2;
}

int setup_error(const std::string& message) {
    tell(message);
    return 2;
}

} // namespace qp
