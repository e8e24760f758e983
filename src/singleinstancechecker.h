// Keeps a second updater of the same executable and user from running: the first one
// listens on a local socket, a later one hands it a message there and ends.
#pragma once

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

class SingleInstanceChecker : public QObject
{
    Q_OBJECT
public:
    explicit SingleInstanceChecker(QObject *parent);
    ~SingleInstanceChecker() override;

    // "HV3ClientUpdate" and a checksum of the executable path and the home folder.
    static QString serverName();
    // The name under which the updater at `executable` listens.
    static QString serverName(const QString &executable);
    // True when a running copy took the message.
    static bool sendMessage(const QString &message, const QString &name = serverName());
    // The name was taken by a running copy when this one came to listen, and that copy took "#".
    bool otherInstanceRunning() const;

signals:
    void otherInstanceActivate(QString message);

public slots:
    void onNewConnection();
    void onReadyRead();

private:
    QLocalServer *m_server;
    QLocalSocket *m_socket = nullptr;
    bool m_otherInstanceRunning = false;
};
