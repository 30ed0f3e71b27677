// The letter catalogue: the built-in, fixed, ordered list of the 106 letter
// files. An entry's position, counted from 1, is the letter's number.
#pragma once

#include "runtime/program_data.h"
#include "runtime/string_variable.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace qp {

class LetterCatalogue : public ProgramData {
public:
    static constexpr size_t entry_count = 106;
    static const std::array<std::string_view, entry_count> entries;

    LetterCatalogue() : ProgramData(entries) {}
    // The entry at the read cursor, copied into `target`; the cursor moves on.
    // Past the last entry nothing is assigned and "Out of DATA" is raised.
    void read_catalogue_entry(StringVariable& target) { read(target); }
};

} // namespace qp
