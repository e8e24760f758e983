#include "checksignaturetaskspecification.h"

#include "rsakey.h"

#include <QDebug>
#include <QFile>

#include <fcntl.h>
#include <limits>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void reportOpenFailure(ASyncFunc *reporter, const QString &path)
{
    emit reporter->message(QString("Could not open file %1 for reading").arg(path));
}

void reportReadFailure(ASyncFunc *reporter, const QString &path)
{
    emit reporter->message(QString("could not read file %1 correctly").arg(path));
}

// Opens a plain file for reading. Anything else a name can stand for is refused:
// opening a pipe waits for a writer and a device can be read without end, so
// either would hold the worker forever. The descriptor is opened without waiting
// and its type checked, so no swap of the name in between can slip one in.
bool openPlainFile(const QString &path, QFile &file, QIODevice::OpenMode mode)
{
    // The system would read a NUL as the end of the name; Qt's own file calls refuse
    // such a name, and so does this.
    const QByteArray name = QFile::encodeName(path);
    if (name.contains('\0'))
        return false;
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
        !file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

struct FreeDigestContext
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

// Releases what OpenSSL keeps for the calling thread. Qt's pool threads are not joined: one can
// still be ending while the process exits, and OpenSSL's handler for an ending thread would then
// run against what its exit clean-up frees at the same time.
struct ReleaseThreadState
{
    ~ReleaseThreadState() { OPENSSL_thread_stop(); }
};

} // namespace

bool readWholeFile(ASyncFunc *reporter, const QString &path, QByteArray &data, qint64 maxSize)
{
    QFile file;
    if (!openPlainFile(path, file, QIODevice::ReadOnly)) {
        reportOpenFailure(reporter, path);
        return false;
    }
    const qint64 size = file.size();
    if (size > maxSize) {
        emit reporter->message(
            QString("'%1' is larger than %2 bytes; refused").arg(path, QString::number(maxSize)));
        return false;
    }
    // A QByteArray cannot hold more; such a file is reported, not allocated.
    if (size > std::numeric_limits<int>::max() - 64) {
        reportReadFailure(reporter, path);
        return false;
    }
    data.resize(static_cast<int>(size));
    if (file.read(data.data(), size) != size) {
        reportReadFailure(reporter, path);
        return false;
    }
    file.close();
    return true;
}

CheckSigFunc::CheckSigFunc(const QString &fileName, const QString &hash)
    : m_FileName(fileName), m_Hash(hash)
{
}

bool CheckSigFunc::run()
{
    return m_Hash.isEmpty() ? checkRSA() : checkSHA512();
}

void keepOpenSslUntilExit()
{
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

bool sha512OfFile(ASyncFunc *reporter, const QString &path, QString &digest)
{
    // A failure leaves no digest behind, not even one of an earlier file.
    digest.clear();
    // Streamed through the hash so that memory does not grow with the file.
    QFile file;
    if (!openPlainFile(path, file, QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        if (reporter)
            reportOpenFailure(reporter, path);
        return false;
    }
    // Every downloaded file and every installed candidate passes through here, so it
    // runs on OpenSSL's SHA-512, which keeps up with the disk.
    keepOpenSslUntilExit();
    const ReleaseThreadState release;
    const std::unique_ptr<EVP_MD_CTX, FreeDigestContext> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha512(), nullptr) != 1)
        return false;
    const qint64 size = file.size();
    const qint64 chunkSize = 1 << 20;
    std::unique_ptr<char[]> chunk(new char[chunkSize]);
    qint64 total = 0;
    qint64 count;
    while ((count = file.read(chunk.get(), chunkSize)) > 0) {
        if (EVP_DigestUpdate(context.get(), chunk.get(), size_t(count)) != 1)
            break;
        total += count;
    }
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (count < 0 || total != size || EVP_DigestFinal_ex(context.get(), value, &length) != 1) {
        if (reporter)
            reportReadFailure(reporter, path);
        return false;
    }
    digest = QString::fromLatin1(
        QByteArray::fromRawData(reinterpret_cast<const char *>(value), int(length)).toHex());
    return true;
}

bool CheckSigFunc::checkSHA512()
{
    QString digest;
    if (!sha512OfFile(this, m_FileName, digest))
        return false;
    const bool pass = m_Hash.compare(digest, Qt::CaseInsensitive) == 0;
    qDebug() << "SHA512 check:" << m_Hash << digest << "=>" << pass;
    return pass;
}

bool CheckSigFunc::checkRSA()
{
    QByteArray data;
    if (!readWholeFile(this, m_FileName, data)) {
        qDebug() << "RSA check failed, could not read" << m_FileName;
        return false;
    }
    const QString signaturePath = m_FileName + ".sig";
    QByteArray signature;
    if (!readWholeFile(this, signaturePath, signature, maxSignatureFileSize)) {
        qDebug() << "RSA check failed, could not read" << signaturePath;
        return false;
    }
    bool pass = false;
    try {
        ScopedRsaKey key;
        importKey(&key.key, embeddedPublicKey, sizeof embeddedPublicKey);
        key.loaded = true;
        pass = verifyHash(&key.key, reinterpret_cast<const unsigned char *>(data.constData()),
                          data.size(), reinterpret_cast<const unsigned char *>(signature.constData()),
                          signature.size());
    } catch (const crypt_exception &) {
        qDebug() << "RSA check failed, caught exception";
        return false;
    }
    qDebug() << "RSA check" << pass;
    return pass;
}

CheckSignatureTaskSpecification::CheckSignatureTaskSpecification(const QString &fileName,
                                                                 const QString &hash,
                                                                 bool failIsError, QObject *parent,
                                                                 qreal weight)
    : ASyncTaskSpecification(parent, weight), m_FileName(fileName), m_Hash(hash),
      m_FailIsError(failIsError)
{
}

CheckSigFunc *CheckSignatureTaskSpecification::createFunc()
{
    return new CheckSigFunc(m_FileName, m_Hash);
}

void CheckSignatureTaskSpecification::runDone(bool pass)
{
    if (state != TASK_RUNNING)
        return;
    if (pass) {
        emit checkDone(true, this);
        setFinished();
        return;
    }
    qDebug() << "Signature check failed for" << m_FileName;
    emit message(QString("Signature check failed for %1").arg(m_FileName));
    emit checkDone(false, this);
    if (m_FailIsError)
        setFailed();
    else
        setFinished();
}
