#ifndef LOOPBACKHTTPSERVER_H
#define LOOPBACKHTTPSERVER_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTcpServer>

#include <functional>

class QTcpSocket;

namespace hv3test {

struct HttpRequest
{
    QByteArray method;
    QByteArray path;
    QList<QPair<QByteArray, QByteArray>> headers;
};

struct HttpResponse
{
    int status = 200;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers; // extra headers
    bool sendContentLength = true;
    qint64 stallAfter = -1;   // send only this many body bytes, then keep the connection open silently
    qint64 resetAfter = -1;   // send only this many body bytes, then reset the connection
    bool neverAnswer = false; // read the request, answer nothing
    QString bodyFile;         // when set, the body is streamed from this file instead of `body`
    bool raw = false;         // `body` is the whole answer: no status line or headers are added
    QByteArray repeat;        // when set, sent over and over after the body until the client leaves
};

// A status line and then one header line that never ends.
inline HttpResponse endlessHeader()
{
    HttpResponse response;
    response.raw = true;
    response.body = "HTTP/1.1 200 OK\r\nX-Filler: ";
    response.repeat = "a";
    return response;
}

// A small HTTP/1.1 server on 127.0.0.1 for tests. It lives on the thread that
// creates it and serves from that thread's event loop; one request per
// connection, answered with "Connection: close".
class LoopbackHttpServer : public QObject
{
    Q_OBJECT
public:
    explicit LoopbackHttpServer(QObject *parent = nullptr);
    ~LoopbackHttpServer() override;

    quint16 port() const;
    QString baseUrl() const; // "http://127.0.0.1:<port>"

    void setHandler(std::function<HttpResponse(const HttpRequest &)> handler);
    void route(const QByteArray &path, const HttpResponse &response);
    void serveDirectory(const QByteArray &urlPrefix, const QString &dir);

    QList<HttpRequest> requests() const;
    int requestCount(const QByteArray &path) const;
    int openConnections() const; // connections the peer has not closed yet

private:
    struct Connection;

    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void onBytesWritten(QTcpSocket *socket);
    HttpResponse answer(const HttpRequest &request) const;
    void startResponse(QTcpSocket *socket, Connection &connection);
    void pump(QTcpSocket *socket, Connection &connection);

    QTcpServer m_server;
    std::function<HttpResponse(const HttpRequest &)> m_handler;
    QHash<QByteArray, HttpResponse> m_routes;
    QList<QPair<QByteArray, QString>> m_directories;
    QList<HttpRequest> m_requests;
    QHash<QTcpSocket *, Connection *> m_connections;
};

} // namespace hv3test

#endif
