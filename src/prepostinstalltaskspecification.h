#ifndef PREPOSTINSTALLTASKSPECIFICATION_H
#define PREPOSTINSTALLTASKSPECIFICATION_H

#include "asynctaskspecification.h"
#include "downloadreplacelists.h"

class Configuration;

// The main window while one exists (null otherwise); an install command's reboot request is
// queued to its slot onRebootWithConfirmation().
extern QObject *activeMainWindow;

// Runs one install command of the temporary folder on the thread pool.
class PrePostInstallTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    PrePostInstallTaskSpecification(InstallCommand *command, Configuration *config, QObject *parent,
                                    qreal weight);

    ASyncFunc *createFunc() override;
    void runDone(bool result) override;

    InstallCommand *m_Command;
    Configuration *m_Config;
};

class PrePostInstallFunc : public ASyncFunc
{
    Q_OBJECT
public:
    PrePostInstallFunc(InstallCommand *command, Configuration *config);

    bool run() override;

    // Copies: the job runs on when its task, the command list and the configuration are
    // released before the command ends.
    InstallCommand m_Command;
    QString m_TempDir;

signals:
    void reboot_with_confirmation();
};

#endif // PREPOSTINSTALLTASKSPECIFICATION_H
