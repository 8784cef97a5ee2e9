// The viewer with its window on the desktop. Only on the main thread.
#pragma once

#include "platform/single_instance.h"

#include "viewer/viewer_options.h"
#include "viewer/viewer_settings.h"

// True when Qt can open the window system that the environment names. Qt ends the process
// when it cannot (a DISPLAY whose server is gone or refuses us), so the attempt is made in
// a child process. Only on the main thread, before any other thread starts.
bool WindowSystemReachable(int argc, char** argv);

// Shows the main window, starts the receiver and runs the GUI until the window is closed;
// returns the exit code. A later start of the viewer brings the window to the front.
int RunWindowViewer(int argc, char** argv, const ViewerOptions& options,
                    const ViewerSettings& settings, platform::SingleInstance& instance);
