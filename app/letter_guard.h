// The letter disk is never written: a printer path that is, or would become,
// one of the letters is refused before the run starts.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qp {

// Empty when `path` may take the paper; else a usage error's message. A path
// is refused when it is an existing file that is (by device and inode) an
// entry of one of `directories` that one of `names` matches, or a new file
// whose name in one of `directories` one of `names` matches. A name matches an
// entry as a letter is looked up: without regard to the case of ASCII
// letters, and only an entry without an extension, as the names have none.
std::string letter_target_problem(const std::string& path,
                                  const std::vector<std::string>& directories,
                                  std::span<const std::string_view> names);

} // namespace qp
