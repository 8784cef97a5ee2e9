// The server's name and version as it announces itself (banner, --version, POP3 CAPA).
#pragma once

#include "common/brevlin_version.h"

inline constexpr char kServerVersion[] = "Brevlin v" BREVLIN_VERSION;
