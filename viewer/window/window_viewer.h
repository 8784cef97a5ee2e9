// The viewer with its window on the desktop. Only on the main thread.
#pragma once

#include "platform/single_instance.h"

#include "viewer/viewer_options.h"
#include "viewer/viewer_settings.h"

// Shows the main window, starts the receiver and runs the GUI until the window is closed;
// returns the exit code. A later start of the viewer brings the window to the front.
int RunWindowViewer(int argc, char** argv, const ViewerOptions& options,
                    const ViewerSettings& settings, platform::SingleInstance& instance);
