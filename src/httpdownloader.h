// A thread that runs one HTTP GET with its own network manager and event loop.
#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QThread>

class QNetworkReply;

class HTTPDownloader : public QThread
{
    Q_OBJECT
public:
    explicit HTTPDownloader(const QNetworkRequest &request);

protected:
    void run() override;

signals:
    void download_available(QByteArray data);

public slots:
    virtual void on_downloadFinished(QNetworkReply *reply);

private:
    QNetworkRequest m_request;
};
