#include "app/letter_guard.h"

#include "platform/host/disk/drive.h"
#include "platform/host/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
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

// The device and inode of the file behind a loop device, when `device` is
// one with a file attached. The kernel's own answer first (it names the file
// by device and inode, whatever has become of its name), then the name the
// loop device's sysfs entry gives.
struct Backing {
    dev_t device;
    ino_t inode;
};
std::optional<Backing> loop_backing(const std::string& path, const struct stat& device) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd) {
        loop_info64 info{};
        if (::ioctl(fd.get(), LOOP_GET_STATUS64, &info) == 0)
            return Backing{dev_t(info.lo_device), ino_t(info.lo_inode)};
        if (errno == ENXIO || errno == ENOTTY || errno == EINVAL)
            return std::nullopt; // a loop device with nothing attached, or no loop device
    }
    std::ifstream sysfs("/sys/dev/block/" + std::to_string(major(device.st_rdev)) + ":" +
                        std::to_string(minor(device.st_rdev)) + "/loop/backing_file");
    std::string backing;
    if (!std::getline(sysfs, backing) || backing.empty()) return std::nullopt;
    struct stat st {};
    if (::stat(backing.c_str(), &st) != 0) return std::nullopt;
    return Backing{st.st_dev, st.st_ino};
}

bool backed_by(const std::optional<Backing>& backing, const struct stat& file) {
    return backing && backing->device == file.st_dev && backing->inode == file.st_ino;
}

// Why the existing file `target` may not take the paper, or empty. `subject`
// names it in the message, `path` opens it.
std::string existing_target_problem(const std::string& subject, const std::string& path,
                                    const struct stat& target,
                                    const std::vector<std::string>& drives,
                                    std::span<const std::string_view> names) {
    // "SUBJECT is WHAT DRIVE: the letter disk is never written".
    auto refusal = [&subject](std::string_view what, const std::string& drive) {
        std::string text = subject;
        text.append(" is ").append(what).append(drive);
        text.append(": the letter disk is never written");
        return text;
    };
    for (const std::string& drive : drives) {
        struct stat st {};
        if (::stat(drive.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (!S_ISREG(target.st_mode)) continue; // a device or a FIFO is no letter
            if (std::string letter = letter_entry(drive, target, names); !letter.empty())
                return refusal(letter.insert(0, "the letter ").append(" of "), drive);
            continue;
        }
        if (S_ISREG(st.st_mode) && same_file(st, target)) return refusal("the disk image ", drive);
        if (S_ISBLK(st.st_mode) && S_ISBLK(target.st_mode) && st.st_rdev == target.st_rdev)
            return refusal("the disk ", drive);
        if (S_ISBLK(st.st_mode) && S_ISREG(target.st_mode) &&
            backed_by(loop_backing(drive, st), target))
            return refusal("the image behind the disk ", drive);
        if (S_ISREG(st.st_mode) && S_ISBLK(target.st_mode) &&
            backed_by(loop_backing(path, target), st))
            return refusal("a loop device over the disk image ", drive);
    }
    if (S_ISBLK(target.st_mode))
        return subject +
               " is a disk (a block device), which is never written: a printer is a file, a "
               "character device, a FIFO, a socket, a command or a spooler";
    return {};
}

} // namespace

std::string letter_target_problem(const std::string& path, const std::vector<std::string>& drives,
                                  std::span<const std::string_view> names) {
    struct stat target {};
    if (::stat(path.c_str(), &target) == 0)
        return existing_target_problem("the printer target " + path, path, target, drives, names);
    if (errno != ENOENT) return {}; // opening it will tell what is wrong
    // A new file: its directory and its name.
    size_t slash = path.find_last_of('/');
    std::string parent = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    struct stat parent_st {};
    if (!is_letter_name(name, names) || ::stat(parent.c_str(), &parent_st) != 0) return {};
    for (const std::string& drive : drives) {
        struct stat st {};
        if (::stat(drive.c_str(), &st) == 0 && same_file(st, parent_st)) {
            std::string text = "the printer target " + path;
            text.append(" is the letter ").append(name).append(" of ").append(drive);
            text.append(": the letter disk is never written");
            return text;
        }
    }
    return {};
}

std::string standard_output_problem(const std::vector<std::string>& drives,
                                    std::span<const std::string_view> names) {
    struct stat target {};
    if (::fstat(STDOUT_FILENO, &target) != 0) return {}; // closed: opening it will tell
    return existing_target_problem("the printer target, standard output,", "/proc/self/fd/1",
                                   target, drives, names);
}

} // namespace qp
