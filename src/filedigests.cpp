#include "filedigests.h"

#include "checksignaturetaskspecification.h"

#include <QMutex>
#include <QMutexLocker>
#include <QRunnable>
#include <QThreadPool>
#include <QWaitCondition>

#include <atomic>
#include <vector>

// What the pool threads share with the owner. They hold it by shared ownership, so a
// pool thread that finishes its file after the owner is gone still writes into live memory.
struct FileDigests::Ahead
{
    explicit Ahead(const QStringList &paths)
        : paths(paths), read(size_t(paths.size()), Pending), digests(size_t(paths.size()))
    {
    }

    enum State : char
    {
        Pending,
        Hashed,
        Unreadable
    };

    // Takes the next file that nobody has taken and hashes it; false when none is left
    // or the owner is gone.
    bool hashNext()
    {
        if (stopped.load())
            return false;
        const int i = next.fetch_add(1);
        if (i >= paths.size())
            return false;
        QString digest;
        const bool ok = sha512OfFile(nullptr, paths.at(i), digest);
        QMutexLocker locker(&lock);
        read[size_t(i)] = ok ? Hashed : Unreadable;
        digests[size_t(i)] = digest;
        done.wakeAll();
        return true;
    }

    const QStringList paths;
    std::atomic<int> next{0};
    std::atomic<bool> stopped{false};
    QMutex lock;
    QWaitCondition done;
    std::vector<State> read;      // guarded by lock
    std::vector<QString> digests; // guarded by lock
};

namespace {

class HashAheadRun : public QRunnable
{
public:
    explicit HashAheadRun(std::shared_ptr<FileDigests::Ahead> ahead) : ahead(std::move(ahead)) {}
    void run() override
    {
        while (ahead->hashNext()) {
        }
    }

private:
    std::shared_ptr<FileDigests::Ahead> ahead;
};

} // namespace

FileDigests::~FileDigests()
{
    // Pool threads finish the file at hand and take no further one.
    if (m_Ahead)
        m_Ahead->stopped = true;
}

void FileDigests::prefetch(const QStringList &paths)
{
    QStringList unique;
    for (const QString &path : paths) {
        if (!m_AheadIndex.contains(path)) {
            m_AheadIndex.insert(path, unique.size());
            unique << path;
        }
    }
    m_Ahead = std::make_shared<Ahead>(unique);
    // The caller runs on a pool thread of its own and hashes too while it waits.
    QThreadPool *pool = QThreadPool::globalInstance();
    const int helpers = qMin(pool->maxThreadCount() - 1, unique.size());
    for (int i = 0; i < helpers; ++i)
        pool->start(new HashAheadRun(m_Ahead));
}

bool FileDigests::digest(const QString &path, QString &digest)
{
    auto known = m_Known.constFind(path);
    if (known == m_Known.constEnd()) {
        QPair<bool, QString> result;
        const int i = m_AheadIndex.value(path, -1);
        if (i < 0) {
            result.first = sha512OfFile(nullptr, path, result.second);
        } else {
            for (;;) {
                {
                    QMutexLocker locker(&m_Ahead->lock);
                    if (m_Ahead->read[size_t(i)] != Ahead::Pending) {
                        result = {m_Ahead->read[size_t(i)] == Ahead::Hashed,
                                  m_Ahead->digests[size_t(i)]};
                        break;
                    }
                }
                if (m_Ahead->hashNext())
                    continue;
                QMutexLocker locker(&m_Ahead->lock);
                while (m_Ahead->read[size_t(i)] == Ahead::Pending)
                    m_Ahead->done.wait(&m_Ahead->lock);
            }
        }
        known = m_Known.insert(path, result);
    }
    digest = known->second;
    return known->first;
}
