// Addresses the vendor supplies at build time; each has an environment override read at
// run time so that tests and the demo can point the updater at local servers. The
// version-query URL belongs to the version-server client (getVersionCheckUrl).
#pragma once

#include <QString>

class Settings
{
public:
    Settings() = delete;

    // Base URL of the stable and beta channels' update file server, ending in "/"
    // (HV3_UPDATE_BASE_URL).
    static QString updateBaseUrl();
    // Host name of the banner server (HV3_BANNER_HOST).
    static QString bannerHost();
    // Web address the logo opens (HV3_LOGO_URL).
    static QString logoUrl();
};
