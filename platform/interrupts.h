// The interrupt vectors that the run-time hooks: the Ctrl-Break key
// (interrupt 1Bh) and the DOS critical-error handler (interrupt 24h).
#pragma once

#include <cstdint>

namespace qp {

struct Interrupts {
    // Interrupt 1Bh: called by the platform when a Ctrl-Break arrives. The
    // host delivers it from the keyboard services, never inside a signal
    // handler.
    using BreakVector = void (*)(void* context);
    // Interrupt 24h: called by the DOS layer inside a DOS call on a disk
    // error, with DOS's error code. Never returns into the call.
    using CriticalErrorVector = void (*)(void* context, uint8_t code);

    BreakVector break_vector = nullptr;
    void* break_context = nullptr;
    CriticalErrorVector critical_error_vector = nullptr;
    void* critical_error_context = nullptr;

    void deliver_break() {
        if (break_vector) break_vector(break_context);
    }
    // Hands a disk error to the hooked handler. With no handler hooked the
    // DOS call answers as failed.
    void deliver_critical_error(uint8_t code) {
        if (critical_error_vector) critical_error_vector(critical_error_context, code);
    }
};

} // namespace qp
