// Whether the process runs as a system service: started by systemd (which sets
// INVOCATION_ID for every unit it runs) without a desktop to show a window on.
// Thread safe.
#pragma once

namespace platform {

bool RunsAsSystemService();

}  // namespace platform
