// The viewer without a window: the receiver and the log file run until SIGTERM or SIGINT,
// so that the mail server can start the viewer on a machine without a desktop. Only on the
// main thread.
#pragma once

#include "platform/single_instance.h"

#include "viewer/viewer_options.h"
#include "viewer/viewer_settings.h"

// Runs the receiver on the `port` and `listenaddress` settings, showing and logging the
// severities up to the `level` setting, and returns the exit code (0) after a stop
// signal. With options.console every text the window would show goes to standard output,
// with LF line ends; without it the standard streams are let go once the receiver runs.
// A later start of the viewer only wakes this one up; there is no window to raise. With
// options.parentPid it also ends when that process is no longer its parent.
int RunHeadlessViewer(const ViewerOptions& options, const ViewerSettings& settings,
                      platform::SingleInstance& instance);
