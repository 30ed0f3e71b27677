// The file services alone on the virtual machine, as the tests, the fuzz
// targets and the benchmarks set them up.
#pragma once

#include "platform/virtual/virtual_machine.h"
#include "runtime/channels/channels.h"
#include "runtime/channels/files.h"
#include "runtime/run_state.h"

#include <tuple>

namespace qp::test {

struct VirtualFiles {
    VirtualMachine vm;
    Platform platform = vm.platform();
    Channels channels;
    RunState run_state;
    Files files{platform, channels, run_state};
    VirtualFiles() { files.install(); }
    VirtualFiles(const VirtualFiles&) = delete;
    auto parts() { return std::tie(vm, channels, files); }
};

} // namespace qp::test
