#ifndef DOWNLOADTASKSPECIFICATION_H
#define DOWNLOADTASKSPECIFICATION_H

#include "taskspecification.h"

#include <QFile>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

// Fetches one file of the release over HTTP into a local file: whole-file
// attempts, five in all, with an idle time-out driven by the progress poll.
class DownloadTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    DownloadTaskSpecification(QNetworkAccessManager *manager, const QString &urlPath,
                              int versionNumber, const QString &localFile, qint64 expectedSize,
                              QObject *parent, qreal weight);
    ~DownloadTaskSpecification() override;

    void execute() override;
    void reset() override;
    void getDownloadProgress(qulonglong &done, qulonglong &total, qulonglong &speed,
                             bool &downloading) override;
    void cancel() override;
    void handleOtherTaskCancelled(TaskSpecification *other) override;
    virtual void downloadFinished();

    void startDownload();
    void stopDownload();
    bool downloadFailed(const QString &reason);
    bool writeReceivedData();

public slots:
    void onDownloadProgress(qlonglong bytesReceived, qlonglong bytesTotal);
    void onReadyRead();
    void onDownloadFinished();
    void onMetaDataChanged();
    void onOtherDownloadFinished(QNetworkReply *reply);

public:
    // The most a file of unknown size (-1 given) may have; -1 for no bound. A file whose size is
    // given may have no more than that size.
    qint64 maxUnknownSize = -1;

protected:
    QNetworkAccessManager *m_Manager;
    QNetworkReply *p_Reply;
    int m_IdlePolls;
    QString m_UrlPath;
    int m_VersionNumber;
    QFile m_File;
    int m_Retries;
    qint64 m_LastPollBytes;
    qint64 m_ExpectedSize;
    qint64 m_GivenSize;
    qint64 m_Received;
};

#endif
