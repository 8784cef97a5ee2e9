#include "viewer/parent_watch.h"

#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

bool EndWithParent(long parentPid) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have ended between fork and the request above; then the request never
    // fires, and the viewer has already been handed to another process.
    return !ParentGone(parentPid);
}

bool ParentGone(long parentPid) { return static_cast<long>(getppid()) != parentPid; }
