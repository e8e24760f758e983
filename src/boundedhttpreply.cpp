/*
 * Implements a QNetworkReply for a single HTTP/1.0 GET over its own TCP or TLS socket, and bounds
 * what it holds. The socket's read buffer is capped, the header may not exceed maxHeaderSize, and
 * the body stops at Content-Length. The constructor builds the request and connects; onReadyRead
 * collects the header until takeHeader parses it, then appends body bytes to m_body, which
 * readData hands out and drops once fully read. onClosed, fail and finish end the reply, and each
 * checks isFinished first so finished is emitted once.
 */
#include "boundedhttpreply.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTcpSocket>
#ifndef QT_NO_SSL
#include <QSslSocket>
#endif

namespace {

// What the socket holds for us at most; what arrives beyond it waits in the kernel.
const qint64 socketBufferSize = 64 * 1024;

// Where the header ends: the first empty line, with or without carriage returns.
int headerEnd(const QByteArray &head, int *separator)
{
    // For "HTTP/1.0 200 OK\n\nhi" the LF form is found first, giving separator 2 so the body
    // starts at end + 2; with neither form present the result is -1.
    const int crlf = head.indexOf("\r\n\r\n");
    const int lf = head.indexOf("\n\n");
    if (lf >= 0 && (crlf < 0 || lf < crlf)) {
        *separator = 2;
        return lf;
    }
    *separator = 4;
    return crlf;
}

} // namespace

BoundedHttpReply::BoundedHttpReply(const QUrl &url, const QNetworkProxy &proxy, QObject *parent)
    : QNetworkReply(parent), m_socket(nullptr)
{
    setUrl(url);
    setRequest(QNetworkRequest(url));
    setOperation(QNetworkAccessManager::GetOperation);
    // Unbuffered makes QIODevice call readData directly, so the body is held only in m_body.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);

    const bool https = url.scheme() == QLatin1String("https");
    const bool viaProxy = proxy.type() == QNetworkProxy::HttpProxy;
    QByteArray target =
        url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (target.isEmpty())
        target = "/";
    // Through an HTTP proxy, a plain request names the absolute URL without user info, while HTTPS
    // tunnels through the proxy and keeps the path form.
    if (viaProxy && !https)
        target = url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveFragment).toEncoded();
    const QByteArray host =
        url.adjusted(QUrl::RemoveUserInfo).authority(QUrl::FullyEncoded).toLatin1();

#ifndef QT_NO_SSL
    auto *socket = new QSslSocket(this);
#else
    auto *socket = new QTcpSocket(this);
#endif
    m_socket = socket;
    m_socket->setReadBufferSize(socketBufferSize);
    // Only HTTPS hands the proxy to the socket, which tunnels through it. Plain HTTP connects to
    // the proxy itself below, and other proxy types connect directly.
    m_socket->setProxy(https && viaProxy ? proxy : QNetworkProxy(QNetworkProxy::NoProxy));
    connect(m_socket, &QTcpSocket::readyRead, this, &BoundedHttpReply::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &BoundedHttpReply::onClosed);
    // After a failed lookup the socket knows no peer name; the text names the host that was
    // looked up: the proxy's when the socket itself connects to the proxy.
    const QString hostName = url.host(QUrl::FullyDecoded);
    const bool toProxy = viaProxy && !https;
    connect(m_socket, &QAbstractSocket::errorOccurred, this,
            [this, hostName, toProxy, proxyName = proxy.hostName()] {
                const QAbstractSocket::SocketError error = m_socket->error();
                // A close reported as an error ends the reply like an ordinary close, which may
                // still succeed.
                if (error == QAbstractSocket::RemoteHostClosedError)
                    onClosed();
                else if (error == QAbstractSocket::ProxyNotFoundError ||
                         (toProxy && error == QAbstractSocket::HostNotFoundError))
                    fail(ProxyNotFoundError, QString("Proxy %1 not found").arg(proxyName));
                else if (error == QAbstractSocket::HostNotFoundError)
                    fail(HostNotFoundError, QString("Host %1 not found").arg(hostName));
                else
                    fail(UnknownNetworkError, m_socket->errorString());
            });

    // The request goes out once the connection (for HTTPS, its encryption) is up.
    const QByteArray request =
        "GET " + target + " HTTP/1.0\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    const auto send = [this, request] { m_socket->write(request); };
    const quint16 port = quint16(url.port(https ? 443 : 80));
    if (https) {
#ifndef QT_NO_SSL
        connect(socket, &QSslSocket::encrypted, this, send);
        socket->connectToHostEncrypted(hostName, port);
#else
        // The failure is queued so it is signalled after the constructor returns, when the caller
        // can have connected to it.
        QMetaObject::invokeMethod(
            this, [this] { fail(ProtocolUnknownError, "No SSL support"); }, Qt::QueuedConnection);
#endif
    } else {
        connect(m_socket, &QTcpSocket::connected, this, send);
        if (viaProxy)
            m_socket->connectToHost(proxy.hostName(), proxy.port());
        else
            m_socket->connectToHost(hostName, port);
    }
}

void BoundedHttpReply::abort()
{
    if (isFinished())
        return;
    fail(OperationCanceledError, "Operation canceled");
}

qint64 BoundedHttpReply::bytesAvailable() const
{
    // The unread part of m_body counts as available.
    return QNetworkReply::bytesAvailable() + m_body.size() - m_bodyRead;
}

