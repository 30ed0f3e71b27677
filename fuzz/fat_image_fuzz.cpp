// Fuzz target: check_fat_image on every generated input (see checks.h).
#include "fuzz/fuzz_main.h"

QP_FUZZ_TARGET(qp::fuzz::check_fat_image)
