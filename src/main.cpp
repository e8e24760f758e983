#include "updatelog.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    UpdateLog::getInstance();
    qInstallMessageHandler(updateMessageHandler);
    QApplication app(argc, argv);
    qDebug("Halvoric updater started");
    UpdateLog::getInstance()->close();
    return 0;
}
