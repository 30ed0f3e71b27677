// What must hold for any outside input: one check for each fuzz target. The
// fuzz targets call them on generated inputs; the replay test calls them on
// the seed corpora and on every input that once failed (fuzz/regressions/).
// A check throws CheckFailure when the input shows a fault; a crash, a hang or
// a sanitizer report is a fault too.
#pragma once

#include "tests/support/virtual_files.h"

#include "job/catalogue.h"
#include "job/print_job.h"
#include "platform/host/console/key_decoder.h"
#include "platform/host/disk/drive.h"
#include "platform/host/disk/fat_drive.h"
#include "platform/host/paper/font_file.h"
#include "platform/host/paper/paper.h"
#include "platform/host/paper/paper_pdf.h"
#include "platform/virtual/virtual_machine.h"
#include "runtime/channels/channels.h"
#include "runtime/channels/files.h"
#include "runtime/error.h"
#include "runtime/run_state.h"
#include "runtime/single.h"
#include "tests/support/console_fixture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace qp::fuzz {

struct CheckFailure : std::logic_error {
    using std::logic_error::logic_error;
};

inline void expect(bool holds, const std::string& what) {
    if (!holds) throw CheckFailure(what);
}

inline std::string_view as_text(std::span<const uint8_t> data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// The value of a Single as a double (exact: 24 bits fit).
inline double to_double(Single v) {
    if (v.is_zero()) return 0;
    uint32_t mantissa =
        0x800000u | uint32_t(v.bytes[2] & 0x7F) << 16 | uint32_t(v.bytes[1]) << 8 | v.bytes[0];
    double magnitude = std::ldexp(double(mantissa), int(v.bytes[3]) - 152);
    return v.negative() ? -magnitude : magnitude;
}

// ---- typed numbers: the number grammar, and numeric input on the keyboard ----

// The number grammar on arbitrary text: only Overflow may be raised; the
// reading position stays inside the text; the number ends where it says it
// does (the text cut there reads the same); the printed form of the value
// reads back to within its seven digits.
inline void check_number_text(std::string_view text) {
    ParsedNumber parsed;
    try {
        parsed = parse_number(text, 0);
    } catch (const RunTimeError& e) {
        expect(e.number() == err_overflow,
               "parse_number raised error " + std::to_string(e.number()) + " (only Overflow)");
        return;
    }
    expect(parsed.position <= text.size(), "reading position beyond the text");

    ParsedNumber cut = parse_number(text.substr(0, parsed.position), 0);
    expect(cut.value == parsed.value && cut.position == parsed.position,
           "the text cut at the number's end reads differently");

    NumberText printed = number_text(parsed.value);
    expect(printed.length >= 2 && printed.length <= 13, "printed form of 2 to 13 characters");
    ParsedNumber again;
    try {
        again = parse_number(printed.view(), 0);
    } catch (const RunTimeError&) {
        throw CheckFailure("the printed form " + std::string(printed.view()) +
                           " does not read back");
    }
    expect(again.position == printed.length, "the printed form reads back in part");
    double was = to_double(parsed.value), is = to_double(again.value);
    // Seven significant digits: within half a unit of the seventh digit, and
    // the rounding of the read-back value to 24 bits on top.
    bool near = std::fabs(is - was) <= std::fabs(was) * 6e-7 ||
                (is == 0 && std::fabs(was) < 3e-39); // the smallest values round away
    expect(near,
           "the printed form " + std::string(printed.view()) + " reads back as another value");
}

// Numeric input driven by keys: each input byte is a typed key, except that
// a zero byte makes the byte after it the scan code of an extended key; the
// keys run out with a break. Whatever is typed, the line stays within 255
// characters, the cursor on the screen, and the entry ends either with a break
// or with the value the grammar gives for the whole typed line.
inline void check_numeric_input(std::span<const uint8_t> data) {
    test::ConsoleFixture console;
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == 0 && i + 1 < data.size())
            console.vm.keyboard.extended(data[++i]);
        else
            console.vm.keyboard.press(data[i], 0);
    }
    Single item;
    bool broke = false;
    try {
        console.keyboard.input_number("", item);
    } catch (const test::BreakStopped&) {
        broke = true;
    }
    const LineEntry& entry = console.keyboard.line_entry();
    expect(entry.cursor_index <= entry.length, "the line's cursor beyond its end");
    expect(console.vm.video.cursor_row() < VirtualVideo::rows &&
               console.vm.video.cursor_column() < console.vm.video.width(),
           "the cursor off the screen");
    const auto& buffer = console.run.line_buffer;
    auto zero = std::find(buffer.begin(), buffer.end(), uint8_t(0));
    expect(zero != buffer.end(), "the line buffer without its zero byte");
    if (broke) return;
    expect(console.run.error_handler == ErrorHandler::report_error,
           "the overflow recovery still in force after the entry");
    std::string_view line(reinterpret_cast<const char*>(buffer.data()), zero - buffer.begin());
    ParsedNumber parsed = parse_number(line, 0);
    expect(parsed.value == item, "the entry's value is not the grammar's value of the line");
    expect(line.find_first_not_of(" \t\n", parsed.position) == std::string_view::npos,
           "an entry taken with text after its number");
}

