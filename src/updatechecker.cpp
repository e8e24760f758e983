#include "updatechecker.h"

#include <QUrl>
#include <string>

#include "httpdownloader.h"
#include "updateserverclient.h"

namespace {
// Version texts and channel names are a few characters; the version text goes on the next
// step's command line, which cannot take an unbounded argument.
const int maxAnswerTextLength = 1024;
} // namespace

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
            const QString channel = QString::fromStdString(name);
            const QString text = QString::fromStdString(entry.version_string);
            // An answer with an unreasonable text is a bad answer as a whole.
            if (channel.size() > maxAnswerTextLength || text.size() > maxAnswerTextLength) {
                versions.clear();
                break;
            }
            versions.insert(channel, qMakePair(QString::number(entry.version_number), text));
        }
    }
    emit update_available(versions);
    deleteLater();
}
