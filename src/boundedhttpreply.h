#ifndef BOUNDEDHTTPREPLY_H
#define BOUNDEDHTTPREPLY_H

#include <QByteArray>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QUrl>

class QTcpSocket;

// A GET on a connection of its own, read on the thread that made it: the banner picture's, the
// version query's and the downloads of the release.
// Qt's HTTP layer reads a header line on its own thread for as long as the host keeps sending
// it, and takes no abort meanwhile; this transfer refuses a header beyond `maxHeaderSize` and
// ends at once when it is aborted or deleted. It asks HTTP/1.0, so the body is never chunked:
// it ends at its Content-Length or when the host closes. Through an HTTP proxy, a plain HTTP
// URL is asked of the proxy in full; an HTTPS one goes through a tunnel.
class BoundedHttpReply : public QNetworkReply
{
    Q_OBJECT
public:
    BoundedHttpReply(const QUrl &url, const QNetworkProxy &proxy, QObject *parent = nullptr);

    static constexpr int maxHeaderSize = 16 * 1024;

    void abort() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;

private:
    void onReadyRead();
    void onClosed();
    bool takeHeader(); // false when the header is not whole yet or was refused
    void fail(NetworkError code, const QString &text);
    void finish();

    QTcpSocket *m_socket;
    QByteArray m_head;
    bool m_headDone = false;
    QByteArray m_body;
    qint64 m_bodyRead = 0; // bytes of m_body the reader has taken
    qint64 m_received = 0;
    qint64 m_length = -1;
};

#endif // BOUNDEDHTTPREPLY_H
