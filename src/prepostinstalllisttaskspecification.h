#ifndef PREPOSTINSTALLLISTTASKSPECIFICATION_H
#define PREPOSTINSTALLLISTTASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"

class Configuration;

// Runs the pre- or post-install commands one after the other; a failed required one stops it.
class PrePostInstallListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    PrePostInstallListTaskSpecification(QList<InstallCommand> *commands, Configuration *config,
                                        QObject *parent, qreal weight);

    void execute() override;
    void reset() override;

    QList<InstallCommand> *m_Commands;
    Configuration *m_Config;
};

#endif // PREPOSTINSTALLLISTTASKSPECIFICATION_H
