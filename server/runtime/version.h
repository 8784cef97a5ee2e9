// The server's name and version as it announces itself (banner, --version, POP3 CAPA).
#pragma once

inline constexpr char kServerVersion[] = "Brevlin v1.0.2";
