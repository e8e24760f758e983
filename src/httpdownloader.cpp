#include "httpdownloader.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>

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
    manager.get(m_request);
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
