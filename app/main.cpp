// quillprint: prints the Quillfold letter disk. The options choose the
// machine the run happens on (app/host_machine.h); the run itself is the
// print job's.
#include "app/command_line.h"
#include "app/disk_check.h"
#include "app/host_machine.h"
#include "app/operator_line.h"
#include "job/catalogue.h"
#include "platform/host/code_page.h"
#include "platform/host/process_start.h"

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The catalogue, one letter a line: its number and the name of its file.
void list_letters() {
    for (size_t i = 0; i < qp::LetterCatalogue::entry_count; ++i)
        std::printf("%3zu %.*s\n", i + 1, int(qp::LetterCatalogue::entries[i].size()),
                    qp::LetterCatalogue::entries[i].data());
}

} // namespace

int main(int argc, char** argv) {
    using namespace qp;
    // Standard input, output and error valid; a reader that goes away
    // (standard error's, a printer's) or a file size limit a write error,
    // not the end of the process.
    prepare_process();
    try {
        std::vector<std::string_view> arguments(argv + 1, argv + argc);
        CommandLine line = parse_command_line(arguments);
        switch (line.action) {
        case CommandLine::Action::help: std::fputs(usage_text, stdout); return 0;
        case CommandLine::Action::version: std::fputs(version_text, stdout); return 0;
        case CommandLine::Action::list_letters: list_letters(); return 0;
        case CommandLine::Action::usage_error: return usage_error(line.error);
        case CommandLine::Action::run:
        case CommandLine::Action::check: break;
        }
        if (std::string problem = check_directories(line.settings); !problem.empty())
            return setup_error(problem);
        if (line.action == CommandLine::Action::check)
            return check_disk(line.settings, LetterCatalogue::entries, stdout);
        if (std::string problem = select_code_page(line.settings.code_page); !problem.empty())
            return usage_error(problem);
        return run_on_host(line.settings);
    } catch (const std::exception& failure) {
        // The terminal is already back: its object has gone with the unwinding.
        tell(std::string("the run failed: ") + failure.what());
        return 3;
    } catch (...) {
        tell("the run failed");
        return 3;
    }
}
