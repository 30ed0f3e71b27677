// The lines for the operator on standard error ("quillprint: ..."). Their
// text comes partly from outside (paths and queue names from the command
// line, a scheduler's messages, a command's words), so a control character
// in it could move the cursor, colour or retitle the terminal, or start a
// line that looks like another: it is shown escaped, as `ls` shows such a
// file name.
#pragma once

#include <string>
#include <string_view>

namespace qp {

// `text` with every control character shown as its C escape (\n, \t, \r, \a,
// \b, \f, \v) or, for the others (ESC, DEL, the C1 controls U+0080 to U+009F
// in UTF-8), as an octal escape of each byte (\033); a byte that is not part
// of a well-formed UTF-8 character is shown the same way. Everything else,
// letters of any script among them, is kept as it is.
std::string escaped_for_terminal(std::string_view text);

// Writes "quillprint: TEXT" and a line end on standard error, escaped. When
// standard error is closed or its reader has gone, the line is given up
// quietly.
void tell_operator(std::string_view text);

// The same, for the program's own lines.
inline void tell(const std::string& text) {
    tell_operator(text);
}

// A usage error: told, with the hint GNU programs give after a mistake in
// the options ("Try 'quillprint --help' ..."), and answered as the program's
// exit status 2.
int usage_error(const std::string& message);

// A run that cannot start for what the machine holds (a directory that is
// not there, a target that cannot be opened, a library not installed): told
// without the hint, since the options were right; exit status 2 as well.
int setup_error(const std::string& message);

} // namespace qp
