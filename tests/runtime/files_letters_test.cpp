// Every letter of the bundled sample disk read the way the print run reads it:
// the lines must be the file's CR LF lines, each whole, and nothing more.
#include "job/catalogue.h"
#include "platform/virtual/virtual_machine.h"
#include "runtime/channels/files.h"
#include "tests/support/files.h"
#include "tests/support/virtual_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace qp {
namespace {

namespace fs = std::filesystem;
using test::file_text;

// The lines of a text of CR LF lines ended by 1Ah, split plainly.
std::vector<std::string> plain_lines(const std::string& bytes) {
    std::vector<std::string> lines;
    std::string text = bytes.substr(0, bytes.find('\x1a'));
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

TEST(SampleLettersTest, ReadBackAsTheirLines) {
    const fs::path disk = fs::path(QP_SOURCE_DIR) / "examples" / "letters";
    test::VirtualFiles machine;
    auto [vm, channels, files] = machine.parts();
    std::set<std::string> names(LetterCatalogue::entries.begin(), LetterCatalogue::entries.end());
    for (const std::string& name : names)
        vm.dos.add_file(name, file_text(disk / name));

    StringVariable line;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        vm.dos.records_read.clear();
        files.open_input(1, name, "I", 0);
        std::vector<std::string> lines;
        while (!files.at_end_of_file(1)) {
            files.select_input_file(1);
            files.read_line(line);
            lines.push_back(std::string(line.view()));
        }
        files.close_all();
        const std::string bytes = *vm.dos.file(0, name);
        EXPECT_EQ(lines, plain_lines(bytes));
        // Ended by the 1Ah, so no read beyond the record that holds it.
        EXPECT_EQ(vm.dos.records_read.size(), (bytes.size() + 127) / 128);
    }
    EXPECT_EQ(channels.open_list(), nullptr);
    EXPECT_EQ(vm.dos.open_files(), 0);
}

} // namespace
} // namespace qp
