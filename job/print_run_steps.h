// The steps of the print run, for every services class it runs over.
#pragma once

#include "job/print_run.h"
#include "runtime/error.h"

#include <string_view>

namespace qp {

namespace print_run_detail {

struct InstructionLine {
    std::string_view text;
    uint16_t select_at, print_at; // the locations of its two calls
};
inline constexpr InstructionLine instruction_lines[] = {
    {"This program prints the Quillfold letters out on paper", call_site::select_console_1,
     call_site::instruction_line_1},
    {"Make sure your printer is on with plenty of paper.", call_site::select_console_2,
     call_site::instruction_line_2},
    {"Put the Quillfold letter disk in the defalt disk drive.", call_site::select_console_3,
     call_site::instruction_line_3},
    {"What letter number do you want to start printing at?", call_site::select_console_4,
     call_site::instruction_line_4},
};

// The job's numeric constants, as their Single bytes.
inline constexpr Single one = Single::from_bytes(0x00, 0x00, 0x00, 0x81);
inline constexpr Single four = Single::from_bytes(0x00, 0x00, 0x00, 0x83);
inline constexpr Single last_entry = Single::from_bytes(0x00, 0x00, 0x54, 0x87); // 106

inline constexpr uint16_t letter_channel = 1; // the letter file always uses file number 1
inline constexpr int16_t body_position = 7;   // the body's indentation: print position 7

// Runs one service call; a failure leaves it marked with the call's location.
template <class Call> void at(uint16_t offset, Call&& call) {
    try {
        call();
    } catch (RunTimeError& error) {
        if (!error.location.known) error.location = ErrorLocation{call_site::segment, offset, true};
        throw;
    }
}

} // namespace print_run_detail

template <class Calls> void print_run_over(Calls& s, JobVariables& v) {
    using namespace call_site;
    using namespace print_run_detail;

    at(clear_screen, [&] { s.clear_screen(); });
    for (const InstructionLine& line : instruction_lines) {
        at(line.select_at, [&] { s.select_console(); });
        at(line.print_at, [&] { s.print_string_line(line.text); });
    }
    at(input_number, [&] { s.input_number("", v.start_number); });

    // The top margin: four empty lines, once per run.
    for (v.line_count = one; single_compare(v.line_count, four) != Order::greater;
         v.line_count = single_add(v.line_count, one)) {
        at(margin_select_printer, [&] { s.select_printer(); });
        at(margin_line, [&] { s.print_string_line(""); });
    }

    for (;;) {
        // Entries before the start number are read and passed over.
        at(read_catalogue_entry, [&] { s.read_catalogue_entry(v.file_name); });
        v.letter_number = single_add(v.letter_number, one);
        if (single_compare(v.letter_number, v.start_number) == Order::less) continue;

        at(open_input, [&] { s.open_input(letter_channel, v.file_name, "I", 0); });
        at(header_select_printer, [&] { s.select_printer(); });
        at(header_number, [&] { s.print_number(v.letter_number); });
        at(header_select_printer_2, [&] { s.select_printer(); });
        at(header_label, [&] { s.print_string("File Name: "); });
        at(header_name, [&] { s.print_string_line(v.file_name); });

        for (;;) {
            int16_t at_end = 0;
            at(at_end_of_file, [&] { at_end = s.at_end_of_file(letter_channel); });
            if (at_end) break;
            at(select_input_file, [&] { s.select_input_file(letter_channel); });
            at(read_line, [&] { s.read_line(v.file_name); });
            at(body_select_printer, [&] { s.select_printer(); });
            at(body_tab, [&] { s.print_tab(body_position); });
            at(body_line, [&] { s.print_string_line(v.file_name); });
        }
        at(close_all, [&] { s.close_all(); });

        if (single_compare(v.letter_number, last_entry) != Order::less) {
            at(end_run, [&] { s.end_run(); });
            return;
        }
    }
}

} // namespace qp
