// Fuzz target: check_whole_run on every generated input (see checks.h).
#include "fuzz/fuzz_main.h"

QP_FUZZ_TARGET(qp::fuzz::check_whole_run)
