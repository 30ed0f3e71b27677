/*
 * Instantiates the step template for Services, sparing callers the template's body.
 */
#include "job/print_run.h"

#include "job/print_run_steps.h"

namespace qp {

void print_run(Services& s, JobVariables& v) {
    print_run_over(s, v);
}

} // namespace qp
