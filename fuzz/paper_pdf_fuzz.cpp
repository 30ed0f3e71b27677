// Fuzz target: check_paper_pdf on every generated input (see checks.h).
#include "fuzz/fuzz_main.h"

QP_FUZZ_TARGET(qp::fuzz::check_paper_pdf)
