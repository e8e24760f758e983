#ifndef UPDATEENGINE_H
#define UPDATEENGINE_H

#include <QByteArray>
#include <QObject>
#include <QString>

class Configuration;
class MainTaskSpecification;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

enum EngineState
{
    PRE_INIT = 0,
    POST_INIT = 1,
    RUNNING = 2,
    FINISHED = 3,
    CANCELED = 4
};

// Runs one update session for the window: prepares or continues the session, runs the main
// task with a progress poll every second, and cleans up after a finished run. A failed or
// canceled run keeps its temporary folder and session record for the next start. It also
// fetches the banner picture.
class UpdateEngine : public QObject
{
    Q_OBJECT
public:
    UpdateEngine(Configuration *config, QObject *parent);

    bool initialize();
    bool startUpdate();
    bool isActive() const;
    void cleanup();
    void resetAfterCancel();
    void getBanner();

    // Everything below `dir` but links, and but its own file named `kept`.
    static void removeDirectoryContents(const QString &dir, const QString &kept = QString());
    static void removeAbandonedSessions(const QString &installDir, const QString &currentDir);
    static void removeOldFiles(const QString &dir);
    static void removeQt4Files(const QString &dir);

    int m_State;
    Configuration *config;
    MainTaskSpecification *mainTask;
    QTimer *progressTimer;
    QNetworkAccessManager *networkManager;
    QString bannerClickUrl;
    QNetworkReply *p_BannerReply;
    // How long a banner picture transfer may take in all (tests shorten it).
    int bannerTimeoutMs;
    static constexpr int bannerFetchTimeoutMs = 30000;

signals:
    void fatalError(QString errorMessage);
    void error(QString errorMessage);
    void updateProgress(qreal doneFrac);
    void downloadProgress(qulonglong downloadDone, qulonglong downloadTotal, qulonglong speed,
                          bool downloading);
    void message(QString message);
    void updateFinished();
    void updateCanceled();
    void bannerFound(QByteArray bannerImage, QString clickUrl);

public slots:
    void cancelUpdate();
    void onTimer();
    void onTaskFinished();
    void onTaskCanceled();
    void onBannerFound(QString bannerUrl, QString clickUrl);
    void onBannerDownloadFinished();
    void onBannermetaDataChanged();

private:
    void releaseMainTask();
    void dropBannerReply();
};

#endif // UPDATEENGINE_H
