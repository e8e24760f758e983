/*
 * Helpers for the product lists: an install entry's target name, with or without a prefix before
 * its file name, emptying all five lists at once, and mapping platform names to small codes.
 */
#include "downloadreplacelists.h"

#include <QFileInfo>

QString ReplaceEntry::resolvedTargetName() const
{
    return hasTargetName() ? targetName : key;
}

// The prefix goes before the file name only, never the folder: with prefix "new_", "bin/app" gives
// "bin/new_app" and "app" gives "new_app".
QString ReplaceEntry::prefixedTargetName(const QString &prefix) const
{
    const QString name = resolvedTargetName();
    if (prefix.isEmpty())
        return name;
    const QFileInfo info(name);
    const QString folder = info.path();
    if (folder == QLatin1String("."))
        return prefix + info.fileName();
    return folder + QLatin1Char('/') + prefix + info.fileName();
}

void DownloadReplaceLists::clear()
{
    downloads.clear();
    replaces.clear();
    deletes.clear();
    preinstall.clear();
    postinstall.clear();
}

// Case is ignored, so "Win64" gives 2; any name not listed gives 0.
int osCodeFromName(const QString &name)
{
    const QString lower = name.toLower();
    if (lower == QLatin1String("win32"))
        return 1;
    if (lower == QLatin1String("win64"))
        return 2;
    if (lower == QLatin1String("linux32"))
        return 3;
    if (lower == QLatin1String("linux64"))
        return 4;
    if (lower == QLatin1String("mac"))
        return 5;
    return 0;
}

int currentOsCode()
{
    // Returns 3, the code osCodeFromName gives for "linux32".
    return 3;
}
