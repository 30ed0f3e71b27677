// A console on the virtual machine: screen, keyboard and console devices
// wired as the run-time wires them, with a break hook that does what the
// run-time's does and a break stop that records and unwinds.
#pragma once

#include "platform/virtual/virtual_machine.h"
#include "runtime/channels/channels.h"
#include "runtime/console/console_device.h"
#include "runtime/console/keyboard.h"
#include "runtime/console/screen.h"
#include "runtime/run_state.h"

#include <string>
#include <vector>

namespace qp::test {

// Thrown by the test's break stop: the run would end here.
struct BreakStopped {};

// One entry of a key script: typed text, or an extended key (code 0).
struct Key {
    std::string text;
    uint8_t scan = 0;
};
inline const Key left{"", 0x4B}, right{"", 0x4D}, ins{"", 0x52}, del{"", 0x53}, end_key{"", 0x4F},
    ctrl_end{"", 0x75}, home{"", 0x47}, ctrl_home{"", 0x77}, up{"", 0x48}, down{"", 0x50},
    ctrl_right{"", 0x74}, ctrl_left{"", 0x73}, ctrl_pgdn{"", 0x76}, ctrl_enter{"", 0x1C},
    page_up{"", 0x49}, f1{"", 0x3B};

struct ConsoleFixture {
    explicit ConsoleFixture(uint8_t start_mode = 3) : vm(start_mode) {
        devices.install();
        vm.interrupts.break_vector = [](void* context) {
            auto& self = *static_cast<ConsoleFixture*>(context);
            self.on_break();
        };
        vm.interrupts.break_context = this;
        run.break_stop_routine = [](void* context) {
            ++static_cast<ConsoleFixture*>(context)->break_stops;
            throw BreakStopped{};
        };
        run.break_stop_context = this;
        screen.screen_init();
    }
    ConsoleFixture(const ConsoleFixture&) = delete;

    // The break hook: stop any tone, drop function-key text, set the flag.
    // Also notes the cursor as it stands at that moment.
    void on_break() {
        screen.stop_tone();
        keyboard.cancel_function_key_text();
        run.break_flag = true;
        cursor_at_break = {vm.video.cursor_start_line(), vm.video.cursor_hidden()};
    }

    void script(const std::vector<Key>& keys) {
        for (const Key& k : keys) {
            if (k.text.empty())
                vm.keyboard.extended(k.scan);
            else
                vm.keyboard.type(k.text);
        }
    }

    // The typed line in the line buffer, up to its zero byte.
    std::string line() const {
        std::string text;
        for (uint8_t c : run.line_buffer) {
            if (c == 0) break;
            text += char(c);
        }
        return text;
    }

    std::vector<unsigned> frequencies() const {
        std::vector<unsigned> f;
        for (const auto& tone : vm.speaker.tones)
            f.push_back(tone.frequency);
        return f;
    }

    VirtualMachine vm;
    Platform platform = vm.platform();
    RunState run;
    Channels channels;
    Screen screen{platform, run};
    Keyboard keyboard{platform, screen, channels, run};
    ConsoleDevices devices{screen, keyboard, channels};
    int break_stops = 0;
    struct CursorSeen {
        uint8_t start_line = 0;
        bool hidden = true;
    } cursor_at_break;
};

inline void write_text(Screen& screen, std::string_view text) {
    for (char c : text)
        screen.console_write_char(uint8_t(c));
}

} // namespace qp::test
