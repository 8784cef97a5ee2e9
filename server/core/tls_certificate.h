// The server's certificate at start and at a reload (SIGHUP): TLSCERTFILE and TLSKEYFILE are
// read anew each time, so a renewed certificate (certbot's deploy hook running `systemctl
// reload`) is served without a restart. Only on the main thread.
#pragma once

// At start: loads the certificate. True when one is loaded, or none is configured; false
// for one that is configured but cannot be loaded, logged at error ("TLS certificate not
// loaded (FILE: REASON); the server does not start."): the server then ends instead of
// serving without the TLS it was set up with.
bool StartServerTls();

// At a reload, after the new settings are published: a good certificate replaces the old
// one for connections that start afterwards ("TLS certificate reloaded (SUBJECT, valid until
// DAY).", informational); one that cannot be loaded leaves the old one in use, logged at error
// ("TLS certificate not reloaded (FILE: REASON); keeping the one loaded before."). Settings
// without TLSCERTFILE and TLSKEYFILE keep a loaded certificate until the next start.
void ReloadServerTls();
