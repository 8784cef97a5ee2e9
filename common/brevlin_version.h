// The version of all three programs (--version, the server's banner, the viewer's About
// box). It is written once, as the project VERSION in CMakeLists.txt, which defines
// BREVLIN_VERSION for every target of the build.
#pragma once

#ifndef BREVLIN_VERSION
#error "BREVLIN_VERSION is defined by the build from the project VERSION in CMakeLists.txt"
#endif
