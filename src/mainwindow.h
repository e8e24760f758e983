// The updater's only window: shows the run, starts it, asks before an abort or a reboot,
// reports failures and starts the next program once the run has finished.
#pragma once

#include <QByteArray>
#include <QString>
#include <QWidget>

#include "ui_mainwindow.h"

class Configuration;
class QCloseEvent;
class UpdateEngine;

// Names of the force-update notice files in the system temporary folder.
extern QString forceUpdateFileName;
extern QString forceUpdateCheckFileName;

class MainWindow : public QWidget
{
    Q_OBJECT
public:
    explicit MainWindow(Configuration *config);
    ~MainWindow() override;

    void updateVersionLabel();
    void write_force_update_file(const QString &name);
    void delete_force_update_files();
    void windowShownHook();

public slots:
    void onRebootWithConfirmation();
    void onFatalConfigError(QString errorMessage);
    void onFatalError(QString errorMessage);
    void onError(QString errorMessage);
    void onStartUpdate();
    void onStartNewUpdater();
    void onStartHV3Client();
    void onAppendText(QString text);
    void onProgressUpdate(double doneFrac);
    void onUpdateFinished();
    void onUpdateCanceled();
    void onOtherInstanceActivate(QString message);
    void onBannerFound(QByteArray bannerImage, QString clickUrl);
    void onDetailsPressed();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    Ui_MainWindow ui;
    Configuration *config;
    UpdateEngine *engine;
    bool m_finished = false;
    bool m_userAborted = false;
    bool m_started = false;
    bool m_rebootRequested = false;
    // A fatal error is being shown: the updater ends once its box is answered.
    bool m_fatalError = false;
};
