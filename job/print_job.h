// The program: the run-time started on the machine it is given, with the
// print run as its main procedure, once.
#pragma once

#include "job/print_run.h"
#include "platform/platform.h"
#include "runtime/runtime.h"

#include <cstdint>
#include <string>

namespace qp {

class PrintJob {
public:
    explicit PrintJob(Platform& platform);

    // Runs the print run once from start-up to the end of the run; answers
    // the end status (0 after a normal end, 3 after an error report or a
    // break).
    uint8_t run();

    // What the run-time kept of the run's failures for the operator.
    const RunTime& runtime() const { return runtime_; }
    // What the job itself can tell the operator of the report the run ended
    // with ("the letter numbers run from 1 to 106"), or empty.
    std::string report_account() const;

private:
    RunTime runtime_;
    JobVariables variables_;
};

} // namespace qp
