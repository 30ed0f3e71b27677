#include "app/letter_guard.h"

#include "platform/host/disk/drive.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace qp {

namespace {

bool is_letter_name(std::string_view entry, std::span<const std::string_view> names) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view name) { return same_letters(entry, name); });
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The entry of `directory` that is `target` and a letter's name, or empty.
std::string letter_entry(const std::string& directory, const struct stat& target,
                         std::span<const std::string_view> names) {
    DIR* listing = ::opendir(directory.c_str());
    if (!listing) return {};
    std::string found;
    while (dirent* entry = ::readdir(listing)) {
        if (!is_letter_name(entry->d_name, names)) continue;
        struct stat st {};
        std::string path = directory + "/" + entry->d_name;
        if (::stat(path.c_str(), &st) == 0 && same_file(st, target)) {
            found = entry->d_name;
            break;
        }
    }
    ::closedir(listing);
    return found;
}

} // namespace

std::string letter_target_problem(const std::string& path,
                                  const std::vector<std::string>& directories,
                                  std::span<const std::string_view> names) {
    auto refusal = [&](const std::string& letter, const std::string& directory) {
        return "the printer target " + path + " is the letter " + letter + " of " + directory +
               ": the letter disk is never written";
    };
    struct stat target {};
    if (::stat(path.c_str(), &target) == 0) {
        if (!S_ISREG(target.st_mode)) return {}; // a device or a FIFO is no letter
        for (const std::string& directory : directories)
            if (std::string letter = letter_entry(directory, target, names); !letter.empty())
                return refusal(letter, directory);
        return {};
    }
    if (errno != ENOENT) return {}; // opening it will tell what is wrong
    // A new file: its directory and its name.
    size_t slash = path.find_last_of('/');
    std::string parent = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    struct stat parent_st {};
    if (!is_letter_name(name, names) || ::stat(parent.c_str(), &parent_st) != 0) return {};
    for (const std::string& directory : directories) {
        struct stat st {};
        if (::stat(directory.c_str(), &st) == 0 && same_file(st, parent_st))
            return refusal(name, directory);
    }
    return {};
}

} // namespace qp
