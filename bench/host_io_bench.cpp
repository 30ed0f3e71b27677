// The host's printer targets and drives at full speed: every character of the
// paper is one BIOS call, every 128-byte record one DOS read.
#include "platform/host/disk/drives.h"
#include "platform/host/printer/printer_target.h"
#include "tests/support/files.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const std::string line = "      We thank you for your order of the 12th and confirm delivery.\r\n";

// Prints 16 MiB of letter lines per iteration, then finishes the paper.
void print_paper(benchmark::State& state, const qp::PrinterTarget& target) {
    constexpr size_t paper_size = 16 << 20;
    for (auto _ : state) {
        qp::HostPrinter printer(target);
        for (size_t n = 0; n < paper_size; n += line.size())
            for (char c : line)
                benchmark::DoNotOptimize(printer.print_char(0, uint8_t(c)));
        printer.finish();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(paper_size));
}

void BM_PrintToFile(benchmark::State& state) {
    qp::test::ScratchDir dir;
    fs::path paper = dir.path / "LPT1.PRN";
    print_paper(state, {qp::PrinterTarget::Kind::path, paper.string()});
}
BENCHMARK(BM_PrintToFile)->Unit(benchmark::kMillisecond);

void BM_PrintToDevNull(benchmark::State& state) {
    print_paper(state, {qp::PrinterTarget::Kind::path, "/dev/null"});
}
BENCHMARK(BM_PrintToDevNull)->Unit(benchmark::kMillisecond);

void BM_PrintToCommand(benchmark::State& state) {
    print_paper(state, {qp::PrinterTarget::Kind::command, "cat > /dev/null"});
}
BENCHMARK(BM_PrintToCommand)->Unit(benchmark::kMillisecond);

constexpr size_t record_file_size = 4 << 20;

// A 4 MiB letter of lines, written to `path`.
void write_letter(const fs::path& path) {
    std::ofstream out(path, std::ios::binary);
    for (size_t n = 0; n < record_file_size; n += line.size())
        out << line;
}

// Reads the drive's LETTER record by record, once per iteration.
void read_records(benchmark::State& state, const std::string& disk) {
    qp::Interrupts interrupts;
    qp::HostDrives drives(interrupts, disk, {});
    uint8_t dta[128];
    drives.set_disk_transfer_address(dta);
    for (auto _ : state) {
        qp::Fcb fcb;
        std::fill_n(fcb.bytes.begin() + qp::Fcb::name_offset, 11, ' ');
        std::string_view name = "LETTER";
        std::copy(name.begin(), name.end(), fcb.bytes.begin() + qp::Fcb::name_offset);
        drives.open_file(fcb);
        for (uint32_t record = 0;; ++record) {
            fcb.set_random_record(record);
            if (drives.random_read(fcb) != qp::read_whole_record) break;
            benchmark::DoNotOptimize(dta[0]);
        }
        drives.close_file(fcb);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(record_file_size));
}

// Reads a 4 MiB file record by record through a drive directory.
void BM_ReadRecords(benchmark::State& state) {
    qp::test::ScratchDir dir;
    write_letter(dir.path / "LETTER");
    read_records(state, dir.path.string());
}
BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond);

// The same file on a FAT16 disk image, its clusters followed through the FAT.
void BM_ReadRecordsFromImage(benchmark::State& state) {
    qp::test::ScratchDir dir;
    write_letter(dir.path / "LETTER");
    fs::path image = dir.path / "disk.img";
    std::string make = "PATH=\"$PATH:/usr/sbin:/sbin\" mkfs.fat -C -F 16 '" + image.string() +
                       "' 16384 >/dev/null && mcopy -i '" + image.string() + "' '" +
                       (dir.path / "LETTER").string() + "' ::LETTER";
    if (std::system(make.c_str()) != 0) {
        state.SkipWithError("mkfs.fat and mcopy (dosfstools, mtools) are needed");
        return;
    }
    read_records(state, image.string());
}
BENCHMARK(BM_ReadRecordsFromImage)->Unit(benchmark::kMillisecond);

} // namespace
