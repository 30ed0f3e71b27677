// The whole machine as the run-time sees it: one reference per service.
#pragma once

#include "platform/bios.h"
#include "platform/dos.h"
#include "platform/interrupts.h"
#include "platform/progress.h"

namespace qp {

struct Platform {
    VideoBios& video;
    KeyboardBios& keyboard;
    PrinterBios& printer;
    BiosDataArea& bios_data;
    DosServices& dos;
    Speaker& speaker;
    TickClock& clock;
    Interrupts& interrupts;
    ProgressNotice& progress = ProgressNotice::none();
};

} // namespace qp
