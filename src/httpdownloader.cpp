#include "httpdownloader.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>

namespace {
// The answer is a few hundred bytes; a longer one is a bad answer and is not read further.
const qint64 maxAnswerSize = 64 * 1024;
} // namespace

HTTPDownloader::HTTPDownloader(const QNetworkRequest &request) : m_request(request) {}

void HTTPDownloader::run()
{
    // The version query always goes direct: the update's proxy setting does not apply.
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // The manager lives on this thread while this object lives on the creating thread,
    // so the slot must be called directly, on this thread.
    connect(&manager, &QNetworkAccessManager::finished, this, &HTTPDownloader::on_downloadFinished,
            Qt::DirectConnection);
    QNetworkReply *reply = manager.get(m_request);
    // Qt stops reading from the connection once this much waits unread, so a body without end
    // is never taken in whole; a byte over the bound ends the transfer as failed.
    reply->setReadBufferSize(maxAnswerSize + 1);
    connect(
        reply, &QNetworkReply::readyRead, reply,
        [reply] {
            if (reply->bytesAvailable() > maxAnswerSize)
                reply->abort();
        },
        Qt::DirectConnection);
    exec();
}

void HTTPDownloader::on_downloadFinished(QNetworkReply *reply)
{
    QByteArray data;
    if (reply->error() == QNetworkReply::NoError)
        data = reply->readAll();
    emit download_available(data);
    reply->deleteLater();
    exit();
}
