/*
 * Serves canned HTTP answers on the loopback interface for tests: each accepted socket gets a
 * Connection record in m_connections, onReadyRead buffers bytes until the header block ends,
 * records the parsed request, and asks answer for a response. startResponse writes the status line
 * and headers and fixes how many body bytes to send, then pump streams the body, refilled by each
 * bytesWritten signal, and finally closes, resets, stalls or keeps repeating. A record lives until
 * the peer disconnects or the server is destroyed.
 */
#include "loopbackhttpserver.h"

#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QUrl>

#include <sys/socket.h>

namespace hv3test {

namespace {

// Bounds both the size of each chunk written and how much may sit unsent in the socket before pump
// stops refilling it.
const qint64 chunkSize = 256 * 1024;

// Codes not listed get the generic phrase "Status"; only the number matters to clients.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

HttpResponse notFound()
{
    HttpResponse response;
    response.status = 404;
    response.body = "<html><body><h1>404 Not Found</h1></body></html>";
    response.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("text/html")));
    return response;
}

} // namespace

// Per-socket state; the Connection owns `file` and deletes it.
struct LoopbackHttpServer::Connection
{
    QByteArray received;
    // Set once the header block is parsed, so later reads only append to `received` and never
    // answer twice.
    bool answered = false;
    QByteArray repeated; // a chunk of the response's `repeat` bytes, made once
    HttpResponse response;
    QFile *file = nullptr;
    qint64 bodySent = 0;
    qint64 bodyLimit = -1; // bytes of the body to send in all
    // Set when pump reaches its final step, so further bytesWritten signals do nothing.
    bool done = false;
    ~Connection() { delete file; }
};

LoopbackHttpServer::LoopbackHttpServer(QObject *parent) : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &LoopbackHttpServer::onNewConnection);
    m_server.listen(QHostAddress::LocalHost, 0);
}

// Disconnecting first keeps abort's disconnected signal from reaching the lambda that removes
// entries from m_connections while this loop walks it.
LoopbackHttpServer::~LoopbackHttpServer()
{
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        it.key()->disconnect(this);
        it.key()->abort();
        it.key()->deleteLater();
        delete it.value();
    }
}

quint16 LoopbackHttpServer::port() const
{
    return m_server.serverPort();
}

QString LoopbackHttpServer::baseUrl() const
{
    return QString("http://127.0.0.1:%1").arg(port());
}

void LoopbackHttpServer::setHandler(std::function<HttpResponse(const HttpRequest &)> handler)
{
    m_handler = std::move(handler);
}

void LoopbackHttpServer::route(const QByteArray &path, const HttpResponse &response)
{
    m_routes.insert(path, response);
}

void LoopbackHttpServer::serveDirectory(const QByteArray &urlPrefix, const QString &dir)
{
    m_directories.append(qMakePair(urlPrefix, dir));
}

QList<HttpRequest> LoopbackHttpServer::requests() const
{
    return m_requests;
}

int LoopbackHttpServer::requestCount(const QByteArray &path) const
{
    int count = 0;
    for (const HttpRequest &request : m_requests)
        count += request.path == path ? 1 : 0;
    return count;
}

int LoopbackHttpServer::openConnections() const
{
    return m_connections.size();
}

void LoopbackHttpServer::onNewConnection()
{
    // Drains every pending socket, since one newConnection signal can cover several.
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        m_connections.insert(socket, new Connection);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { onBytesWritten(socket); });
        // Until this fires the connection counts in openConnections, even after the response is
        // complete.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            delete m_connections.take(socket);
            socket->deleteLater();
        });
    }
}

void LoopbackHttpServer::onReadyRead(QTcpSocket *socket)
{
    Connection *connection = m_connections.value(socket);
    if (!connection)
        return;
    connection->received += socket->readAll();
    if (connection->answered)
        return;
    // Example: "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n" gives method GET, raw path "/a?x=1" (query
    // and percent escapes kept) and header Host=h; trimming drops each line's trailing '\r', and
    // lines without a colon after the first character are skipped.
    const int end = connection->received.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    connection->answered = true;

    HttpRequest request;
    const QList<QByteArray> lines = connection->received.left(end).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.path = requestLine.value(1);
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.append(qMakePair(lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()));
    }
    m_requests.append(request);
    connection->response = answer(request);
    // With neverAnswer the request is still recorded, but nothing is written and the socket stays
    // open until the peer leaves.
    if (!connection->response.neverAnswer)
        startResponse(socket, *connection);
}

