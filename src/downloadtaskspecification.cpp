/*
 * Downloads one file over HTTP into a local file, writing data as it arrives and retrying the
 * whole file on failure. startDownload truncates the file and opens a BoundedHttpReply, whose
 * signals drive onReadyRead, onMetaDataChanged and onDownloadFinished. Every failure goes through
 * downloadFailed, which clears the attempt with stopDownload and starts a new one while retries
 * remain. The idle time-out is kept by getDownloadProgress: each poll counts m_IdlePolls up, and
 * each pass of the write loop sets it back to zero.
 */
#include "downloadtaskspecification.h"

#include "boundedhttpreply.h"
#include "configuration.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <algorithm>

namespace {

// Bytes read from the reply in each pass of the write loop, and the size of its stack buffer.
const qint64 pieceSize = 4096;
// Attempts after the first one.
const int maxRetries = 4;
// Polls without data that an attempt survives; the next one fails it.
const int maxIdlePolls = 15;

} // namespace

DownloadTaskSpecification::DownloadTaskSpecification(QNetworkAccessManager *manager,
                                                     const QString &urlPath, int versionNumber,
                                                     const QString &localFile, qint64 expectedSize,
                                                     QObject *parent, qreal weight)
    : TaskSpecification(parent, weight), m_Manager(manager), p_Reply(nullptr), m_IdlePolls(0),
      m_UrlPath(urlPath), m_VersionNumber(versionNumber), m_File(localFile), m_Retries(0),
      m_LastPollBytes(0), m_ExpectedSize(expectedSize), m_GivenSize(expectedSize), m_Received(0)
{
}

DownloadTaskSpecification::~DownloadTaskSpecification()
{
    // Signals are cut first, so that a reply still alive until deleteLater runs cannot call into
    // this destroyed object.
    if (p_Reply) {
        disconnect(p_Reply, nullptr, this, nullptr);
        p_Reply->deleteLater();
    }
}

void DownloadTaskSpecification::execute()
{
    qDebug() << "Downloading" << m_UrlPath;
    emit message(QString("Downloading %1").arg(m_UrlPath));
    state = TASK_RUNNING;
    startDownload();
}

void DownloadTaskSpecification::startDownload()
{
    // Truncating on each attempt makes a retry rewrite the file from its first byte.
    if (!m_File.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        emit error(QString("Unable to create file %1 for saving").arg(m_File.fileName()));
        setFailed();
        return;
    }
    const QUrl url(imageBaseUrl + QString::number(m_VersionNumber) + "/" + m_UrlPath,
                   QUrl::TolerantMode);
    qDebug() << "Requesting download of" << url;
    // On a connection of its own rather than the manager's: Qt's HTTP layer reads a header line
    // without end for as long as the host sends it and takes no abort, so a failed attempt would
    // leave its connection open and growing. The manager still gives the proxy.
    p_Reply = new BoundedHttpReply(url, m_Manager->proxy(), this);
    // A reply that could not start counts as a failed attempt, so it is retried like any other.
    if (!p_Reply->isRunning()) {
        downloadFailed(p_Reply->errorString());
        return;
    }
    connect(p_Reply, &QNetworkReply::downloadProgress, this,
            &DownloadTaskSpecification::onDownloadProgress);
    connect(p_Reply, &QNetworkReply::readyRead, this, &DownloadTaskSpecification::onReadyRead);
    connect(p_Reply, &QNetworkReply::finished, this,
            &DownloadTaskSpecification::onDownloadFinished);
    connect(p_Reply, &QNetworkReply::metaDataChanged, this,
            &DownloadTaskSpecification::onMetaDataChanged);
}

void DownloadTaskSpecification::stopDownload()
{
    if (p_Reply) {
        disconnect(p_Reply, nullptr, this, nullptr);
        p_Reply->deleteLater();
        p_Reply = nullptr;
    }
    m_IdlePolls = 0;
    if (m_File.isOpen()) {
        m_File.close();
        m_File.remove();
    }
    m_LastPollBytes = 0;
    // The size given by the list replaces any size learned from the server, so each attempt starts
    // from the same bound; the partial file has just been removed.
    m_ExpectedSize = m_GivenSize;
    m_Received = 0;
    setDoneFraction(0);
}

bool DownloadTaskSpecification::downloadFailed(const QString &reason)
{
    stopDownload();
    emit message(reason);
    // m_Retries counts failures. With maxRetries 4, failures 0 to 3 start a new attempt, while the
    // fifth (n = 4) removes the file and fails the task. The result is true only when another
    // attempt began.
    const int n = m_Retries;
    m_Retries = n + 1;
    if (n < maxRetries) {
        startDownload();
        return true;
    }
    emit message(QString("Unable to download %1").arg(m_UrlPath));
    m_File.remove();
    setFailed();
    return false;
}

