#include "banner.h"

#include <QDebug>
#include <QTimerEvent>
#include <QUdpSocket>

#include "settings.h"

namespace {
const char requestDatagram[] = {0x01, 0x01};
} // namespace

Banner::Banner(QObject *parent) : QObject(parent), m_socket(new QUdpSocket(this))
{
    qDebug() << "Creating Banner";
    m_socket->bind(0);
    connect(m_socket, &QUdpSocket::readyRead, this, &Banner::onReadyRead);
    connect(m_socket, &QUdpSocket::errorOccurred, this, &Banner::onError);
}

void Banner::run()
{
    qDebug() << "Looking up banner server";
    QHostInfo::lookupHost(Settings::bannerHost(), this, &Banner::onResolved);
}

void Banner::onResolved(QHostInfo hostInfo)
{
    qDebug() << "Banner server lookup resolved, error =" << hostInfo.error();
    if (hostInfo.error() != QHostInfo::NoError)
        return;
    const QList<QHostAddress> addresses = hostInfo.addresses();
    if (addresses.isEmpty())
        return;
    serverAddress.clear();
    // The request goes out over IPv4 only.
    for (const QHostAddress &address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            serverAddress = address;
            break;
        }
    }
    if (!serverAddress.isNull())
        sendRequest();
}

void Banner::sendRequest()
{
    qDebug() << "Sending banner request to" << serverAddress;
    const qint64 sent =
        m_socket->writeDatagram(requestDatagram, sizeof requestDatagram, serverAddress, serverPort);
    if (sent == qint64(sizeof requestDatagram)) {
        timer.start(replyTimeoutMs, this);
    } else {
        qDebug() << "Failed to write to banner server";
        timer.stop();
    }
}

void Banner::timerEvent(QTimerEvent *event)
{
    qDebug() << "get banner from server timed out";
    if (event->timerId() == timer.timerId()) {
        // One resend, then the banner stays empty.
        if (timeouts++ == 0)
            sendRequest();
        else
            timer.stop();
    }
    QObject::timerEvent(event);
}

void Banner::onReadyRead()
{
    char buffer[maxReplySize];
    QHostAddress sender;
    quint16 senderPort = 0;
    const qint64 size = m_socket->readDatagram(buffer, sizeof buffer, &sender, &senderPort);
    if (size < 0) {
        timer.stop();
        qDebug() << "Received no data from banner server";
        return;
    }
    // Only the server that was asked may answer; anyone else's datagram is dropped
    // before it can stop the resend. The socket listens on both protocols, so an IPv4
    // sender may be reported in its IPv6-mapped form.
    if (senderPort != serverPort ||
        !sender.isEqual(serverAddress, QHostAddress::ConvertV4MappedToIPv4))
        return;
    timer.stop();
    // The server's first answer is the only one: anyone can send datagrams that seem to come
    // from it, and each valid one would fetch a picture and each one fill the log. Closing the
    // socket drops whatever follows before it is read.
    m_socket->close();
    if (size == 0) {
        qDebug() << "Received no data from banner server";
        return;
    }
    const QString text = QString::fromLatin1(buffer, int(size));
    qDebug() << "Reply from banner server:" << text;
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() == 2)
        emit bannerFound(parts.at(0), parts.at(1));
    else
        qDebug() << "invalid response:" << text;
}

void Banner::onError(QAbstractSocket::SocketError socketError)
{
    qDebug() << "banner had socketerror: " << socketError;
    timer.stop();
}
