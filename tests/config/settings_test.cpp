/*
 * Checks, one row per case, that each address getter of Settings returns its build-time default
 * when its environment variable is unset, and the variable's value otherwise. Each row names the
 * variable, the value to set, the getter to call through a std::function and the text it must
 * return.
 */
#include "isolatedenvironment.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

struct SettingsCase
{
    const char *label;
    const char *variable;
    QByteArray value; // empty: unset
    std::function<QString()> read;
    QString expected;
};

using SettingsAddress = IsolatedCases<SettingsCase>;

// The variable is saved and put back here because the banner and logo variables are not in the
// list the isolated environment restores.
TEST_P(SettingsAddress, environmentOverridesTheBuildDefault)
{
    const SettingsCase &c = GetParam();
    const QByteArray saved = qgetenv(c.variable);
    if (c.value.isEmpty())
        qunsetenv(c.variable);
    else
        qputenv(c.variable, c.value);
    EXPECT_EQ(c.read(), c.expected);
    qputenv(c.variable, saved);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, SettingsAddress,
    ::testing::Values(
        SettingsCase{"baseDefault",
                     "HV3_UPDATE_BASE_URL",
                     {},
                     &Settings::updateBaseUrl,
                     "http://" HV3_UPDATE_HOST "/updater-images/client/"},
        SettingsCase{"baseOverrideGetsSlash", "HV3_UPDATE_BASE_URL", "http://127.0.0.1:8080/client",
                     &Settings::updateBaseUrl, "http://127.0.0.1:8080/client/"},
        SettingsCase{"baseOverrideKeepsSlash", "HV3_UPDATE_BASE_URL", "http://127.0.0.1:8080/c/",
                     &Settings::updateBaseUrl, "http://127.0.0.1:8080/c/"},
        SettingsCase{
            "bannerDefault", "HV3_BANNER_HOST", {}, &Settings::bannerHost, HV3_BANNER_HOST},
        SettingsCase{"bannerOverride", "HV3_BANNER_HOST", "127.0.0.1", &Settings::bannerHost,
                     "127.0.0.1"},
        SettingsCase{"logoDefault", "HV3_LOGO_URL", {}, &Settings::logoUrl, HV3_LOGO_URL},
        SettingsCase{"logoOverride", "HV3_LOGO_URL", "http://127.0.0.1:9/logo", &Settings::logoUrl,
                     "http://127.0.0.1:9/logo"}),
    CaseLabel());

} // namespace
