// Builds without confinement (GREET_CONFINE=OFF: the unconfined twin for
// valgrind, and the sanitizers' and fuzzers' builds, whose runtimes make
// calls of their own): no process is shut in, and each keeps its
// descriptors and limits as they came.
#include "confine.h"

confine_result confine_enter(confine_role /*role*/)
{
    return confine_result::unavailable;
}
