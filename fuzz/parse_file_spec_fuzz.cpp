// Fuzz target: check_parse_file_spec on every generated input (see checks.h).
#include "fuzz/fuzz_main.h"

QP_FUZZ_TARGET(qp::fuzz::check_parse_file_spec)
