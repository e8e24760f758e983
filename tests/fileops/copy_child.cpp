// Copies argv[1] over argv[2] with a rollback list, as an installation step does; exits 0 when
// the copy task finished.
#include "filecopytaskspecification.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    RollbackDataList records;
    FileCopyTaskSpecification copy(&records, QString::fromLocal8Bit(argv[1]),
                                   QString::fromLocal8Bit(argv[2]), nullptr, 1.0);
    QObject::connect(&copy, &TaskSpecification::finished, [&] { app.exit(0); });
    QObject::connect(&copy, &TaskSpecification::canceled, [&] { app.exit(1); });
    copy.execute();
    const int code = app.exec();
    records.discardBackups();
    return code;
}
