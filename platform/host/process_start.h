// What the process sets up before anything else: standard input, output and
// error made valid descriptors, and the signals that a write may raise turned
// into write errors.
#pragma once

namespace qp {

// Makes descriptors 0, 1 and 2 valid: one that is closed is opened on
// /dev/null (standard input then reads its end at once), so that no file the
// run opens later (the paper, a pipe, an event) takes its number and is taken
// for the keyboard or the screen. Ignores SIGPIPE (a reader that goes away is
// a write error) and SIGXFSZ (a file past the file size limit is a full
// disk) for the whole run, whatever the printer. Call first, once.
void prepare_process();

// Whether standard stream `fd` (0 to 2) was closed when the process started.
bool standard_stream_was_closed(int fd);

} // namespace qp
