/*
 * Lifts the soft limit on open descriptors up to the hard limit, which needs no privilege, and
 * reports the limit in force.
 */
#include "common/OpenFileLimit.h"

#include <sys/resource.h>

#include <climits>

namespace kora {

long RaiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return -1;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // On failure `limit` keeps its old values, so the old soft limit is returned.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(LONG_MAX)
               ? LONG_MAX
               : static_cast<long>(limit.rlim_cur);
}

}  // namespace kora
