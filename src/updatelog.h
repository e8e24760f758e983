#ifndef UPDATELOG_H
#define UPDATELOG_H

#include <QFile>
#include <QMutex>
#include <QString>
#include <QTextStream>

extern const QString logTimeFormat;

// The run log: one file per run in the system temporary folder, written only
// when the marker file "hv3_update_log" exists there when the process starts.
class UpdateLog
{
public:
    UpdateLog();

    void open();
    // End of run: flush the stream and close the file, if one was opened.
    void close();
    // Writes one whole line under the line lock and flushes it.
    void writeLine(const char *level, const QString &text);

    static UpdateLog *getInstance();

    QFile *file;
    QTextStream stream;

    static bool enabled;
    static UpdateLog *instance;

private:
    QMutex lineLock;
};

void updateMessageHandler(QtMsgType type, const QMessageLogContext &context,
                          const QString &message);

#endif
