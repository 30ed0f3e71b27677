// The console as the channel layer sees it (screen out, keyboard in, no
// channel record), and the two console devices a file number can be opened
// on: KYBD (input) and SCRN (output).
#pragma once

#include "runtime/channels/channels.h"
#include "runtime/console/keyboard.h"
#include "runtime/console/screen.h"

namespace qp {

class ConsoleDevices : public ConsoleDevice {
public:
    ConsoleDevices(Screen& screen, Keyboard& keyboard, Channels& channels);
    ConsoleDevices(const ConsoleDevices&) = delete;

    // Makes this the console of `channels` and binds KYBD and SCRN.
    void install();

    void write_char(uint8_t c) override { screen_.console_write_char(c); }
    uint8_t column() override { return screen_.console_column(); }
    uint8_t width() override { return screen_.console_width(); }
    uint8_t read_char() override { return keyboard_.read_key().code; } // no echo

    const DeviceOps& kybd_ops() const { return kybd_ops_; }
    const DeviceOps& scrn_ops() const { return scrn_ops_; }

private:
    static uint16_t kybd_open(void* device, const OpCall& call);
    static uint16_t kybd_push_back(void* device, const OpCall& call);
    static uint16_t kybd_read_char(void* device, const OpCall& call);
    static uint16_t scrn_open(void* device, const OpCall& call);
    static uint16_t scrn_put_char(void* device, const OpCall& call);
    static uint16_t scrn_column(void* device, const OpCall& call);
    static uint16_t scrn_width(void* device, const OpCall& call);
    static uint16_t close(void* device, const OpCall& call);

    Screen& screen_;
    Keyboard& keyboard_;
    Channels& channels_;
    DeviceOps kybd_ops_;
    DeviceOps scrn_ops_;
};

} // namespace qp
