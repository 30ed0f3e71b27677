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
    std::string file_name; // the catalogue entry, then each line read from its file
    Single letter_number;
};

// Every call of a service in the print run has its own fixed location, the
// pair an error report names: the code segment of the run and the offset
// just after the call.
namespace call_site {
constexpr uint16_t segment = 0x1000;
enum Offset : uint16_t {
    clear_screen = 0x0013,
    select_console = 0x001B,   // before each instruction line
    instruction_line = 0x0028, // print_string_line of an instruction line
    input_number = 0x003F,
    margin_select_printer = 0x0058,
    margin_line = 0x0062,
    read_catalogue_entry = 0x007B,
    open_input = 0x00A6,
    header_select_printer = 0x00AE,
    header_number = 0x00B8,
    header_select_printer_2 = 0x00C0,
    header_label = 0x00CB,
    header_name = 0x00D5,
    at_end_of_file = 0x00E3,
    select_input_file = 0x00EE,
    read_line = 0x00F8,
    body_select_printer = 0x0100,
    body_tab = 0x010B,
    body_line = 0x0115,
    close_all = 0x0121,
    end_run = 0x0139,
};
} // namespace call_site

// Runs the job once against the services. Ends through end_run or a raised
// RunTimeError, which carries the location of the failing call.
void print_run(Services& services, JobVariables& variables);

} // namespace qp
