/*
 * Hands out the configured server name as a pointer into the current Config, without copying it.
 */
#include "server/smtp/smtp_settings.h"

// server
#include "server/runtime/config.h"
#include "server/runtime/process_objects.h"

const char* SmtpMe() { return CurrentConfig().me.c_str(); }