qint64 BoundedHttpReply::readData(char *data, qint64 maxSize)
{
    const qint64 count = qMin(maxSize, qint64(m_body.size()) - m_bodyRead);
    // -1 is returned only once the reply is finished and drained; 0 means more may come.
    if (count <= 0)
        return isFinished() ? -1 : 0;
    memcpy(data, m_body.constData() + m_bodyRead, size_t(count));
    m_bodyRead += count;
    // Dropping the fully read buffer keeps m_body from growing with the whole body.
    if (m_bodyRead == m_body.size()) {
        m_body.clear();
        m_bodyRead = 0;
    }
    return count;
}

void BoundedHttpReply::onReadyRead()
{
    if (isFinished())
        return;
    QByteArray data = m_socket->readAll();
    if (!m_headDone) {
        // Until the header is complete, everything goes to m_head; once takeHeader succeeds,
        // whatever followed the header there is the start of the body.
        m_head += data;
        data.clear();
        if (!takeHeader())
            return;
        data = m_head;
        m_head.clear();
    }
    // Bytes beyond Content-Length are dropped: with m_length 10, m_received 8 and 5 new bytes,
    // only 2 are kept.
    if (m_length >= 0 && m_received + data.size() > m_length)
        data.truncate(int(m_length - m_received));
    m_received += data.size();
    m_body += data;
    if (!data.isEmpty()) {
        emit readyRead();
        // A readyRead handler may have aborted the reply.
        if (isFinished())
            return;
        emit downloadProgress(m_received, m_length);
    }
    // Without Content-Length (m_length < 0), the body ends only when the host closes.
    if (!isFinished() && m_length >= 0 && m_received == m_length)
        finish();
}

bool BoundedHttpReply::takeHeader()
{
    int separator = 0;
    const int end = headerEnd(m_head, &separator);
    if (end < 0) {
        // With no empty line yet, the header fails only once more than maxHeaderSize bytes are
        // collected.
        if (m_head.size() > maxHeaderSize)
            fail(ProtocolFailure, "Response header too long");
        return false;
    }
    if (end > maxHeaderSize) {
        fail(ProtocolFailure, "Response header too long");
        return false;
    }
    const QList<QByteArray> lines = m_head.left(end).split('\n');
    // For "HTTP/1.1 404 Not Found" the code is 404 and the reason "Not Found"; a missing or
    // non-numeric code fails the toInt check.
    const QList<QByteArray> status = lines.value(0).trimmed().split(' ');
    bool ok = false;
    const int code = status.value(1).toInt(&ok);
    if (!status.value(0).startsWith("HTTP/") || !ok) {
        fail(ProtocolFailure, "Invalid status line");
        return false;
    }
    const QByteArray reason = lines.value(0).trimmed().split(' ').mid(2).join(' ');
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, code);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, reason);
    // As with Qt's own transfers, a status of 400 and above is an error; the body still comes.
    if (code >= 400)
        setError(code == 404   ? ContentNotFoundError
                 : code >= 500 ? UnknownServerError
                               : UnknownContentError,
                 QString::fromLatin1(reason));
    // An HTTP/1.0 client takes neither an interim answer nor a chunked body: their framing would
    // be read as the body, and a chunked answer on a connection kept open would never end.
    if (code >= 100 && code < 200) {
        fail(ProtocolFailure,
             QString("Unexpected interim status %1 to an HTTP/1.0 request").arg(code));
        return false;
    }
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        // Lines with no name before a colon are skipped.
        if (colon <= 0)
            continue;
        const QByteArray name = lines[i].left(colon).trimmed();
        const QByteArray value = lines[i].mid(colon + 1).trimmed();
        if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            fail(ProtocolFailure,
                 "Unexpected Transfer-Encoding in the answer to an HTTP/1.0 request");
            return false;
        }
        setRawHeader(name, value);
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            const qint64 length = value.toLongLong(&ok);
            if (!ok || length < 0) {
                fail(ProtocolFailure, "Invalid Content-Length");
                return false;
            }
            // A later Content-Length line replaces an earlier one.
            m_length = length;
            setHeader(QNetworkRequest::ContentLengthHeader, length);
        }
    }
    // What follows the empty line stays in m_head as the first body bytes.
    m_head.remove(0, end + separator);
    m_headDone = true;
    emit metaDataChanged();
    // Returns false if a metaDataChanged handler aborted the reply.
    return !isFinished();
}

void BoundedHttpReply::onClosed()
{
    if (isFinished())
        return;
    onReadyRead(); // what the host sent before it closed
    if (isFinished())
        return;
    // Qt's own text for a host that closes too early, which the messages show.
    if (!m_headDone || (m_length >= 0 && m_received < m_length))
        fail(RemoteHostClosedError, "Connection closed");
    else
        finish();
}

void BoundedHttpReply::fail(NetworkError code, const QString &text)
{
    if (isFinished())
        return;
    setError(code, text);
    // errorOccurred is emitted before finished, so listeners see the error before the end.
    emit errorOccurred(code);
    finish();
}

void BoundedHttpReply::finish()
{
    if (isFinished())
        return;
    // Disconnecting first keeps the abort from calling back into the error handler or onClosed.
    m_socket->disconnect(this);
    m_socket->abort();
    setFinished(true);
    emit finished();
}
