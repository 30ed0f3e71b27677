#include "job/print_job.h"

#include "job/catalogue.h"
#include "job/print_run_steps.h"

namespace qp {

namespace {

// The catalogue is the program's DATA; a break stops the number's entry, and
// a failure at the very end is met after end_run.
const ProgramImage letter_program{
    LetterCatalogue::entries,
    ErrorLocation{call_site::segment, call_site::input_number, true},
    ErrorLocation{call_site::segment, call_site::end_run, true},
};

} // namespace

PrintJob::PrintJob(Platform& platform) : runtime_(platform, letter_program) {}

uint8_t PrintJob::run() {
    return runtime_.run([this] {
        // The job's variables are created as 0 and the empty string.
        variables_ = JobVariables{};
        print_run_over(runtime_, variables_);
    });
}

std::string PrintJob::report_account() const {
    // A start number past the catalogue reads past its last entry.
    if (runtime_.reported_error() == err_out_of_data)
        return "the letter numbers run from 1 to " + std::to_string(LetterCatalogue::entry_count);
    return "";
}

} // namespace qp
