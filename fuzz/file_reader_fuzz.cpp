// Fuzz target: check_file_reader on every generated input (see checks.h).
#include "fuzz/fuzz_main.h"

QP_FUZZ_TARGET(qp::fuzz::check_file_reader)
