// The run-time state that several services share: which handler a raised
// error goes to, and the break key's flag.
#pragma once

#include "runtime/error.h"

#include <array>
#include <cstdint>

namespace qp {

struct RunState {
    ErrorHandler error_handler = ErrorHandler::report_error;
    // Set by the Ctrl-Break hook; looked at only while a key is awaited (and
    // in the tone queue's wait), taken and cleared by the keyboard read.
    bool break_flag = false;

    // The buffer in which both the keyboard line editor and the file line
    // reader collect a line: at most 255 characters and a zero byte.
    std::array<uint8_t, 256> line_buffer{};

    // The end of the run after a break typed while a key was awaited:
    // "*Break*" on the screen, then the end sequence. Never returns.
    void (*break_stop_routine)(void* context) = nullptr;
    void* break_stop_context = nullptr;
    [[noreturn]] void break_stop() {
        if (break_stop_routine) break_stop_routine(break_stop_context);
        throw RunEnded{3}; // no end sequence installed: unwind all the same
    }
};

} // namespace qp
