#include "platform/service_manager.h"

#include <cstdlib>

namespace platform {

bool RunsAsSystemService() {
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    return set("INVOCATION_ID") && !set("DISPLAY") && !set("WAYLAND_DISPLAY");
}

}  // namespace platform
