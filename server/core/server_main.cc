#include "server/core/server_main.h"

#include <cstdio>
#include <string>

#include "platform/clock.h"
#include "platform/device_root.h"
#include "platform/event_loop.h"
#include "platform/service_manager.h"
#include "platform/single_instance.h"

#include "common/key_value_file.h"
#include "common/log_events.h"

#include "server/log/syslog_client.h"
#include "server/log/syslog_port_setting.h"
#include "server/tls/server_tls.h"
#include "server/runtime/config.h"
#include "server/runtime/launch_program.h"
#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"
#include "server/runtime/version.h"
#include "server/core/dkim_setup.h"
#include "server/core/main_window.h"
#include "server/core/postmaster_letter.h"
#include "server/core/startup_check.h"
#include "server/core/tls_certificate.h"

const char* const kServerInstanceName = "____BREVLIN_SMTP_POP3_BY_MORANDEL___";

int ServerMain() {
    platform::SingleInstance instance;
    const auto claim =
        instance.Acquire(platform::ScopedInstanceName(kServerInstanceName, platform::DeviceRoot()));
    // The first instance has been asked to show its window; this one logs nothing and ends,
    // telling only the person who started it. A claim that cannot be made at all does not
    // keep the server from running.
    if (claim == platform::SingleInstance::Result::AlreadyRunning) {
        if (instance.HolderProcessId() > 0) {
            std::fprintf(stderr, "tolvane: a server already runs on %s (process %d)\n",
                         platform::DeviceRoot().c_str(), instance.HolderProcessId());
        } else {
            std::fprintf(stderr, "tolvane: a server already runs on %s\n",
                         platform::DeviceRoot().c_str());
        }
        return 0;
    }

    // Every session's log client is made after this point.
    ApplySyslogPortSetting(ServerLog(), Settings());
    ServerLog().SetFacility(kFacilityMail);
    ServerLog().SetTag(log_events::kTagServer);

    ServerLog().Log(kServerVersion, kSeverityInfo);

    // A setting that is not valid, or a certificate that cannot serve, stops the start:
    // running on values nobody chose, or without the TLS that was asked for, is worse.
    if (!ReportStartFindings()) return 1;

    // A service has no desktop for the viewer, and its program folder is read-only there.
    // The viewer ends with this server (--parent).
    if (!platform::RunsAsSystemService())
        LaunchProgram("tarnic",
                      ("--parent=" + std::to_string(platform::CurrentProcessId())).c_str());

    // StartFindings has said why when the list cannot be loaded.
    RcptHosts().Load(CurrentConfig().rcptHosts.c_str());
    LoadAndPublishSigningKeys();

    // Before the listeners: the TLS ports open only with a certificate.
    if (!StartServerTls()) return 1;

    SendPostmasterLetter();

    platform::EventLoop loop;
    MainWindow window(loop, instance);
    return window.Run();
}