inline void check_parse_number(std::span<const uint8_t> data) {
    check_number_text(as_text(data));
    check_numeric_input(data.first(std::min<size_t>(data.size(), 4096)));
}

// ---- file names ----

// Any name text: only the bad-name errors; a drive within A to Y; name and
// extension of printable characters without a point, taken in order from the
// text; the same answer every time. A disk-file name then opens or is not
// found, nothing else.
inline void check_parse_file_spec(std::span<const uint8_t> data) {
    std::string_view text = as_text(data);
    FileSpec file_spec;
    try {
        file_spec = parse_file_spec(text);
    } catch (const RunTimeError& e) {
        expect(e.number() == err_bad_file_number || e.number() == err_bad_file_name,
               "parse_file_spec raised error " + std::to_string(e.number()));
        return;
    }
    expect(file_spec.drive <= 25, "drive beyond Y");
    expect(file_spec.device == 0 || file_spec.drive == 0, "a device with a drive");
    FileSpec again = parse_file_spec(text);
    expect(again.drive == file_spec.drive && again.device == file_spec.device &&
               again.name == file_spec.name && again.extension == file_spec.extension,
           "the same name parsed twice differs");
    if (file_spec.device != 0) return;

    std::string stored(file_spec.name.begin(), file_spec.name.end());
    stored.append(file_spec.extension.begin(), file_spec.extension.end());
    size_t at = 0;
    for (char c : stored) {
        expect(uint8_t(c) >= 0x20 && c != '.', "a control character or a point stored");
        if (c == ' ') continue;
        at = text.find(c, at);
        expect(at != std::string_view::npos, "a stored character not taken in order from the text");
        ++at;
    }

    test::VirtualFiles disk;
    auto [vm, channels, files] = disk.parts(); // references into the set-up
    vm.dos.add_file(file_spec.drive, "LETTER", "Dear Sir\r\n\x1a");
    try {
        files.open_input(1, text, "I", 0);
    } catch (const RunTimeError& e) {
        expect(e.number() == err_file_not_found,
               "a parsed disk-file name gave error " + std::to_string(e.number()));
    }
    files.close_all();
    expect(vm.dos.open_files() == 0, "a file left open after close_all");
}

// ---- the file reader ----

// DOS's disk errors as the run's critical-error hook turns them into errors.
inline void raise_disk_error(void*, uint8_t code) {
    raise_error(code == critical_write_protect     ? err_disk_write_protect
                : code == critical_drive_not_ready ? err_disk_not_ready
                                                   : err_disk_media_error);
}

// Input: a fault byte, then the letter's content. A fault byte with its top
// bit set injects a disk error (code in bits 5-6) at the nth DOS call (n in
// bits 0-3, plus one) of the kind in bit 4 (read, or else close); without it
// the disk is sound. Read the way the print run reads a letter, every line
// holds at most 255 characters and no NUL, the lines never hold more
// characters than the file, the end is always reached, and the file is
// closed at the end whatever happened.
inline void check_file_reader(std::span<const uint8_t> data) {
    uint8_t fault = data.empty() ? 0 : data[0];
    std::string_view content = as_text(data.empty() ? data : data.subspan(1));

    test::VirtualFiles disk;
    auto [vm, channels, files] = disk.parts(); // references into the set-up
    vm.interrupts.critical_error_vector = raise_disk_error;
    vm.dos.add_file("LETTER", content);
    if (fault & 0x80)
        vm.dos.inject_critical_error(fault & 0x10 ? VirtualDos::Call::read
                                                  : VirtualDos::Call::close,
                                     (fault & 0x0F) + 1, uint8_t((fault >> 5) & 0x03));

    bool failed = false, failed_close = false;
    size_t lines = 0, characters = 0;
    try {
        files.open_input(1, "LETTER", "I", 0);
        StringVariable line;
        while (!files.at_end_of_file(1)) {
            files.select_input_file(1);
            files.read_line(line);
            expect(line.size() <= 255, "a line of more than 255 characters");
            expect(line.view().find('\0') == std::string_view::npos, "a NUL in a line");
            characters += line.size();
            // Every line but the last takes at least one byte of the file.
            expect(++lines <= content.size() + 1, "the reader does not reach the end");
        }
        expect(characters <= content.size(), "more characters read than the file holds");
        files.close_all();
    } catch (const RunTimeError& e) {
        expect(fault & 0x80, "a sound disk gave error " + std::to_string(e.number()));
        expect(e.number() >= err_disk_write_protect && e.number() <= err_disk_media_error,
               "a disk fault gave error " + std::to_string(e.number()));
        failed = true;
        failed_close = !(fault & 0x10) && channels.open_list() == nullptr;
    }
    if (failed) {
        // The end of the run closes the files; a close that failed is tried
        // once more there.
        for (int attempt = 0; attempt < 2 && channels.open_list(); ++attempt) {
            try {
                files.close_all();
            } catch (const RunTimeError&) {
            }
        }
    }
    expect(!channels.open_list(), "a channel left open");
    // A close that DOS abandoned leaves its file as it was; every other file
    // is closed.
    expect(vm.dos.open_files() == (failed_close ? 1 : 0), "a file left open on the disk");
}

