/*
 * Connects the screen and the keyboard to the channel layer in two ways: as its console, and as
 * the devices KYBD and SCRN. The constructor fills one operation table per device with static
 * routines, and install hands both tables to the channels. Each routine finds its object again
 * through self, then works on the call's record, the screen or the channels' push-back slot, which
 * the KYBD routines share.
 */
#include "runtime/console/console_device.h"

namespace qp {

namespace {

// The pointer must be the `this` that the constructor stored as the tables' device; the cast does
// not check it.
ConsoleDevices& self(void* device) {
    return *static_cast<ConsoleDevices*>(device);
}

} // namespace

ConsoleDevices::ConsoleDevices(Screen& screen, Keyboard& keyboard, Channels& channels)
    : screen_(screen), keyboard_(keyboard), channels_(channels) {
    // Every operation not set here is one the device lacks.
    kybd_ops_.device = this;
    kybd_ops_.set(Op::open, kybd_open)
        .set(Op::close, close)
        .set(Op::push_back, kybd_push_back)
        .set(Op::read_char, kybd_read_char);
    scrn_ops_.device = this;
    scrn_ops_.set(Op::open, scrn_open)
        .set(Op::close, close)
        .set(Op::put_char, scrn_put_char)
        .set(Op::column, scrn_column)
        .set(Op::width, scrn_width);
}

void ConsoleDevices::install() {
    channels_.set_console(this);
    channels_.install_device(device_kybd, &kybd_ops_);
    channels_.install_device(device_scrn, &scrn_ops_);
}

uint16_t ConsoleDevices::kybd_open(void* device, const OpCall& call) {
    Channels& channels = self(device).channels_;
    const OpenRequest& request = *call.open;
    Channel* record =
        channels.create_channel(request.file_number, device_kybd, mode_input, 0, 0, request.mode);
    record->mode = request.mode;
    // Empties the slot, so that a character pushed back earlier is not the first one read from the
    // new file.
    channels.push_back_slot = Channels::PushBackSlot{};
    return 0;
}

uint16_t ConsoleDevices::kybd_push_back(void* device, const OpCall& call) {
    // The slot holds one character: a second push-back before a read replaces the first.
    self(device).channels_.push_back_slot = Channels::PushBackSlot{true, uint8_t(call.value)};
    return 0;
}

// As the console reads: the pushed-back character first, else a key, never
// the end mark.
uint16_t ConsoleDevices::kybd_read_char(void* device, const OpCall&) {
    ConsoleDevices& console = self(device);
    Channels::PushBackSlot& slot = console.channels_.push_back_slot;
    if (slot.full) {
        slot.full = false;
        return slot.character;
    }
    return console.read_char();
}

uint16_t ConsoleDevices::scrn_open(void* device, const OpCall& call) {
    ConsoleDevices& console = self(device);
    const OpenRequest& request = *call.open;
    // The screen takes "R" as "O".
    uint8_t mode = request.mode == mode_random ? uint8_t(mode_output) : request.mode;
    // The record takes the screen's width at opening; scrn_width asks the screen anew at each
    // call.
    Channel* record = console.channels_.create_channel(
        request.file_number, device_scrn, mode_output, console.screen_.console_width(), 0, mode);
    record->mode = mode;
    return 0;
}

uint16_t ConsoleDevices::scrn_put_char(void* device, const OpCall& call) {
    self(device).screen_.console_write_char(uint8_t(call.value));
    return 0;
}

uint16_t ConsoleDevices::scrn_column(void* device, const OpCall&) {
    return self(device).screen_.console_column();
}

uint16_t ConsoleDevices::scrn_width(void* device, const OpCall&) {
    return self(device).screen_.console_width();
}

uint16_t ConsoleDevices::close(void* device, const OpCall& call) {
    self(device).channels_.release_channel(call.record);
    return 0;
}

} // namespace qp
