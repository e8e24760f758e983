/*
 * Finds the address to query for versions and reads the server's reply. parseVersions checks the
 * data pointer and parses a serialised Versions message, then fillFrom copies its licence id and
 * channels into the caller's VersionInfo.
 */
#include "updateserverclient.h"

#include <cstdlib>

#include "UpdateMessage.pb.h"

void getVersionCheckUrl(std::string &url)
{
    const char *overrideUrl = std::getenv("HV3_VERSION_CHECK_URL");
    // An empty override counts as unset, so the built-in host is used.
    if (overrideUrl && *overrideUrl)
        url = overrideUrl;
    else
        url = "http://" HV3_VERSION_HOST "/hv3-client-2";
}

void VersionInfo::fillFrom(const com::halvoric::update::Versions &message)
{
    licenseAgreementId = message.licenseagreementid();
    for (const com::halvoric::update::Channel &channel : message.channels()) {
        // channelNames keeps every name in message order, repeats included, while the map holds
        // each name once.
        channelNames.push_back(channel.name());
        // A name that comes again keeps its first values.
        channels.emplace(channel.name(),
                         ChannelVersion{channel.version_number(), channel.version_string()});
    }
}

int parseVersions(const char *data, int size, VersionInfo &info)
{
    if (!data)
        return 1;
    com::halvoric::update::Versions message;
    if (!message.ParseFromArray(data, size))
        return 2;
    info.fillFrom(message);
    return 0;
}