bool DownloadTaskSpecification::writeReceivedData()
{
    char buffer[pieceSize];
    while (p_Reply) {
        // Every pass counts as activity for the idle time-out, even one that then finds no data.
        m_IdlePolls = 0;
        const qint64 available = p_Reply->bytesAvailable();
        if (available <= 0)
            return true;
        const qint64 count = p_Reply->read(buffer, std::min(available, pieceSize));
        if (count == 0)
            return true;
        if (count < 0) {
            downloadFailed(p_Reply->errorString());
            return false;
        }
        // A server that sends more than the file can have would otherwise fill the disk.
        const qint64 limit = m_GivenSize >= 0 ? m_GivenSize : maxUnknownSize;
        // With a given size of 1000 and 900 bytes received, a read of 200 fails, since 200 > 1000
        // - 900. When both the given size and maxUnknownSize are -1, there is no bound.
        if (limit >= 0 && count > limit - m_Received) {
            downloadFailed(
                QString("%1 is longer than %2 bytes").arg(m_UrlPath, QString::number(limit)));
            return false;
        }
        const qint64 written = m_File.write(buffer, count);
        if (written < 0) {
            downloadFailed(m_File.errorString());
            return false;
        }
        // A short write fails the attempt rather than leave a gap in the file.
        if (written != count) {
            downloadFailed(
                QString("Error writing to file %1. Should write %2 bytes but wrote %3 bytes")
                    .arg(m_File.fileName(), QString::number(count), QString::number(written)));
            return false;
        }
        m_Received += count;
        // The fraction is capped at 1. With a size of 0 or -1 (unknown), the progress is left
        // where it was.
        if (m_ExpectedSize > 0)
            setDoneFraction(std::min(1.0, qreal(m_Received) / qreal(m_ExpectedSize)));
    }
    return true;
}

void DownloadTaskSpecification::onReadyRead()
{
    writeReceivedData();
}

void DownloadTaskSpecification::onDownloadProgress(qlonglong bytesReceived, qlonglong bytesTotal)
{
    Q_UNUSED(bytesReceived);
    // Only an unknown size (-1) takes the server's total; a size from the list is never replaced.
    if (bytesTotal > 0 && m_ExpectedSize == -1)
        m_ExpectedSize = bytesTotal;
}

void DownloadTaskSpecification::onMetaDataChanged()
{
    if (!p_Reply)
        return;
    const QVariant status = p_Reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return;
    const int code = status.toInt();
    // Any status other than 200 fails the attempt, redirects included; a reply that has no status
    // yet is left alone.
    if (code == 200)
        return;
    downloadFailed(QString("%1 returned %2").arg(m_UrlPath, QString::number(code)));
}

void DownloadTaskSpecification::onDownloadFinished()
{
    if (!p_Reply)
        return;
    if (p_Reply->error() != QNetworkReply::NoError) {
        if (p_Reply->error() == QNetworkReply::AuthenticationRequiredError)
            p_Reply->close();
        downloadFailed(p_Reply->errorString());
        return;
    }
    // Data still buffered in the reply is written before the file is closed; if that write fails,
    // downloadFailed has already retried or failed the task.
    if (!writeReceivedData())
        return;
    p_Reply->close();
    p_Reply->deleteLater();
    p_Reply = nullptr;
    m_File.close();
    downloadFinished();
}

void DownloadTaskSpecification::downloadFinished()
{
    qDebug() << "Download finished:" << m_UrlPath << m_File.fileName() << m_File.isOpen()
             << m_File.exists();
    // A file that is gone after closing counts as a failed attempt and is fetched again.
    if (!m_File.exists()) {
        downloadFailed(QString("Downloaded file %1 is missing").arg(m_File.fileName()));
        return;
    }
    emit message(QString("Downloading %1 finished").arg(m_UrlPath));
    setFinished();
}

void DownloadTaskSpecification::getDownloadProgress(qulonglong &done, qulonglong &total,
                                                    qulonglong &speed, bool &downloading)
{
    done = qulonglong(m_Received);
    // An unknown size (-1) is reported as a total of 0.
    total = m_ExpectedSize < 0 ? 0 : qulonglong(m_ExpectedSize);
    // The speed is the bytes received since the previous poll: 5000 then 12000 received gives
    // 7000.
    speed = qulonglong(std::max<qint64>(0, m_Received - m_LastPollBytes));
    m_LastPollBytes = m_Received;
    // Idle polls are counted only for a running task with a live reply; otherwise downloading
    // stays as the caller set it.
    if (state != TASK_RUNNING || !p_Reply)
        return;
    const int n = m_IdlePolls;
    m_IdlePolls = n + 1;
    // With maxIdlePolls 15, polls 0 to 14 with no write in between pass; the sixteenth fails the
    // attempt as timed out, which retries if any retries are left.
    if (n < maxIdlePolls) {
        downloading = true;
        return;
    }
    downloadFailed(QString("file %1 timed out").arg(m_UrlPath));
}

void DownloadTaskSpecification::cancel()
{
    TaskSpecification::cancel();
    // The base cancel always runs; only a running download is also stopped and marked canceled.
    if (state == TASK_RUNNING) {
        stopDownload();
        setCanceled();
    }
}

void DownloadTaskSpecification::handleOtherTaskCancelled(TaskSpecification *other)
{
    Q_UNUSED(other);
    if (p_Reply) {
        emit message(QString("Abort downloading %1").arg(m_UrlPath));
        stopDownload();
    }
    // The task fails even when no download was under way.
    setFailed();
}

void DownloadTaskSpecification::reset()
{
    stopDownload();
    // The retry count goes back to zero, so a rerun gets all five attempts again.
    m_Retries = 0;
    TaskSpecification::reset();
}

void DownloadTaskSpecification::onOtherDownloadFinished(QNetworkReply *reply)
{
    Q_UNUSED(reply);
    // Disconnecting from the manager makes this a one-time wake-up; a download starts only if no
    // attempt is already held.
    disconnect(m_Manager, nullptr, this, nullptr);
    if (!p_Reply)
        startDownload();
}