// ---- the host key decoder ----

// Input: a control byte (bit 0: the terminal or the piped source; the rest
// seeds the split points), then the bytes that arrive. However the bytes are
// split, the same keys come out; nothing is held once the input has expired.
inline void check_key_decoder(std::span<const uint8_t> data) {
    uint8_t control = data.empty() ? 0 : data[0];
    std::string_view bytes = as_text(data.empty() ? data : data.subspan(1));
    auto source = (control & 1) ? KeyDecoder::Source::terminal : KeyDecoder::Source::stream;

    auto decode = [&](uint32_t seed) {
        KeyDecoder decoder(source);
        decoder.add_sequence("\x1b[11~", KeyStroke{0, 0x3B}); // F1 as some terminals send it
        decoder.add_sequence("\x1bOP", KeyStroke{0, 0x3B});
        decoder.add_sequence("\x1b[[A", KeyStroke{0, 0x3B});
        std::vector<KeyStroke> keys;
        auto take = [&] {
            while (auto key = decoder.next())
                keys.push_back(*key);
            expect(!decoder.has_key(), "a key left after next() answered none");
        };
        size_t at = 0;
        while (at < bytes.size()) {
            size_t piece = bytes.size() - at;
            if (seed != 0) {
                seed = seed * 1103515245u + 12345u;
                piece = std::min<size_t>(piece, 1 + (seed >> 16) % 5);
            }
            decoder.feed(bytes.substr(at, piece));
            at += piece;
            take();
        }
        decoder.expire();
        take();
        expect(!decoder.waiting_for_more(), "bytes held after the input expired");
        return keys;
    };

    std::vector<KeyStroke> whole = decode(0), split = decode(control | 0x100u);
    auto same = [](const KeyStroke& a, const KeyStroke& b) {
        return a.code == b.code && a.scan == b.scan;
    };
    expect(std::equal(whole.begin(), whole.end(), split.begin(), split.end(), same),
           "the keys depend on how the bytes were split");
    expect(whole.size() <= bytes.size(), "more keys than bytes");
}

// ---- a whole run ----

