// Reading a letter file line by line: every byte of every letter goes through
// the line reader, one 128-byte record per DOS read.
#include "platform/virtual/virtual_machine.h"
#include "runtime/channels/files.h"
#include "tests/support/virtual_files.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// A letter of `lines` lines of typical business-letter length, ended by 1Ah.
std::string letter(int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) {
        text += "We thank you for your order of the 12th and confirm delivery";
        text += std::string(size_t(i % 17), '.');
        text += "\r\n";
    }
    return text + "\x1a";
}

// Opens, reads to the end and closes one letter per iteration, as the print
// run does.
void BM_ReadLetter(benchmark::State& state) {
    qp::test::VirtualFiles r;
    qp::VirtualMachine& vm = r.vm;
    qp::Files& files = r.files;
    std::string content = letter(int(state.range(0)));
    vm.dos.add_file("LETTER", content);
    qp::StringVariable line;
    for (auto _ : state) {
        files.open_input(1, "LETTER", "I", 0);
        while (!files.at_end_of_file(1)) {
            files.select_input_file(1);
            files.read_line(line);
            benchmark::DoNotOptimize(line.view().data());
        }
        files.close_all();
        vm.dos.records_read.clear(); // the recording machine's log, not the reader's cost
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(content.size()));
}
BENCHMARK(BM_ReadLetter)->Arg(40)->Arg(400);

// The line reader alone on one long run of lines, no open or close.
void BM_LineReader(benchmark::State& state) {
    qp::test::VirtualFiles r;
    qp::VirtualMachine& vm = r.vm;
    qp::Files& files = r.files;
    std::string content = letter(20000);
    vm.dos.add_file("LONG", content);
    files.open_input(1, "LONG", "I", 0);
    files.select_input_file(1);
    size_t bytes = 0;
    for (auto _ : state) {
        if (files.at_end_of_file(1)) {
            state.PauseTiming();
            files.close_all();
            vm.dos.records_read.clear();
            files.open_input(1, "LONG", "I", 0);
            files.select_input_file(1);
            state.ResumeTiming();
        }
        bytes += files.line_reader() + 2;
    }
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_LineReader);

} // namespace
