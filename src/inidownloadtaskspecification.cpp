#include "inidownloadtaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadtaskspecification.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "slowfileopspecification.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

IniDownloadTaskSpecification::IniDownloadTaskSpecification(QNetworkAccessManager *manager,
                                                           Configuration *config, QObject *parent,
                                                           qreal weight)
    : ComposedTaskSpecification(1, weight, parent), m_Manager(manager), m_Config(config)
{
}

QString IniDownloadTaskSpecification::productIniName(bool clientStep)
{
    return (clientStep ? "hv3_" : "") + Configuration::defaultClientType(clientStep) + ".ini";
}

void IniDownloadTaskSpecification::execute()
{
    emit message("Download / check product ini");
    makeSubtasksAndStart();
}

void IniDownloadTaskSpecification::makeSubtasksAndStart()
{
    const QString name = productIniName(m_Config->isClientUpdate);
    const QString packed = name + "._lzma2_";
    const QString local = m_Config->tempDir + "/" + name;
    qDebug() << "makeSubtasksAndStart" << name << packed;

    // An unpacked product ini of an interrupted run is used again; it is checked all the same.
    qreal checkWeight = 1.0;
    if (!QFileInfo::exists(local)) {
        qDebug() << "Requesting" << packed;
        auto *download =
            new DownloadTaskSpecification(m_Manager, packed, m_Config->versionNumber,
                                          m_Config->tempDir + "/" + packed, -1, this, 0.3333);
        download->maxUnknownSize = maxPackedProductIniSize;
        addSubTask(download);
        auto *unpack = new FileUnpackTaskSpecification_lzma2(
            nullptr, m_Config->tempDir + "/" + packed, local, this, 1.0);
        unpack->maxUnpackedSize = maxProductIniSize;
        addSubTask(unpack);
        checkWeight = 0.6667;
    }
    if (!QFileInfo::exists(local + ".sig")) {
        qDebug() << "Requesting" << name + ".sig";
        // A signature file found here is used without fetching it again, so a killed transfer
        // must not leave part of one: it is fetched under its staging name and moved into place
        // when complete, before the check starts.
        const QString staged = SlowFileOpFunc::stagingPath(local + ".sig");
        auto *download = new DownloadTaskSpecification(
            m_Manager, name + ".sig", m_Config->versionNumber, staged, -1, this, 0.3333);
        download->maxUnknownSize = maxSignatureFileSize;
        connect(download, &TaskSpecification::finished, this, [staged, local] {
            if (std::rename(QFile::encodeName(staged).constData(),
                            QFile::encodeName(local + ".sig").constData()) != 0)
                qDebug() << "Could not move" << staged << "to" << local + ".sig";
        });
        addSubTask(download);
        checkWeight -= 0.3333;
    }
    auto *check = new CheckSignatureTaskSpecification(local, QString(), true, this, checkWeight);
    connect(check, &CheckSignatureTaskSpecification::checkDone, this,
            &IniDownloadTaskSpecification::onSigCheckDone);
    addSubTask(check);
    state = TASK_RUNNING;
    startSubTasks();
}

void IniDownloadTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification *)
{
    if (pass)
        return;
    qDebug() << "Failed to verify product ini, aborting";
    emit message("Could not verify the product ini file. Aborting");
    // Nothing unverified is kept: a file cut short by a killed run would otherwise fail every
    // later run of this version.
    const QString local = m_Config->tempDir + "/" + productIniName(m_Config->isClientUpdate);
    QFile::remove(local);
    QFile::remove(local + ".sig");
    setFailed();
}

void IniDownloadTaskSpecification::reset()
{
    deleteSubTasks();
    TaskSpecification::reset();
}
