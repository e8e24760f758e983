// Asks the banner server over UDP which banner picture to show and where a click on it
// leads.
#pragma once

#include <QAbstractSocket>
#include <QBasicTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QObject>
#include <QString>

class QUdpSocket;

class Banner : public QObject
{
    Q_OBJECT
public:
    static constexpr quint16 serverPort = 2009;
    static constexpr int replyTimeoutMs = 5000;
    static constexpr int maxReplySize = 1024;

    explicit Banner(QObject *parent);

    // Looks up the banner host; the request follows once its address is known.
    void run();
    void sendRequest();

signals:
    void bannerFound(QString bannerUrl, QString clickUrl);

public slots:
    void onResolved(QHostInfo hostInfo);
    void onReadyRead();
    void onError(QAbstractSocket::SocketError socketError);

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    QUdpSocket *m_socket;
    QBasicTimer timer;
    QHostAddress serverAddress;
    int timeouts = 0;
};
