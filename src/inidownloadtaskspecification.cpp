#include "inidownloadtaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadtaskspecification.h"
#include "fileunpacktaskspecification_lzma2.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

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
        addSubTask(new DownloadTaskSpecification(m_Manager, packed, m_Config->versionNumber,
                                                 m_Config->tempDir + "/" + packed, -1, this,
                                                 0.3333));
        auto *unpack = new FileUnpackTaskSpecification_lzma2(
            nullptr, m_Config->tempDir + "/" + packed, local, this, 1.0);
        unpack->maxUnpackedSize = maxProductIniSize;
        addSubTask(unpack);
        checkWeight = 0.6667;
    }
    if (!QFileInfo::exists(local + ".sig")) {
        qDebug() << "Requesting" << name + ".sig";
        addSubTask(new DownloadTaskSpecification(m_Manager, name + ".sig", m_Config->versionNumber,
                                                 local + ".sig", -1, this, 0.3333));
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
