// Printing a letter's body lines: every character goes through the print
// services, the printer channel and the printer device to the host printer,
// as in a run, and the paper is written to /dev/null.
#include "platform/host/printer/printer_target.h"
#include "platform/virtual/virtual_machine.h"
#include "runtime/channels/print.h"
#include "runtime/channels/printer.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// The printer channel on the host printer; the other services on the
// recording machine.
struct Printing {
    qp::VirtualMachine vm;
    qp::HostPrinter host{{qp::PrinterTarget::Kind::path, "/dev/null"}};
    qp::Platform platform{vm.video, vm.keyboard, host,     vm.bios_data,
                          vm.dos,   vm.speaker,  vm.clock, vm.interrupts};
    qp::Channels channels;
    qp::Printer printer{platform, channels};
    qp::PrintServices print{channels};
    Printing() {
        printer.install();
        channels.device_start_steps();
    }
    ~Printing() { host.finish(); }
};

// Lines of business-letter length, 0 to 73 characters.
std::vector<std::string> body_lines() {
    std::vector<std::string> lines;
    const std::string words = "We thank you for your order of the 12th and confirm delivery "
                              "within the week; kindly remit the balance due.";
    for (int i = 0; i < 1000; ++i)
        lines.push_back(words.substr(0, size_t(i * 37 % 74)));
    return lines;
}

// A body line as the print run sends it: the tab to position 7, the line and
// its line end.
void BM_PrintBodyLine(benchmark::State& state) {
    Printing p;
    std::vector<std::string> lines = body_lines();
    size_t i = 0, bytes = 0;
    for (auto _ : state) {
        const std::string& line = lines[i];
        p.print.select_printer();
        p.print.print_tab(7);
        p.print.print_string_line(line);
        bytes += line.size() + 8;
        i = i + 1 == lines.size() ? 0 : i + 1;
    }
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_PrintBodyLine);

// print_string alone on a long item: the run of printing characters with the
// automatic line end at every 80th.
void BM_PrintStringLong(benchmark::State& state) {
    Printing p;
    std::string text(size_t(state.range(0)), 'x');
    p.print.select_printer();
    for (auto _ : state)
        p.print.print_string(text);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_PrintStringLong)->Arg(73)->Arg(255);

// One character at a time through the channel, for comparison: the path a
// control character or a device without a block routine takes.
void BM_PutCharOneByOne(benchmark::State& state) {
    Printing p;
    p.print.select_printer();
    uint8_t c = 'a';
    for (auto _ : state) {
        p.channels.channel_put_char(c);
        c = c == 'z' ? 'a' : uint8_t(c + 1);
    }
    state.SetBytesProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_PutCharOneByOne);

} // namespace
