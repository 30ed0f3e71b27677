// What the run is at, for a display of the host's own beside the PC's screen
// and paper (a terminal's title): told once per letter, never per line, and
// never shown on the screen or the paper.
#pragma once

#include <cstddef>
#include <string_view>

namespace qp {

class ProgressNotice {
public:
    virtual ~ProgressNotice() = default;
    // The run opens letter `number` of the `count` in the catalogue, whose
    // file is `name`, to print it.
    virtual void letter_opened(size_t number, size_t count, std::string_view name) = 0;

    // A notice that goes nowhere: a machine with no display for it.
    static ProgressNotice& none() {
        static struct : ProgressNotice {
            void letter_opened(size_t, size_t, std::string_view) override {}
        } nowhere;
        return nowhere;
    }
};

// Two displays told the same, in order (a terminal's title and the paper's
// outline).
class ProgressNotices : public ProgressNotice {
public:
    ProgressNotices(ProgressNotice& first, ProgressNotice& second)
        : first_(first), second_(second) {}
    void letter_opened(size_t number, size_t count, std::string_view name) override {
        first_.letter_opened(number, count, name);
        second_.letter_opened(number, count, name);
    }

private:
    ProgressNotice& first_;
    ProgressNotice& second_;
};

} // namespace qp
