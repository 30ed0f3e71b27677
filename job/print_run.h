// The print run: the whole of the job's own logic. It asks for the number of
// the first letter to print, feeds the top margin, and prints every letter
// from that number to the end of the catalogue, each under a header line and
// indented by six blanks.
#pragma once

#include "runtime/services.h"
#include "runtime/single.h"

#include <cstdint>
#include <string>

namespace qp {

// The job's variables, created as 0 and the empty string before the run.
struct JobVariables {
    Single start_number;
    Single line_count;
    StringVariable file_name; // the catalogue entry, then each line read from its file
    Single letter_number;
};

// Every call of a service in the print run has its own fixed location, the
// pair an error report names: the code segment of the run and the offset
// just after the call.
namespace call_site {
constexpr uint16_t segment = 0x1000;
enum Offset : uint16_t {
    clear_screen = 0x0013,
    // The four instruction lines: each its own console selection and print.
    select_console_1 = 0x0018,
    instruction_line_1 = 0x0022,
    select_console_2 = 0x0027,
    instruction_line_2 = 0x0031,
    select_console_3 = 0x0036,
    instruction_line_3 = 0x0040,
    select_console_4 = 0x0045,
    instruction_line_4 = 0x004F,
    input_number = 0x005A,
    margin_select_printer = 0x0063,
    margin_line = 0x006D,
    read_catalogue_entry = 0x0086,
    open_input = 0x00B1,
    header_select_printer = 0x00B9,
    header_number = 0x00C3,
    header_select_printer_2 = 0x00CB,
    header_label = 0x00D6,
    header_name = 0x00E0,
    at_end_of_file = 0x00EE,
    select_input_file = 0x00F9,
    read_line = 0x0103,
    body_select_printer = 0x010B,
    body_tab = 0x0116,
    body_line = 0x0120,
    close_all = 0x012C,
    end_run = 0x0144,
};
} // namespace call_site

// Runs the job once against the services. Ends through end_run or a raised
// RunTimeError, which carries the location of the failing call.
void print_run(Services& services, JobVariables& variables);

// The same run over a services class of its own (job/print_run_steps.h):
// the run-time, which is final, has every call made straight to it.
template <class Calls> void print_run_over(Calls& services, JobVariables& variables);

} // namespace qp
