// The machine a run happens on, made of the host's own parts as the options
// choose them: the terminal as screen and keyboard, the printer target, the
// drives; the print run is then run on it once.
#pragma once

#include "app/command_line.h"

namespace qp {

// Runs the print run on the host as `settings` say; answers the exit status
// (0, 3, or 2 for a printer target that cannot be set up). A run ended by
// SIGTERM or SIGHUP ends the process by that signal.
int run_on_host(const MachineSettings& settings);

} // namespace qp
