// Runs the built quillprint program as a user would: arguments, the bytes of
// standard input, and what comes back on standard output and standard error
// with the exit status. A run that hangs is killed after a time limit.
#pragma once

#include "tests/program_run.h"

#include <string>
#include <vector>

namespace qp::testing {

struct ProgramResult {
    int status = -1; // the exit status, or 128 + the signal that ended it
    std::string out; // standard output
    std::string err; // standard error
    bool timed_out = false;
};

struct ProgramRun {
    std::vector<std::string> arguments;
    std::string input;          // standard input (a pipe, closed after these bytes)
    std::string directory = ""; // the working directory; empty: the test's own
    double time_limit = 30;     // seconds
};

inline ProgramResult run_program(const ProgramRun& run) {
    end_to_end::ChildOptions options;
    options.arguments = run.arguments;
    options.own_process_group = false;
    options.directory = run.directory;
    end_to_end::Child child(options);
    child.type(run.input);
    end_to_end::Outcome outcome = child.finish(int(run.time_limit + 0.999));
    ProgramResult result;
    result.status = outcome.exited ? outcome.status : 128 + outcome.signal;
    result.out = std::move(outcome.paper);
    result.err = std::move(outcome.screen);
    result.timed_out = outcome.timed_out;
    return result;
}

} // namespace qp::testing
