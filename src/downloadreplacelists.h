#ifndef DOWNLOADREPLACELISTS_H
#define DOWNLOADREPLACELISTS_H

#include <QList>
#include <QString>
#include <QStringList>

// One file to fetch from the update file server into the temporary folder.
struct DownloadEntry
{
    QString group;
    QString name;
    QString hash;
    qint64 size = 0;
};

// One file to install: copied, unpacked or patched into place.
struct ReplaceEntry
{
    QString group;
    QString key;
    QString targetHash;
    qint64 targetSize = 0;
    QString targetName;
    QString patchName;

    bool hasTargetName() const { return !targetName.isEmpty(); }
    bool hasPatch() const { return !patchName.isEmpty(); }
    QString resolvedTargetName() const;
    QString prefixedTargetName(const QString &prefix) const;
};

// One path below the installation folder to delete.
struct DeleteEntry
{
    QString path;
    bool isDir = false;
};

// One program of the temporary folder to run before or after the installation.
struct InstallCommand
{
    QString command;
    QStringList args;
    bool required = true;
};

// The lists one product ini yields.
class DownloadReplaceLists
{
public:
    QList<DownloadEntry> downloads;
    QList<ReplaceEntry> replaces;
    QList<DeleteEntry> deletes;
    QList<InstallCommand> preinstall;
    QList<InstallCommand> postinstall;

    void clear();
};

int osCodeFromName(const QString &name);
int currentOsCode();

#endif // DOWNLOADREPLACELISTS_H
