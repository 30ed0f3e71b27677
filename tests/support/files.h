// Files on the host for the tests: a file's whole content, a file written
// whole, a scratch directory that goes with everything in it, and commands
// of /bin/sh with their output.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qp::test {

namespace fs = std::filesystem;

// The bytes of a file; "" when it cannot be read.
inline std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// `text` as one word of /bin/sh.
inline std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The start of a printer command (for /bin/sh) that holds it until the file
// `go` is made, or 30 s have passed: the run waits for a printer slow to
// start reading until the test lets it go on.
inline std::string until_made(const std::string& go) {
    return "n=0; while [ ! -e " + shell_quoted(go) +
           " ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); done; ";
}

// What a shell command writes on its standard output, once it has ended;
// its wait status in `status` when asked.
inline std::string command_output(const std::string& command, int* status = nullptr) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, n);
        int ended = pclose(pipe);
        if (status) *status = ended;
    }
    return out;
}

// A fresh directory, removed with everything in it at the end. Throws when
// none can be made.
struct ScratchDir {
    fs::path path;
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "quillprint-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a directory in " +
                                     fs::temp_directory_path().string());
        path = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        // Put write and search permission back where a test took it away.
        for (auto it = fs::recursive_directory_iterator(path, ignored);
             it != fs::recursive_directory_iterator(); it.increment(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
};

} // namespace qp::test
