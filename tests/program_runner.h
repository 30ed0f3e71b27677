// Runs the built quillprint program as a user would: arguments, the bytes of
// standard input, and what comes back on standard output and standard error
// with the exit status. A run that hangs is killed after a time limit.
#pragma once

#include <string>
#include <vector>

namespace qp::testing {

struct ProgramResult {
    int status = -1;      // the exit status, or 128 + the signal that ended it
    std::string out;      // standard output
    std::string err;      // standard error
    bool timed_out = false;
};

struct ProgramRun {
    std::vector<std::string> arguments;
    std::string input;           // standard input (a pipe, closed after these bytes)
    std::string directory = "";  // the working directory; empty: the test's own
    double time_limit = 30;      // seconds
    // Called with the child's process id while it runs, once `input` is written
    // (for signals sent during the run); empty: nothing.
    void (*during)(int pid, void* context) = nullptr;
    void* context = nullptr;
    bool keep_input_open = false; // the pipe stays open until the program ends
};

ProgramResult run_program(const ProgramRun& run);

} // namespace qp::testing
