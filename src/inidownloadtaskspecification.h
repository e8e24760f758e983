#ifndef INIDOWNLOADTASKSPECIFICATION_H
#define INIDOWNLOADTASKSPECIFICATION_H

#include "composedtaskspecification.h"

class CheckSignatureTaskSpecification;
class Configuration;
class QNetworkAccessManager;

// Puts the release's product ini and its signature into the temporary folder (fetching and
// unpacking what is not there yet) and verifies the signature; a failure ends the run.
class IniDownloadTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    IniDownloadTaskSpecification(QNetworkAccessManager *manager, Configuration *config,
                                 QObject *parent, qreal weight);

    void execute() override;
    void reset() override;
    void makeSubtasksAndStart();

    // "hv3_client_linux_x86.ini" in the client step, "update_linux_x86.ini" in the updater step.
    static QString productIniName(bool clientStep);

    // A product ini of 20,000 files is about 6 MB; a packed one that claims more than this is
    // refused before its signature can be checked, so that it cannot fill memory or the disk.
    static constexpr quint32 maxProductIniSize = 64 << 20;
    // Packing makes it smaller still; a packed product ini beyond this is not fetched further.
    static constexpr qint64 maxPackedProductIniSize = 64 << 20;

    QNetworkAccessManager *m_Manager;
    Configuration *m_Config;

public slots:
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification *check);
};

#endif // INIDOWNLOADTASKSPECIFICATION_H
