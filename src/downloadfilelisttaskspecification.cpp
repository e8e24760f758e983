/*
 * Fetches a list of files in two task levels. The list task first makes every folder the entries
 * need below the temporary folder. It then adds one file task per entry and starts them through
 * the composed base, passing it the configured stream count. Each file task runs a download
 * subtask (weight 0.8) and a hash-check subtask (weight 0.2), and deletes its local file when the
 * check refuses it. The list task reports the sum of the entry sizes as the download total, and
 * reset drops the subtasks so that execute can build them again.
 */
#include "downloadfilelisttaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadtaskspecification.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <limits>

DownloadFileListTaskSpecification::DownloadFileListTaskSpecification(
    const QList<DownloadEntry> *downloads, QNetworkAccessManager *manager, Configuration *config,
    QObject *parent, qreal weight)
    : ComposedTaskSpecification(config->streams, weight, parent), m_Downloads(downloads),
      m_Manager(manager), m_Config(config), m_TotalBytes(0)
{
}

void DownloadFileListTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void DownloadFileListTaskSpecification::makeSubtasksAndStart()
{
    // An empty list finishes at once, without making folders or subtasks.
    if (m_Downloads->isEmpty()) {
        emit message("No downloads needed");
        setFinished();
        return;
    }
    // createDirectories has already sent the message and marked the task failed, so only the
    // return is left to do.
    if (!createDirectories())
        return;
    emit message("Downloading files");
    const int n = m_Downloads->size();
    for (const DownloadEntry &entry : *m_Downloads) {
        // Each file task weighs 1/n of the list; with 4 entries each gets 0.25, so together they
        // make 1.
        addSubTask(
            new DownloadFileTaskSpecification(&entry, m_Manager, m_Config, this, 1.0 / qreal(n)));
        // Each size fits; their sum is kept from running past the largest count.
        m_TotalBytes = entry.size > std::numeric_limits<qint64>::max() - m_TotalBytes
                           ? std::numeric_limits<qint64>::max()
                           : m_TotalBytes + entry.size;
    }
    state = TASK_RUNNING;
    startSubTasks();
}

bool DownloadFileListTaskSpecification::createDirectories()
{
    // Folders are made relative to the temporary folder; QDir::mkpath creates missing parents too
    // and succeeds for a folder that already exists.
    const QDir base(m_Config->tempDir);
    QSet<QString> created;
    // A name with no folder part, such as "a.bin", gives "." from QFileInfo::path, which is the
    // base itself, so it is marked as made up front; "data/a.bin" gives "data".
    created.insert(".");
    for (const DownloadEntry &entry : *m_Downloads) {
        const QString folder = QFileInfo(entry.name).path();
        // Each distinct folder is made once, however many entries share it.
        if (created.contains(folder))
            continue;
        if (base.mkpath(folder)) {
            created.insert(folder);
            continue;
        }
        emit message(QString("Could not create dir %1").arg(base.canonicalPath() + "/" + folder));
        setFailed();
        return false;
    }
    return true;
}

void DownloadFileListTaskSpecification::getDownloadProgress(qulonglong &done, qulonglong &total,
                                                            qulonglong &speed, bool &downloading)
{
    // done, speed and downloading come from the subtasks. Only the total is replaced, by the
    // summed list sizes, which are known before any server answers.
    ComposedTaskSpecification::getDownloadProgress(done, total, speed, downloading);
    total = qulonglong(m_TotalBytes);
}

void DownloadFileListTaskSpecification::reset()
{
    // The total goes back to zero with the subtasks, so a rerun does not add the sizes a second
    // time.
    deleteSubTasks();
    m_TotalBytes = 0;
    TaskSpecification::reset();
}

// The entry is copied, so the task keeps its own data however the list changes later.
DownloadFileTaskSpecification::DownloadFileTaskSpecification(const DownloadEntry *entry,
                                                             QNetworkAccessManager *manager,
                                                             Configuration *config, QObject *parent,
                                                             qreal weight)
    : ComposedTaskSpecification(1, weight, parent), m_Entry(*entry), m_Manager(manager),
      m_Config(config), m_Download(nullptr)
{
}

void DownloadFileTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void DownloadFileTaskSpecification::makeSubtasksAndStart()
{
    // The local file mirrors the entry name below the temporary folder, whose folders
    // createDirectories has made; the remote path puts the group before the name.
    const QString localFile = m_Config->tempDir + "/" + m_Entry.name;
    m_Download =
        new DownloadTaskSpecification(m_Manager, m_Entry.group + "/" + m_Entry.name,
                                      m_Config->versionNumber, localFile, m_Entry.size, this, 0.8);
    addSubTask(m_Download);
    // A file that fails its check fails its task, so that nothing unverified
    // reaches the installation.
    auto *check = new CheckSignatureTaskSpecification(localFile, m_Entry.hash, true, this, 0.2);
    connect(check, &CheckSignatureTaskSpecification::checkDone, this,
            &DownloadFileTaskSpecification::onSigCheckDone);
    addSubTask(check);
    state = TASK_RUNNING;
    startSubTasks();
}

void DownloadFileTaskSpecification::onSigCheckDone(bool pass,
                                                   CheckSignatureTaskSpecification *check)
{
    // A refused file is removed, so a later run of the same version fetches it again.
    if (!pass)
        QFile::remove(check->m_FileName);
}

void DownloadFileTaskSpecification::reset()
{
    deleteSubTasks();
    // deleteSubTasks has just deleted the subtask this pointed to, so it is cleared rather than
    // left dangling.
    m_Download = nullptr;
    TaskSpecification::reset();
}
