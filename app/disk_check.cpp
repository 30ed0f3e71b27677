#include "app/disk_check.h"

#include "platform/dos.h"
#include "platform/host/disk/drives.h"
#include "platform/interrupts.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace qp {

namespace {

// What the check found of one file.
struct Finding {
    bool found = false;
    bool readable = false;
    uint32_t size = 0;
    std::string failure; // as the run's report tells it: "is not on the disk ..."
};

// The critical-error hook of the check: it notes the error and lets the DOS
// call answer as failed, where the run's own handler would end the run.
void note_critical_error(void* context, uint8_t code) {
    *static_cast<int*>(context) = code;
}

Finding read_whole(HostDrives& drives, int& critical, std::string_view name) {
    Fcb fcb;
    fcb.bytes[Fcb::drive_offset] = 0; // the default drive, as the catalogue's names are
    std::fill_n(fcb.bytes.begin() + Fcb::name_offset, 11, ' ');
    std::copy_n(name.begin(), std::min<size_t>(name.size(), 8),
                fcb.bytes.begin() + Fcb::name_offset);
    Finding finding;
    critical = -1;
    if (drives.open_file(fcb) != 0) {
        // A disk error on the way is a file that cannot be read, not one
        // that is missing.
        finding.found = critical >= 0;
        finding.failure = drives.last_failure();
        return finding;
    }
    finding.found = true;
    finding.size = fcb.word32(Fcb::file_size_offset);
    std::array<uint8_t, 128> record{};
    drives.set_disk_transfer_address(record.data());
    finding.readable = true;
    for (uint32_t n = 0;; ++n) {
        fcb.set_random_record(n);
        uint8_t answer = drives.random_read(fcb);
        if (critical >= 0) {
            finding.readable = false;
            finding.failure = drives.last_failure();
            break;
        }
        if (answer != read_whole_record) break;
    }
    drives.close_file(fcb);
    return finding;
}

// The names of a summary, the first few of a longer list and how many more.
std::string named(const std::vector<std::string>& names) {
    constexpr size_t shown = 8;
    std::string text;
    for (size_t i = 0; i < names.size() && i < shown; ++i)
        text += (i ? ", " : "") + names[i];
    if (names.size() > shown) text += " and " + std::to_string(names.size() - shown) + " more";
    return text;
}

} // namespace

int check_disk(const MachineSettings& settings, std::span<const std::string_view> entries,
               std::FILE* out) {
    Interrupts interrupts;
    int critical = -1;
    interrupts.critical_error_vector = note_critical_error;
    interrupts.critical_error_context = &critical;
    HostDrives drives(interrupts, settings.disk, settings.drives);

    std::vector<Finding> findings(entries.size());
    std::vector<size_t> first_of(entries.size()); // the first entry of the same file
    size_t files = 0, readable_files = 0, letters = 0;
    std::vector<std::string> missing, unreadable;
    for (size_t i = 0; i < entries.size(); ++i) {
        first_of[i] = i;
        for (size_t j = 0; j < i; ++j)
            if (same_letters(entries[j], entries[i])) {
                first_of[i] = j;
                break;
            }
        if (first_of[i] == i) {
            findings[i] = read_whole(drives, critical, entries[i]);
            ++files;
            if (findings[i].readable)
                ++readable_files;
            else
                (findings[i].found ? unreadable : missing).emplace_back(entries[i]);
        }
        const Finding& finding = findings[first_of[i]];
        if (finding.readable) ++letters;
        std::string said =
            finding.readable ? std::to_string(finding.size) + " bytes" : finding.failure;
        std::fprintf(out, "%3zu %-8.*s %s\n", i + 1, int(entries[i].size()), entries[i].data(),
                     said.c_str());
    }
    std::string problems;
    for (auto [said, names] : {std::pair{"missing: ", &missing}, {"unreadable: ", &unreadable}}) {
        if (names->empty()) continue;
        if (!problems.empty()) problems += "; ";
        problems += said + named(*names);
    }
    std::string summary =
        std::to_string(readable_files) + " of " + std::to_string(files) + " files readable";
    if (!problems.empty()) summary += " (" + problems + ")";
    summary += "; ";
    if (letters != entries.size()) summary += std::to_string(letters) + " of ";
    summary += std::to_string(entries.size()) + " letters will print";
    std::fprintf(out, "%s\n", summary.c_str());
    std::fflush(out);
    return letters == entries.size() ? 0 : 1;
}

} // namespace qp