// Input: a count n, then n bytes of keys (a zero byte makes the byte after it
// the scan code of an extended key; the keys run out with a break), then a
// printer byte (top bit set: from the character numbered by the next byte
// times 16 on, the printer answers the status in bits 0-6), then the text of
// the catalogue's last two letters (the others are missing). Whatever comes,
// the run ends once, with status 0 or 3; a status of 3 is explained on the
// screen; a normal end has printed the last letter; and on every way out the
// letter file is closed, the tone stopped, the cursor shown and the interrupt
// vectors put back.
inline void check_whole_run(std::span<const uint8_t> data) {
    size_t at = 0;
    auto next = [&]() -> uint8_t { return at < data.size() ? data[at++] : 0; };
    VirtualMachine vm;
    size_t keys = next();
    for (size_t i = 0; i < keys && at < data.size(); ++i) {
        uint8_t key = next();
        if (key == 0 && at < data.size())
            vm.keyboard.extended(next());
        else
            vm.keyboard.press(key, 0);
    }
    uint8_t printer = next();
    if (printer & 0x80) vm.printer.answer_from(size_t(next()) * 16, uint8_t(printer & 0x7F));
    std::string_view content = as_text(data.subspan(std::min(at, data.size())));
    const size_t last = LetterCatalogue::entry_count;
    for (size_t n : {last - 1, last})
        vm.dos.add_file(LetterCatalogue::entries[n - 1], content);

    Platform platform = vm.platform();
    uint8_t status;
    {
        PrintJob job(platform);
        status = job.run();
    }
    expect(status == 0 || status == 3, "end status " + std::to_string(status));
    expect(vm.bios_data.end_status == status, "the end status not left for DOS");
    std::string screen = vm.video.screen_text();
    if (status == 3)
        expect(screen.find(" at address ") != std::string::npos ||
                   screen.find("*Break*") != std::string::npos,
               "status 3 without a report or a break on the screen");
    const std::string& paper = vm.printer.paper[0];
    expect(paper.compare(0, 8, std::string("\r\n\r\n\r\n\r\n"), 0,
                         std::min<size_t>(8, paper.size())) == 0,
           "the paper does not begin with the margin lines");
    if (status == 0)
        expect(paper.find(" " + std::to_string(last) + " File Name: " +
                          std::string(LetterCatalogue::entries[last - 1])) != std::string::npos,
               "a normal end without the last letter");
    expect(vm.dos.open_files() == 0, "a letter file left open");
    expect(!vm.speaker.sounding(), "a tone left sounding");
    expect(!vm.video.cursor_hidden(), "the cursor left hidden");
    expect(vm.interrupts.break_vector == nullptr && vm.interrupts.critical_error_vector == nullptr,
           "the interrupt vectors not put back");
}

// ---- a disk image: the FAT reader on any bytes ----

// The first 11 bytes are the name and extension to open, the rest the disk.
// Whatever the disk holds, the start-up check and every open and read give
// one of DOS's answers or a disk fault, never more data than the size the
// open gave, and each read ends.
inline void check_fat_image(std::span<const uint8_t> data) {
    if (data.size() < 11) return;
    Fcb fcb;
    std::copy_n(data.begin(), 11, fcb.bytes.begin() + Fcb::name_offset);
    std::span<const uint8_t> disk = data.subspan(11);

    int fd = ::memfd_create("disk", MFD_CLOEXEC);
    expect(fd >= 0, "no memory file for the disk");
    struct Closed {
        int fd;
        ~Closed() { ::close(fd); }
    } closed{fd};
    expect(::write(fd, disk.data(), disk.size()) == ssize_t(disk.size()), "the disk not written");
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    std::string what;
    std::optional<FatLayout> layout =
        fat_layout(disk.first(std::min(disk.size(), fat_layout_bytes)), &what);
    expect(layout.has_value() || !what.empty(), "no layout and nothing said of what was found");
    // An archival image's layout is that of the sectors libdsk reads from
    // it; whatever the start-up check says of one, it says it without fault.
    if (archival_format(disk) == ArchivalFormat::none)
        expect(fat_disk_problem(path).empty() == layout.has_value(),
               "the start-up check and the layout disagree");
    else
        fat_disk_problem(path);

    FatDrive drive(path);
    for (int open = 0; open < 2; ++open) { // the second open checks the disk is the same
        std::unique_ptr<DriveFile> file;
        try {
            file = drive.open(fcb);
        } catch (const DiskFault& fault) {
            expect(fault.code == critical_media_error || fault.code == critical_drive_not_ready,
                   "an open's fault is not a disk error: " + std::to_string(fault.code));
            continue;
        }
        if (!file) continue;
        const uint32_t size = fcb.word32(Fcb::file_size_offset);
        const uint32_t records = uint32_t((uint64_t(size) + 127) / 128);
        uint8_t dta[128];
        // A few records at the start, the end and past it, not every one of a
        // file the size field may make 4 GiB long.
        for (uint32_t record : {0u, 1u, 2u, records - 1, records, records + 1}) {
            uint8_t answer;
            try {
                answer = file->read_record(record, dta);
            } catch (const DiskFault& fault) {
                expect(fault.code == critical_media_error || fault.code == critical_drive_not_ready,
                       "a read's fault is not a disk error");
                continue;
            }
            const bool inside = record < records;
            expect(answer == (!inside                                   ? read_end_of_file
                              : record + 1 < records || size % 128 == 0 ? read_whole_record
                                                                        : read_partial_record),
                   "record " + std::to_string(record) + " of a file of " + std::to_string(size) +
                       " bytes answered " + std::to_string(answer));
        }
    }
}

// ---- a face file: its tables read within their bytes ----

