#include "httpdownloader.h"

#include "boundedhttpreply.h"

#include <QNetworkProxy>
#include <QNetworkReply>

namespace {
// The answer is a few hundred bytes; a longer one is a bad answer and is not read further.
const qint64 maxAnswerSize = 64 * 1024;
} // namespace

HTTPDownloader::HTTPDownloader(const QNetworkRequest &request) : m_request(request) {}

void HTTPDownloader::run()
{
    // The version query always goes direct: the update's proxy setting does not apply. It is a
    // transfer of its own that refuses a header beyond its bound: Qt's HTTP layer reads a header
    // line for as long as the server sends it, so a line without end grew memory without end.
    QObject owner;
    QNetworkReply *reply =
        new BoundedHttpReply(m_request.url(), QNetworkProxy(QNetworkProxy::NoProxy), &owner);
    // The reply lives on this thread while this object lives on the creating thread, so the
    // slot must be called directly, on this thread.
    connect(
        reply, &QNetworkReply::finished, this, [this, reply] { on_downloadFinished(reply); },
        Qt::DirectConnection);
    // A byte over the bound ends the transfer as failed; the reply holds little more than that,
    // since what it has not taken waits in the kernel.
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
