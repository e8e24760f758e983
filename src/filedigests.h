#ifndef FILEDIGESTS_H
#define FILEDIGESTS_H

#include <QHash>
#include <QPair>
#include <QString>
#include <QStringList>

#include <memory>

// The SHA-512 digests of files, each file hashed at most once. Files named up front are
// hashed ahead, in their order, on every thread of the global pool at once, so that a
// caller walking them in that order finds their digests ready or nearly so; only the
// digests are kept, never file contents.
class FileDigests
{
public:
    FileDigests() = default;
    ~FileDigests();
    FileDigests(const FileDigests &) = delete;
    FileDigests &operator=(const FileDigests &) = delete;

    // Starts hashing the files ahead; called at most once, before the first digest().
    void prefetch(const QStringList &paths);
    // The digest of a file as sha512OfFile gives it (false and empty when the file could
    // not be hashed). A file named up front is waited for; while it is not ready, this
    // thread hashes the next files that no pool thread has taken yet.
    bool digest(const QString &path, QString &digest);

    // The files named up front and their digests, shared with the pool threads.
    struct Ahead;

private:
    std::shared_ptr<Ahead> m_Ahead;
    QHash<QString, int> m_AheadIndex;
    QHash<QString, QPair<bool, QString>> m_Known;
};

#endif // FILEDIGESTS_H
