#ifndef CHECKSIGNATURETASKSPECIFICATION_H
#define CHECKSIGNATURETASKSPECIFICATION_H

#include "asynctaskspecification.h"

#include <QByteArray>
#include <QString>

#include <limits>

// Checks one file: against its SHA-512 hash when one is given, else against the
// RSA signature in the file of the same name with ".sig" appended.
class CheckSigFunc : public ASyncFunc
{
    Q_OBJECT
public:
    CheckSigFunc(const QString &fileName, const QString &hash);

    QString m_FileName;
    QString m_Hash;

    bool run() override;

    bool checkSHA512();
    bool checkRSA();
};

class CheckSignatureTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    CheckSignatureTaskSpecification(const QString &fileName, const QString &hash, bool failIsError,
                                    QObject *parent, qreal weight);

    QString m_FileName;
    QString m_Hash;
    bool m_FailIsError;

    CheckSigFunc *createFunc() override;
    void runDone(bool pass) override;

signals:
    // Emitted while the task is still running, just before it ends.
    void checkDone(bool pass, CheckSignatureTaskSpecification *task);
};

// Keeps OpenSSL from freeing its state when the process exits. Qt's pool threads are
// not joined and may still be hashing then; its exit clean-up would free what they use.
// Only the first initialisation in a process decides, so main calls this first thing.
void keepOpenSslUntilExit();

// The SHA-512 of a file as lower-case hexadecimal, streamed through the hash;
// failures leave digest empty and go to the reporter's message signal (none when
// it is null).
bool sha512OfFile(ASyncFunc *reporter, const QString &path, QString &digest);

// Reads a whole file into data; failures go to the reporter's message signal. A file larger
// than maxSize is refused before anything of it is read.
bool readWholeFile(ASyncFunc *reporter, const QString &path, QByteArray &data,
                   qint64 maxSize = std::numeric_limits<int>::max() - 64);

// A 1024-bit RSA signature is 128 bytes; a signature file far beyond that is no signature, and
// is neither fetched nor read whole.
constexpr qint64 maxSignatureFileSize = 64 << 10;

#endif
