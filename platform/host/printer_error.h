// A printer target that cannot be set up (a path that cannot be opened, a
// library or a font that cannot be loaded): a usage error before the run.
#pragma once

#include <stdexcept>

namespace qp {

// The message is ready to show.
class PrinterError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace qp
