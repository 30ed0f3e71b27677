// The disk looked over before the paper is fed: every file of the catalogue
// opened and read whole through the host's drives, as a run reads them, with
// no screen and no printer.
#pragma once

#include "app/command_line.h"

#include <cstdio>
#include <span>
#include <string_view>

namespace qp {

// Prints to `out`, for each of the catalogue's `entries` (the names of the
// letters' files on the default drive, in order), its number, its file's
// name and the file's size, or why it cannot be read; then a summary line.
// Each distinct file is read once. Answers the exit status: 0 when every
// letter can be read, 1 otherwise.
int check_disk(const MachineSettings& settings, std::span<const std::string_view> entries,
               std::FILE* out);

} // namespace qp
