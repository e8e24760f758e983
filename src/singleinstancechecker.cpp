#include "singleinstancechecker.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const int socketWaitMs = 1000;

// The name is made of facts anyone can know, and the temporary folder may be shared: only a
// server that this user started is another copy.
bool peerIsThisUser(const QLocalSocket &socket)
{
    struct ucred peer;
    socklen_t size = sizeof peer;
    const int fd = int(socket.socketDescriptor());
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer)
        return false;
    return peer.uid == ::geteuid();
}

// Connects to the socket under `name` in the temporary folder only when it is a socket of this
// user's own, never through a link: the name is easy to work out and the folder may be shared,
// so a neighbour may have planted a link there to some other socket of this user's (a desktop
// service, say). The file is opened without following links, checked, and connected to through
// the opened file itself, so that it cannot be swapped in between.
bool connectToOwnSocket(QLocalSocket &socket, const QString &name)
{
    const QString path = QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/') + name;
    const int fd = ::open(QFile::encodeName(path).constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    bool connected = false;
    // A socket made by listening has one name; a second one is a link someone made to it.
    if (::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == ::geteuid() &&
        info.st_nlink == 1) {
        socket.connectToServer(QStringLiteral("/proc/self/fd/%1").arg(fd), QIODevice::ReadWrite);
        connected = socket.waitForConnected(socketWaitMs) && peerIsThisUser(socket);
    }
    ::close(fd);
    return connected;
}

// The socket file of a copy that was killed before it could close its server: this user's
// own socket, on which nobody accepts any more.
bool isAbandonedSocket(const QString &name)
{
    QLocalSocket probe;
    return !connectToOwnSocket(probe, name) &&
           probe.error() == QLocalSocket::ConnectionRefusedError;
}
} // namespace

SingleInstanceChecker::SingleInstanceChecker(QObject *parent)
    : QObject(parent), m_server(new QLocalServer(this))
{
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstanceChecker::onNewConnection);
    const QString name = serverName();
    if (m_server->listen(name) || m_server->serverError() != QAbstractSocket::AddressInUseError)
        return;
    // Another copy started at the same moment may have come up since start-up asked: it takes
    // the message now, and this copy ends.
    if (sendMessage(QStringLiteral("#"))) {
        m_otherInstanceRunning = true;
        return;
    }
    // A copy killed by a signal or a crash leaves its socket file, and every later copy would
    // then run unguarded; that file is taken over. Any other failed listen only means that this
    // copy cannot be reached; it runs on all the same.
    if (isAbandonedSocket(name)) {
        QLocalServer::removeServer(name);
        m_server->listen(name);
    }
}

bool SingleInstanceChecker::otherInstanceRunning() const
{
    return m_otherInstanceRunning;
}

SingleInstanceChecker::~SingleInstanceChecker()
{
    m_server->close();
    if (m_socket)
        m_socket->close();
}

QString SingleInstanceChecker::serverName()
{
    return serverName(QCoreApplication::applicationFilePath());
}

QString SingleInstanceChecker::serverName(const QString &executable)
{
    // Only the executable path is lower-cased: paths that differ in case name one updater.
    QString key = executable.toLower() + QDir::homePath();
    key.remove(QLatin1Char('/'));
    key.remove(QLatin1Char(':'));
    const QByteArray bytes = key.toUtf8();
    const quint16 checksum = qChecksum(bytes.constData(), uint(bytes.size()));
    return QStringLiteral("HV3ClientUpdate") + QString::number(checksum, 16);
}

bool SingleInstanceChecker::sendMessage(const QString &message, const QString &name)
{
    QLocalSocket socket;
    if (!connectToOwnSocket(socket, name))
        return false;
    if (socket.write(message.toLatin1()) <= 0)
        return false;
    return socket.waitForBytesWritten(socketWaitMs);
}

void SingleInstanceChecker::onNewConnection()
{
    // One connection at a time: a newer one replaces one that has not spoken yet.
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    m_socket = m_server->nextPendingConnection();
    if (!m_socket)
        return;
    connect(m_socket, &QLocalSocket::readyRead, this, &SingleInstanceChecker::onReadyRead);
}

void SingleInstanceChecker::onReadyRead()
{
    if (!m_socket)
        return;
    QByteArray bytes = m_socket->readAll();
    const int end = bytes.indexOf('\0');
    if (end >= 0)
        bytes.truncate(end);
    const QString message = QString::fromLatin1(bytes);
    // The socket is inside its own notification here, so it goes later; it is let go
    // before the signal so that a receiver's nested event loop cannot meet it again.
    m_socket->disconnect(this);
    m_socket->deleteLater();
    m_socket = nullptr;
    emit otherInstanceActivate(message);
}
