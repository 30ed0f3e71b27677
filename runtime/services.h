// The services the print run is written against. Each runs to completion or
// raises a RunTimeError; none returns a failure status.
#pragma once

#include "runtime/single.h"
#include "runtime/string_variable.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qp {

class Services {
public:
    virtual ~Services() = default;

    virtual void clear_screen() = 0;
    virtual void select_console() = 0;
    virtual void select_printer() = 0;
    virtual void print_string(std::string_view s) = 0;
    virtual void print_string_line(std::string_view s) = 0;
    virtual void print_number(Single x) = 0;
    virtual void print_tab(int16_t n) = 0;
    // Returns only after a whole good entry has been typed and stored.
    virtual void input_number(std::string_view prompt, Single& item) = 0;
    // The next catalogue entry; after the last one, "Out of DATA".
    virtual void read_catalogue_entry(StringVariable& target) = 0;
    virtual void open_input(uint16_t n, std::string_view name, std::string_view mode,
                            uint16_t record_length) = 0;
    // -1 (true) when no more data can be read from channel n, else 0.
    virtual int16_t at_end_of_file(uint16_t n) = 0;
    virtual void select_input_file(uint16_t n) = 0;
    virtual void read_line(StringVariable& target) = 0;
    virtual void close_all() = 0;
    // The normal end of the run; does not return to the job.
    virtual void end_run() = 0;
};

} // namespace qp
