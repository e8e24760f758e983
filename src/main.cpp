#include "protobufhelper.h"
#include "updatechecker.h"
#include "updatelog.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    verifyProtobufVersion();
    qRegisterMetaType<UpdateVersions>("UpdateVersions");
    UpdateLog::getInstance();
    qInstallMessageHandler(updateMessageHandler);
    QApplication app(argc, argv);
    qDebug("Halvoric updater started");
    UpdateLog::getInstance()->close();
    shutdownProtobuf();
    return 0;
}
