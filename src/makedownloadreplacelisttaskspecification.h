#ifndef MAKEDOWNLOADREPLACELISTTASKSPECIFICATION_H
#define MAKEDOWNLOADREPLACELISTTASKSPECIFICATION_H

#include "asynctaskspecification.h"
#include "downloadreplacelists.h"
#include "filedigests.h"

#include <QMultiMap>
#include <QSet>

#include <memory>

class Configuration;
class QSettings;

// One patch line of a product-ini group.
struct PatchEntry
{
    QString group;
    QString key;
    QString patchHash;
    qint64 patchSize = 0;
    QString targetName;
    QString baseHash;
    qint64 baseSize = 0;
};

// A group's patch lines by target name; values() of a target gives the latest added first.
typedef QMultiMap<QString, PatchEntry> PatchMap;

int countProductIniKeys(QSettings &ini);

// Reads the product ini on the thread pool and hands the compiled lists over on success.
class MakeDownloadReplaceListTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    MakeDownloadReplaceListTaskSpecification(Configuration *config, DownloadReplaceLists *out,
                                             QObject *parent, qreal weight);

    ASyncFunc *createFunc() override;
    void runDone(bool result) override;

    Configuration *config;
    DownloadReplaceLists *output;
    DownloadReplaceLists lists;

private:
    // The record the current job fills. The job shares it, so that it never writes into
    // freed memory when this task is released first; the task reads it in runDone only.
    std::shared_ptr<DownloadReplaceLists> m_Compiled;
};

class MakeDownloadReplaceListFunc : public ASyncFunc
{
    Q_OBJECT
public:
    MakeDownloadReplaceListFunc(const Configuration &configuration,
                                std::shared_ptr<DownloadReplaceLists> lists);

    bool run() override;

    // Copies of the settings it reads: the job may outlive its task and the configuration.
    struct Settings
    {
        bool isClientUpdate;
        QString tempDir;
        QString installDir;
    } config;
    std::shared_ptr<DownloadReplaceLists> lists;

private:
    void readDeleteGroup(QSettings &ini, const QString &group, const QStringList &keys, int &count,
                         int total);
    void readInstallGroup(QSettings &ini, const QString &group, const QStringList &keys);
    void readFileGroup(QSettings &ini, const QString &group, const QStringList &keys,
                       const PatchMap &patches, int &count, int total);
    bool checkFile(const QString &path, const QString &hash);
    void warnInvalidLine(const QString &group);
    // The installed files that the walk compares, in its order.
    QStringList installedFilesToCompare(QSettings &ini) const;

    // Every file compared is hashed once, whatever it is compared with and how often.
    FileDigests m_Digests;
    // The programs of the install commands, which run from the temporary folder.
    QSet<QString> m_CommandPaths;
};

#endif // MAKEDOWNLOADREPLACELISTTASKSPECIFICATION_H
