/*
 * Each address is read from its environment variable when that variable is set and non-empty,
 * otherwise from the value compiled in. The update base URL is also made to end in a slash.
 */
#include "settings.h"

namespace {
// A variable that is unset and one set to an empty string both give the fallback.
QString fromEnvironment(const char *name, const QString &fallback)
{
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? fallback : value;
}
} // namespace

QString Settings::updateBaseUrl()
{
    QString url = fromEnvironment(
        "HV3_UPDATE_BASE_URL", QStringLiteral("http://" HV3_UPDATE_HOST "/updater-images/client/"));
    // Download URLs are formed by appending the version folder directly.
    if (!url.endsWith(QLatin1Char('/')))
        url += QLatin1Char('/');
    return url;
}

QString Settings::bannerHost()
{
    return fromEnvironment("HV3_BANNER_HOST", QStringLiteral(HV3_BANNER_HOST));
}

QString Settings::logoUrl()
{
    return fromEnvironment("HV3_LOGO_URL", QStringLiteral(HV3_LOGO_URL));
}
