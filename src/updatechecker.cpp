#include "updatechecker.h"

#include <QUrl>
#include <string>

#include "httpdownloader.h"
#include "updateserverclient.h"

QPair<QString, QString> versionForChannel(const UpdateVersions &versions, int channel)
{
    static const char *const names[] = {"stable", "beta", "alpha"};
    if (channel < 0 || channel > 2)
        return {};
    return versions.value(QString::fromLatin1(names[channel]));
}

UpdateChecker::UpdateChecker(QObject *parent) : QObject(parent) {}

UpdateChecker::~UpdateChecker()
{
    for (HTTPDownloader *downloader :
         findChildren<HTTPDownloader *>(QString(), Qt::FindDirectChildrenOnly)) {
        downloader->quit();
        downloader->wait();
    }
}

void UpdateChecker::check()
{
    std::string url;
    getVersionCheckUrl(url);
    const QNetworkRequest request(
        QUrl(QString::fromUtf8(url.data(), int(url.size())), QUrl::TolerantMode));
    // The checker's child, so that it cannot outlive the checker.
    auto *downloader = new HTTPDownloader(request);
    downloader->setParent(this);
    connect(downloader, &HTTPDownloader::download_available, this,
            &UpdateChecker::on_updateCheckAvailable);
    connect(downloader, &QThread::finished, downloader, &QObject::deleteLater);
    downloader->start(QThread::InheritPriority);
}

void UpdateChecker::on_updateCheckAvailable(QByteArray updateData)
{
    UpdateVersions versions;
    VersionInfo info;
    if (parseVersions(updateData.constData(), updateData.size(), info) == 0) {
        for (const std::string &name : info.channelNames) {
            const ChannelVersion &entry = info.channels.at(name);
            versions.insert(QString::fromStdString(name),
                            qMakePair(QString::number(entry.version_number),
                                      QString::fromStdString(entry.version_string)));
        }
    }
    emit update_available(versions);
    deleteLater();
}
