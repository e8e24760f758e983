// The version server's answer as the version query reads it.
#include "fuzzsupport.h"

#include "UpdateMessage.pb.h"
#include "updateserverclient.h"

#include <google/protobuf/stubs/logging.h>

using fuzzsupport::Bytes;

// Feeds raw input to parseVersions as a serialised Versions message. The result code is ignored,
// so only crashes and sanitizer reports count.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The runtime reports every message with missing fields on stderr.
    static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
    (void)quiet;
    // parseVersions takes an int length, so larger inputs would wrap to a negative size in the
    // cast below.
    if (size > 0x7FFFFFFF)
        return 0;
    VersionInfo info;
    parseVersions(reinterpret_cast<const char *>(data), static_cast<int>(size), info);
    return 0;
}

void WriteSeeds(fuzzsupport::Seeds &seeds)
{
    // SerializePartialAsString writes the message even when fields are unset, which the
    // missing-field seed needs.
    auto serialize = [](const com::halvoric::update::Versions &message) {
        const std::string bytes = message.SerializePartialAsString();
        return Bytes(bytes.begin(), bytes.end());
    };
    com::halvoric::update::Versions message;
    message.set_licenseagreementid(3);
    seeds.add("no-channels", serialize(message));
    // The fourth entry repeats "stable" so a seed reaches fillFrom's repeated-name path, where the
    // first values stay.
    const struct
    {
        const char *name;
        int number;
        const char *text;
    } channels[] = {{"stable", 20250101, "3.1.0"},
                    {"beta", 20250214, "3.2.0 beta"},
                    {"alpha", 20250301, "3.3.0 alpha"},
                    {"stable", 1, "again"}};
    for (const auto &channel : channels) {
        com::halvoric::update::Channel *added = message.add_channels();
        added->set_name(channel.name);
        added->set_version_number(channel.number);
        added->set_version_string(channel.text);
    }
    seeds.add("channels", serialize(message));
    // Leaves channel 1 without a version_string, seeding input that lacks a field.
    message.mutable_channels(1)->clear_version_string();
    seeds.add("missing-field", serialize(message));
}
