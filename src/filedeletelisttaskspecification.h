#ifndef FILEDELETELISTTASKSPECIFICATION_H
#define FILEDELETELISTTASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"

class Configuration;

// Deletes the product ini's paths below the installation folder, one after the other.
class FileDeleteListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    FileDeleteListTaskSpecification(QList<DeleteEntry> *deletes, Configuration *config,
                                    QObject *parent, qreal weight);

    void execute() override;
    void reset() override;
    void makeSubtasksAndStart();

    QList<DeleteEntry> *deletes;
    Configuration *config;
};

#endif // FILEDELETELISTTASKSPECIFICATION_H