// A handler, when set, decides every answer; otherwise exact routes match the raw path, and
// directories match the percent-decoded path.
HttpResponse LoopbackHttpServer::answer(const HttpRequest &request) const
{
    if (m_handler)
        return m_handler(request);
    const QByteArray path = QUrl::fromPercentEncoding(request.path).toUtf8();
    if (m_routes.contains(request.path))
        return m_routes.value(request.path);
    // Example: prefix "/files/" and path "/files/a%20b.txt" give relative "a b.txt"; a ".."
    // component yields 404, and a name that is not a regular file tries the next directory, then
    // 404.
    for (const auto &directory : m_directories) {
        if (!path.startsWith(directory.first))
            continue;
        const QString relative = QString::fromUtf8(path.mid(directory.first.size()));
        if (relative.split('/').contains(".."))
            return notFound();
        const QString file = directory.second + "/" + relative;
        if (QFileInfo(file).isFile()) {
            HttpResponse response;
            response.bodyFile = file;
            return response;
        }
    }
    return notFound();
}

void LoopbackHttpServer::startResponse(QTcpSocket *socket, Connection &connection)
{
    const HttpResponse &response = connection.response;
    qint64 bodySize = response.body.size();
    // The file's size, not `body`, sets Content-Length and the byte limit.
    if (!response.bodyFile.isEmpty()) {
        connection.file = new QFile(response.bodyFile);
        connection.file->open(QIODevice::ReadOnly);
        bodySize = connection.file->size();
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + " " +
                      reasonPhrase(response.status) + "\r\n";
    if (response.sendContentLength)
        head += "Content-Length: " + QByteArray::number(bodySize) + "\r\n";
    for (const auto &header : response.headers)
        head += header.first + ": " + header.second + "\r\n";
    head += "Connection: close\r\n\r\n";
    // A raw response skips the head but its body is still streamed as usual.
    if (!response.raw)
        socket->write(head);

    // Example: a 1000-byte body with stallAfter 300 gives bodyLimit 300.
    connection.bodyLimit = bodySize;
    if (response.stallAfter >= 0)
        connection.bodyLimit = qMin(connection.bodyLimit, response.stallAfter);
    if (response.resetAfter >= 0)
        connection.bodyLimit = qMin(connection.bodyLimit, response.resetAfter);
    pump(socket, connection);
}

void LoopbackHttpServer::onBytesWritten(QTcpSocket *socket)
{
    Connection *connection = m_connections.value(socket);
    if (connection && connection->answered && !connection->done)
        pump(socket, *connection);
}

void LoopbackHttpServer::pump(QTcpSocket *socket, Connection &connection)
{
    // Keep a bounded amount queued, so that large files stream from disk.
    while (connection.bodySent < connection.bodyLimit && socket->bytesToWrite() < chunkSize) {
        const qint64 want = qMin(chunkSize, connection.bodyLimit - connection.bodySent);
        QByteArray chunk = connection.file ? connection.file->read(want)
                                           : connection.response.body.mid(connection.bodySent, want);
        // An empty read, such as a file shorter than expected, ends the loop instead of spinning.
        if (chunk.isEmpty())
            break;
        connection.bodySent += chunk.size();
        socket->write(chunk);
    }
    if (connection.bodySent >= connection.bodyLimit && !connection.response.repeat.isEmpty()) {
        // An endless answer: written as fast as the client reads, until it goes away.
        while (connection.repeated.size() < chunkSize / 4)
            connection.repeated += connection.response.repeat;
        while (socket->state() == QAbstractSocket::ConnectedState &&
               socket->bytesToWrite() < chunkSize)
            socket->write(connection.repeated);
        return;
    }
    // The final step waits until everything queued has left the socket.
    if (connection.bodySent < connection.bodyLimit || socket->bytesToWrite() > 0)
        return;

    const HttpResponse &response = connection.response;
    connection.done = true;
    // Only a limit that cut the body short resets; a resetAfter equal to the body size ends with a
    // normal close.
    if (response.resetAfter >= 0 && response.resetAfter < (connection.file ? connection.file->size() : response.body.size())) {
        // A zero linger time turns the close into a reset.
        struct linger noLinger = {1, 0};
        ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
        socket->abort();
        return;
    }
    // Same rule for stalling: no close follows, and done stops further pumping.
    if (response.stallAfter >= 0 && response.stallAfter < (connection.file ? connection.file->size() : response.body.size()))
        return; // stay silent with the connection open
    socket->disconnectFromHost();
}

} // namespace hv3test
