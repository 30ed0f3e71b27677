// Replays the fuzz targets' seed corpora and every input that once made a
// target fail (fuzz/regressions/<target>/) through the same checks, so that
// an old fault stays mended in every build, fuzzing or not.
#include "fuzz/checks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qp {
namespace {

namespace fs = std::filesystem;

struct Target {
    // Serves both as the folder name under fuzz/corpus and fuzz/regressions and as the test's name
    // suffix, so it must be unique and hold only letters, digits and underscores.
    const char* name;
    void (*check)(std::span<const uint8_t>);
};

const Target targets[] = {
    {"parse_number", fuzz::check_parse_number}, {"parse_file_spec", fuzz::check_parse_file_spec},
    {"file_reader", fuzz::check_file_reader},   {"key_decoder", fuzz::check_key_decoder},
    {"whole_run", fuzz::check_whole_run},       {"fat_image", fuzz::check_fat_image},
    {"face_file", fuzz::check_face_file},       {"paper_pdf", fuzz::check_paper_pdf},
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const Target& target, std::ostream* out) {
    *out << target.name;
}

std::vector<uint8_t> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Stream-buffer iterators keep whitespace bytes; a file that cannot be opened gives an empty
    // vector.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, SeedsAndOnceFailingInputsPassTheCheck) {
    const Target& target = GetParam();
    size_t inputs = 0;
    for (const char* kind : {"corpus", "regressions"}) {
        fs::path folder = fs::path(QP_SOURCE_DIR) / "fuzz" / kind / target.name;
        // Either folder may be absent; directory_iterator would throw on a missing one.
        if (!fs::is_directory(folder)) continue;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            SCOPED_TRACE(entry.path().string());
            std::vector<uint8_t> bytes = file_bytes(entry.path());
            // Catching per input lets the remaining files run after one throws, with the trace
            // naming the file.
            try {
                target.check(bytes);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
            ++inputs;
        }
    }
    // The count spans both folders, so this fails only when neither holds a regular file.
    EXPECT_GT(inputs, 0u) << "no seed corpus for " << target.name;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(targets),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace qp
