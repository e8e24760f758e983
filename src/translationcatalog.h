// A compiled translation catalog (.qm) checked before Qt reads it: Qt's reader follows the
// offsets and lengths inside a catalog as they stand, so one damaged byte in a catalog beside
// the updater would crash it at every start, before it could repair anything.
#pragma once

#include <QByteArray>
#include <QString>

class QTranslator;

class TranslationCatalog
{
public:
    TranslationCatalog() = delete;

    // True when every offset and length that a lookup can follow stays inside the catalog.
    static bool isIntact(const QByteArray &catalog);
    // QTranslator::load(fileName) with Qt's own search, unless the catalog it finds is damaged;
    // the translator is then left empty and the result is false.
    static bool load(QTranslator &translator, const QString &fileName);
};
