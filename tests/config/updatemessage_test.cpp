/*
 * Tests the generated protobuf code for UpdateMessage.proto and the two updateserverclient
 * functions that use it, feeding parseVersions hand-built wire bytes. parseVersions returns 0 on
 * success, 1 for null data and 2 for data it cannot parse. When it cannot parse the data, it
 * leaves the VersionInfo as it was.
 */
#include "UpdateMessage.pb.h"
#include "updateserverclient.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string bytes(std::initializer_list<unsigned char> list)
{
    // Lets bytes of 0x80 and above be written as numbers instead of string escapes.
    return std::string(list.begin(), list.end());
}

// One Channel element of a Versions message (tag 0x12), built byte by byte.
std::string channel(const std::string &name, const std::string &versionVarint,
                    const std::string &text, bool withText = true)
{
    // Each length goes in a single byte, so names, texts and bodies must stay under 128 bytes.
    // Tags follow (field << 3) | wire type: 0x12 is field 2, length-delimited. The version arrives
    // already encoded as a varint.
    std::string body = "\x0a" + std::string(1, char(name.size())) + name;
    body += "\x10" + versionVarint;
    if (withText)
        body += "\x1a" + std::string(1, char(text.size())) + text;
    return "\x12" + std::string(1, char(body.size())) + body;
}

TEST(UpdateMessage, registersTheDescriptorOfExactlyThisSchema)
{
    // The embedded descriptor and a fresh serialization of it must both keep this size. Any change
    // to the schema fails here until the number is updated.
    EXPECT_EQ(descriptor_table_UpdateMessage_2eproto.size, 203);

    const google::protobuf::FileDescriptor *file =
        com::halvoric::update::Versions::descriptor()->file();
    google::protobuf::FileDescriptorProto proto;
    file->CopyTo(&proto);
    EXPECT_EQ(proto.SerializeAsString().size(), 203u);
    EXPECT_EQ(file->name(), "UpdateMessage.proto");
    EXPECT_EQ(file->package(), "com.halvoric.update");
    EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
}

struct ParseCase
{
    const char *label;
    std::string data;
    int result;
    int licenseAgreementId;
    std::vector<std::string> channelNames;
    // channelNames keeps every channel in order, duplicates included, while channels maps each
    // name to its first occurrence only.
    std::vector<std::pair<std::string, ChannelVersion>> channels;
};

class ParseVersions : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(ParseVersions, fillsTheRecordOrLeavesItUntouched)
{
    const ParseCase &c = GetParam();
    VersionInfo info;
    info.licenseAgreementId = -99; // shows whether a failed parse touched the record
    EXPECT_EQ(parseVersions(c.data.data(), int(c.data.size()), info), c.result);
    EXPECT_EQ(info.licenseAgreementId, c.licenseAgreementId);
    EXPECT_EQ(info.channelNames, c.channelNames);
    ASSERT_EQ(info.channels.size(), c.channels.size());
    for (const auto &[name, expected] : c.channels) {
        ASSERT_EQ(info.channels.count(name), 1u) << name;
        EXPECT_EQ(info.channels.at(name).version_number, expected.version_number) << name;
        EXPECT_EQ(info.channels.at(name).version_string, expected.version_string) << name;
    }
}

const std::string v3100 = bytes({0x9c, 0x18});
const std::string v3200 = bytes({0x80, 0x19});
const std::string v3000 = bytes({0xb8, 0x17});
// Ten bytes, the longest a varint can be; this parses as -1 in the version number.
const std::string minusOne = bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01});

// A channel without text, a missing license id and data cut short all give 2 and leave the record
// alone. The truncated case keeps 9 bytes, which ends three bytes into the name "stable".
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseVersions,
    ::testing::Values(
        ParseCase{"empty", "", 2, -99, {}, {}},
        ParseCase{"idOnly", bytes({0x08, 0x01}), 0, 1, {}, {}},
        ParseCase{"twoChannels",
                  bytes({0x08, 0x07}) + channel("stable", v3100, "3.1") +
                      channel("beta", v3200, "3.2b"),
                  0,
                  7,
                  {"stable", "beta"},
                  {{"stable", {3100, "3.1"}}, {"beta", {3200, "3.2b"}}}},
        ParseCase{"repeatedNameKeepsFirst",
                  bytes({0x08, 0x01}) + channel("stable", v3100, "new") +
                      channel("stable", v3000, "old"),
                  0,
                  1,
                  {"stable", "stable"},
                  {{"stable", {3100, "new"}}}},
        ParseCase{"channelWithoutText",
                  bytes({0x08, 0x01}) + channel("stable", v3100, "", false),
                  2,
                  -99,
                  {},
                  {}},
        ParseCase{"missingLicenseId", channel("stable", v3100, "3.1"), 2, -99, {}, {}},
        ParseCase{"negativeTenByteVarint",
                  bytes({0x08, 0x01}) + channel("alpha", minusOne, "x"),
                  0,
                  1,
                  {"alpha"},
                  {{"alpha", {-1, "x"}}}},
        // Field 7 (varint) in Versions, field 9 (bytes) inside the Channel.
        ParseCase{"unknownFieldsSkipped",
                  bytes({0x38, 0x05, 0x08, 0x02, 0x12, 0x10, 0x0a, 0x04}) + "beta" +
                      bytes({0x4a, 0x02, 'z', 'z', 0x10, 0x05, 0x1a, 0x02}) + "b5",
                  0,
                  2,
                  {"beta"},
                  {{"beta", {5, "b5"}}}},
        ParseCase{"truncated",
                  (bytes({0x08, 0x01}) + channel("stable", v3100, "3.1")).substr(0, 9),
                  2,
                  -99,
                  {},
                  {}}),
    [](const ::testing::TestParamInfo<ParseCase> &info) { return std::string(info.param.label); });

TEST(ParseVersionsNull, nullDataGivesOne)
{
    VersionInfo info;
    // Null data gets its own code, 1, apart from the 2 returned for an empty or bad buffer.
    EXPECT_EQ(parseVersions(nullptr, 0, info), 1);
}

TEST(GetVersionCheckUrl, environmentOverridesTheBuiltInAddress)
{
    // Without the variable the built-in address is used; the test checks only its scheme and final
    // path.
    unsetenv("HV3_VERSION_CHECK_URL");
    std::string url;
    getVersionCheckUrl(url);
    EXPECT_EQ(url.rfind("http://", 0), 0u) << url;
    EXPECT_EQ(url.substr(url.size() - 13), "/hv3-client-2") << url;

    setenv("HV3_VERSION_CHECK_URL", "http://127.0.0.1:4711/hv3-client-2", 1);
    getVersionCheckUrl(url);
    EXPECT_EQ(url, "http://127.0.0.1:4711/hv3-client-2");
    // No isolated environment is used here, so the variable is removed by hand for the tests that
    // follow.
    unsetenv("HV3_VERSION_CHECK_URL");
}

} // namespace