// Whatever a face file holds (a typeface directory may hold any file), it is
// refused with a reason or read within its bytes: its glyphs are numbers it
// has, and the face the PDF embeds is a face file again (a TrueType subset
// keeps its metrics and outlines but no character map; a CFF face is
// embedded whole, and reads as it did).
inline void check_face_file(std::span<const uint8_t> data) {
    const std::string bytes(as_text(data));
    for (int index : {0, 1}) { // a collection's first and second face
        std::string why;
        std::optional<FontFile> face = FontFile::parse(bytes, index, why);
        if (!face) {
            expect(!why.empty(), "a face refused without a reason");
            continue;
        }
        std::vector<bool> used(size_t(face->glyph_count()), false);
        const char32_t chars[] = {U' ', U'A', U'B', U'\u2588', U'\u2554', U'\uFFFF', U'\U0001F600'};
        std::vector<uint16_t> glyphs;
        for (char32_t c : chars) {
            uint16_t gid = face->glyph(c);
            expect(gid == 0 || gid < face->glyph_count(), "a glyph the face does not have");
            face->advance(gid);
            glyphs.push_back(gid);
            if (gid < used.size()) used[gid] = true;
        }
        std::string embedded = face->embedded(used);
        std::string again_why;
        std::optional<FontFile> again = FontFile::parse(embedded, 0, again_why);
        if (face->cff()) {
            expect(again.has_value(), "the CFF face embedded whole does not read: " + again_why);
            for (size_t i = 0; i < glyphs.size(); ++i)
                expect(again->glyph(chars[i]) == glyphs[i], "the whole face maps another glyph");
        } else {
            expect(!again && (again_why == "it has no Unicode character map" ||
                              again_why == "it has no outlines"),
                   "the subset is no face file: " + again_why);
        }
    }
}

// ---- the PDF pages: any paper, drawn ----

// A control byte (its low bit: A4 paper, else US Letter) and the bytes the
// printer is sent, with a disk label and a letter's title taken from them
// too: every sheet the paper gives becomes a page, and the document is whole:
// it starts as a PDF and ends with its trailer, and each object the
// cross-reference table lists stands where it says.
inline void check_paper_pdf(std::span<const uint8_t> data) {
    if (data.empty()) return;
    const std::string_view bytes = as_text(data.subspan(1));
    Paper paper(data[0] & 1 ? PaperSize::a4 : PaperSize::letter);
    std::string pdf;
    PdfDocument document(pdf_page_layout(paper.format()),
                         [&pdf](const unsigned char* chunk, size_t size) {
                             pdf.append(reinterpret_cast<const char*>(chunk), size);
                             return true;
                         });
    const std::string label(bytes.substr(0, 11));
    document.describe({"Quillfold letters 1-106", label, ""});
    paper.feed(bytes);
    int sheets = 0;
    for (const PaperPage& sheet : paper.take_sheets()) {
        if (sheets == 0) document.add_outline(label, 1, int(bytes.size() % 80));
        expect(document.add_page(sheet), "a page refused: " + document.error());
        ++sheets;
    }
    expect(document.finish(), "the document not finished: " + document.error());
    expect(document.pages() == sheets, "not a page a sheet");
    expect(pdf.starts_with("%PDF-1.") && pdf.ends_with("%%EOF\n"), "not a whole PDF document");
    size_t startxref = pdf.rfind("startxref\n");
    expect(startxref != std::string::npos, "no startxref");
    size_t xref = 0;
    const char* number = pdf.data() + startxref + 10;
    std::from_chars(number, pdf.data() + pdf.size(), xref);
    expect(pdf.compare(xref, 5, "xref\n") == 0, "startxref points elsewhere than the table");
    // "xref\n0 N\n" then N entries of 20 bytes: "oooooooooo ggggg n \n".
    size_t count = 0;
    const char* counted = pdf.data() + xref + 7;
    std::from_chars(counted, pdf.data() + pdf.size(), count);
    size_t entries = pdf.find('\n', xref + 5) + 1;
    expect(entries + 20 * count <= pdf.size(), "the table runs past the end");
    for (size_t i = 1; i < count; ++i) {
        std::string_view entry(pdf.data() + entries + 20 * i, 20);
        if (entry[17] != 'n') continue;
        size_t offset = 0;
        std::from_chars(entry.data(), entry.data() + 10, offset);
        std::string object = std::to_string(i) + " 0 obj";
        expect(pdf.compare(offset, object.size(), object) == 0,
               "object " + std::to_string(i) + " is not where the table says");
    }
}

} // namespace qp::fuzz
