#include "server/delivery/remote_delivery.h"

#include "server/runtime/launch_program.h"

bool StartRemoteDelivery(const char* messagePath) {
    return LaunchProgram(kRemoteDeliveryProgram, messagePath) != 0;
}
