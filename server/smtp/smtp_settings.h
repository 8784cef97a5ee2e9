// The server's own name as the SMTP service writes it (replies, trace fields, bounces).
// Any worker thread may call it.
#pragma once

// The server's own domain and host name (setting ME) from the Config of the calling thread's
// tables (process_objects.h); valid as long as those tables are.
const char* SmtpMe();
