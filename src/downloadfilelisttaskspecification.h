#ifndef DOWNLOADFILELISTTASKSPECIFICATION_H
#define DOWNLOADFILELISTTASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"

#include <QList>

class CheckSignatureTaskSpecification;
class Configuration;
class DownloadTaskSpecification;
class QNetworkAccessManager;

// Fetches every file of the download list into the temporary folder, up to
// `streams` at once, each followed by its hash check.
class DownloadFileListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    DownloadFileListTaskSpecification(const QList<DownloadEntry> *downloads,
                                      QNetworkAccessManager *manager, Configuration *config,
                                      QObject *parent, qreal weight);

    void execute() override;
    void reset() override;
    void getDownloadProgress(qulonglong &done, qulonglong &total, qulonglong &speed,
                             bool &downloading) override;

    void makeSubtasksAndStart();
    bool createDirectories();

    const QList<DownloadEntry> *m_Downloads;
    QNetworkAccessManager *m_Manager;
    Configuration *m_Config;
    qint64 m_TotalBytes;
};

// One file of the list: its download, then its hash check.
class DownloadFileTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    DownloadFileTaskSpecification(const DownloadEntry *entry, QNetworkAccessManager *manager,
                                  Configuration *config, QObject *parent, qreal weight);

    void execute() override;
    void reset() override;

    void makeSubtasksAndStart();

    DownloadEntry m_Entry;
    QNetworkAccessManager *m_Manager;
    Configuration *m_Config;
    DownloadTaskSpecification *m_Download;

public slots:
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification *check);
};

#endif
