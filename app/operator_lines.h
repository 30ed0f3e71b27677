// What the program tells the operator beside the PC's screen: lines on
// standard error that begin with "quillprint:".
#pragma once

#include <string>

namespace qp {

// A line for the operator on standard error. When standard error is closed
// or its reader has gone, the line is given up quietly (SIGPIPE is ignored).
void tell(const std::string& text);

// A usage error: told, with the hint GNU programs give after a mistake in
// the options ("Try 'quillprint --help' ..."), and answered as the program's
// exit status 2.
int usage_error(const std::string& message);

// A run that cannot start for what the machine holds (a directory that is
// not there, a target that cannot be opened, a library not installed): told
// without the hint, since the options were right; exit status 2 as well.
int setup_error(const std::string& message);

} // namespace qp
