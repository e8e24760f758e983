// One query of the version server, answered once through update_available.
#pragma once

#include <QHash>
#include <QMetaType>
#include <QObject>
#include <QPair>
#include <QString>

// Channel name -> (version number in decimal, version text); empty when the query failed.
typedef QHash<QString, QPair<QString, QString>> UpdateVersions;
Q_DECLARE_METATYPE(UpdateVersions)

// The entry of a configuration channel (0 stable, 1 beta, 2 alpha), else an empty pair.
QPair<QString, QString> versionForChannel(const UpdateVersions &versions, int channel);

class UpdateChecker : public QObject
{
    Q_OBJECT
public:
    explicit UpdateChecker(QObject *parent);
    // A query still under way ends with its checker: its thread is stopped
    // and waited for, not left running behind it.
    ~UpdateChecker() override;

    void check();

signals:
    void update_available(UpdateVersions versions);

public slots:
    void on_updateCheckAvailable(QByteArray updateData);
};
