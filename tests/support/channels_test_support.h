// Small helpers shared by the channel and file tests.
#pragma once

#include "runtime/channels/channels.h"
#include "runtime/error.h"

#include <cstddef>

namespace qp::test {

// The number of the RunTimeError a step raises, or 0 when it runs through.
int error_of(auto&& step) {
    try {
        step();
    } catch (const RunTimeError& e) {
        return e.number();
    }
    return 0;
}

// The number of records in an open or free list.
inline size_t list_length(const Channel* list) {
    size_t n = 0;
    for (; list; list = list->next)
        ++n;
    return n;
}

} // namespace qp::test
