// Client side of the version server: where to ask and how to read the answer.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace com {
namespace halvoric {
namespace update {
class Versions;
}
} // namespace halvoric
} // namespace com

struct ChannelVersion
{
    int version_number = 0;
    std::string version_string;
};

struct VersionInfo
{
    int licenseAgreementId = 0;
    std::vector<std::string> channelNames;
    std::map<std::string, ChannelVersion> channels;

    void fillFrom(const com::halvoric::update::Versions &message);
};

// The version-query URL: HV3_VERSION_CHECK_URL when set, else the built-in address.
void getVersionCheckUrl(std::string &url);

// 0: parsed and `info` filled; 1: `data` is null; 2: not a complete Versions message.
int parseVersions(const char *data, int size, VersionInfo &info);
