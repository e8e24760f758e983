#ifndef MAINTASKSPECIFICATION_H
#define MAINTASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"

class Configuration;
class QNetworkAccessManager;

// The root of one update run: its steps one after the other, and the lists the product ini
// yields for the later steps.
class MainTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    MainTaskSpecification(QNetworkAccessManager *networkManager, Configuration *config,
                          QObject *parent, qreal weight);

    void execute() override;
    void reset() override;
    void makeSubtasksAndStart();

    QNetworkAccessManager *networkManager;
    Configuration *config;
    DownloadReplaceLists lists;
};

#endif // MAINTASKSPECIFICATION_H
