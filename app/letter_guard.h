// The letter disk is never written: a printer target that is, or would
// become, one of the letters, or that is a drive's disk itself (its image, its
// device, a loop device over its image, the image behind its loop device), or
// any block device, is refused before the run starts.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qp {

// Empty when `path` may take the paper; else a usage error's message.
// `drives` are the paths of the drives (directories, images, devices). A path
// is refused when it is a block device (a printer is a file, a character
// device, a FIFO, a socket, a command or a spooler, never a disk); when it is
// (by device and inode) a drive's image, or the file behind a drive that is a
// loop device; when it is an existing file that is an entry of a drive's
// directory that one of `names` matches; or when it is a new file whose name
// in a drive's directory one of `names` matches. A name matches an entry as a
// letter is looked up: without regard to the case of ASCII letters, and only
// an entry without an extension, as the names have none. Nothing is opened
// for writing.
std::string letter_target_problem(const std::string& path, const std::vector<std::string>& drives,
                                  std::span<const std::string_view> names);

// The same for the paper going to standard output, as the shell opened it
// (`quillprint -p - >>letters.img`).
std::string standard_output_problem(const std::vector<std::string>& drives,
                                    std::span<const std::string_view> names);

} // namespace qp
