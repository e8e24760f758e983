#include "updatelog.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>

#include <cstdlib>

const QString logTimeFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss:zzz");

bool UpdateLog::enabled = false;
UpdateLog *UpdateLog::instance = nullptr;

UpdateLog::UpdateLog() : file(nullptr)
{
    // Read once: a marker created while the updater runs starts no log.
    enabled = QFileInfo::exists(QDir::tempPath() + "/hv3_update_log");
}

void UpdateLog::open()
{
    if (!enabled)
        return;
    QString startTime = QDateTime::currentDateTime().toString(Qt::ISODate);
    startTime.replace(":", "_");
    startTime.replace("T", "__");
    const QString folder = QDir::toNativeSeparators(QDir::tempPath() + "/halvoric_update_log/");
    QDir().mkdir(folder);
    file = new QFile(folder + "update__" + startTime + ".log");
    // A file that cannot be opened only makes the later writes fail.
    file->open(QIODevice::WriteOnly | QIODevice::Text);
    stream.setDevice(file);
}

void UpdateLog::close()
{
    if (!file)
        return;
    QMutexLocker locker(&lineLock);
    stream.flush();
    file->close();
}

void UpdateLog::writeLine(const char *level, const QString &text)
{
    QMutexLocker locker(&lineLock);
    // Without an open file (it could not be created, or the run has ended) the line is
    // dropped: writing would make the device warn, and that warning would reach the
    // console instead of the log.
    if (!file || !file->isOpen())
        return;
    // The stream encodes in the local 8-bit encoding.
    stream << QDateTime::currentDateTime().toString(logTimeFormat) << "\t|\t" << level << "\t|\t"
           << text << "\n";
    stream.flush();
}

UpdateLog *UpdateLog::getInstance()
{
    if (!instance) {
        instance = new UpdateLog();
        instance->open();
    }
    return instance;
}

void updateMessageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (!UpdateLog::enabled)
        return;
    const char *level = "Debug";
    switch (type) {
    case QtDebugMsg:
        level = "Debug";
        break;
    case QtWarningMsg:
        level = "Warning";
        break;
    case QtCriticalMsg:
        level = "Critical";
        break;
    case QtFatalMsg:
        level = "Fatal";
        break;
    case QtInfoMsg:
        level = "Info";
        break;
    }
    UpdateLog::getInstance()->writeLine(level, message);
    if (type == QtFatalMsg)
        abort();
}
