// Fuzz target: check_key_decoder on every generated input (see checks.h).
#include "fuzz/fuzz_main.h"

QP_FUZZ_TARGET(qp::fuzz::check_key_decoder)
