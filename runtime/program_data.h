// The program's DATA: a fixed, ordered list of strings that READ hands out
// one after another (read_catalogue_entry). Past the last one, READ is
// "Out of DATA".
#pragma once

#include "runtime/error.h"
#include "runtime/string_variable.h"

#include <cstddef>
#include <span>
#include <string_view>

namespace qp {

class ProgramData {
public:
    explicit ProgramData(std::span<const std::string_view> entries) : entries_(entries) {}

    // The entry at the read cursor, copied into `target`; the cursor moves on.
    // Past the last entry nothing is assigned and "Out of DATA" is raised.
    void read(StringVariable& target) {
        if (cursor_ >= entries_.size()) raise_error(err_out_of_data);
        target.assign(entries_[cursor_++]);
    }
    // How many entries were read: the number of the last one read, from 1.
    size_t cursor() const { return cursor_; }
    size_t size() const { return entries_.size(); }
    std::string_view operator[](size_t i) const { return entries_[i]; }
    // Back before the first entry, as the run starts.
    void restore() { cursor_ = 0; }

private:
    std::span<const std::string_view> entries_;
    size_t cursor_ = 0; // the next entry to hand out, 0-based; only moves forward
};

// What the run-time needs to know of the program it runs: its DATA, and the
// return addresses of the two calls that end a run with no error of their
// own to carry one, which the end's reports name: the keyboard entry that a
// break stops, and end_run.
struct ProgramImage {
    std::span<const std::string_view> data;
    ErrorLocation input_call;
    ErrorLocation end_call;
};

} // namespace qp
