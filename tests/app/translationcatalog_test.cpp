// The translation catalog check: an intact catalog passes, every damage that would let Qt's
// reader run past the catalog fails it, and whatever passes reads safely.
#include "translationcatalog.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTranslator>

#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "catalogdamage.h"

namespace {

using namespace catalogdamage;

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a void function; if the
// file is missing, the result is an empty array and the cases fail on it.
QByteArray germanCatalog()
{
    QFile file(HV3_TRANSLATIONS_DIR "/update_de.qm");
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

// Builds raw bytes from small integers, each cut to one char, so that a table can be written byte
// by byte.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray result;
    for (int value : values)
        result.append(char(value));
    return result;
}

// One damage applied to the intact German catalog, and whether the check must still call the
// result intact.
struct DamageCase
{
    const char *label;
    std::function<QByteArray(const QByteArray &)> damage;
    bool intact;
    friend void PrintTo(const DamageCase &c, std::ostream *os) { *os << c.label; }
};

class TranslationCatalogDamage : public ::testing::TestWithParam<DamageCase>
{
};

// Only the check decides here; nothing is handed to QTranslator.
TEST_P(TranslationCatalogDamage, IsFoundBeforeQtReadsIt)
{
    EXPECT_EQ(TranslationCatalog::isIntact(GetParam().damage(germanCatalog())), GetParam().intact);
}

const DamageCase damageCases[] = {
    {"Intact", [](const QByteArray &qm) { return qm; }, true},
    {"SourceTextPastTheMessages",
     [](const QByteArray &qm) { return withFieldLength(qm, tagSourceText, 0x7fffff00); }, false},
    {"TranslationOfNegativeLength",
     [](const QByteArray &qm) { return withFieldLength(qm, tagTranslation, 0xfffffff0); }, false},
    {"CommentPastTheMessages",
     [](const QByteArray &qm) { return withFieldLength(qm, tagComment, 0x10000); }, false},
    {"OffsetPastTheMessages", [](const QByteArray &qm) { return withFirstOffset(qm, 0xffffff00); },
     false},
    {"Truncated", [](const QByteArray &qm) { return qm.left(qm.size() - 1); }, false},
    {"OtherMagic",
     [](const QByteArray &qm) {
         QByteArray other = qm;
         // Zeroing the first byte is enough to change the catalog's magic.
         other[0] = 0;
         return other;
     },
     false},
    {"IntactContextTable",
     [](const QByteArray &qm) {
         // Replaces the context table with one written by hand; the failing context cases below
         // differ from this one only in those bytes.
         return withContexts(qm, bytes({0, 1, 0, 1, 0, 0, 10}) + "MainWindow" + bytes({0}));
     },
     true},
    {"ContextTableOfSizeZero",
     [](const QByteArray &qm) {
         return withContexts(qm, bytes({0, 0}));
     },
     false},
    {"ContextChainPastTheTable",
     [](const QByteArray &qm) {
         return withContexts(qm, bytes({0, 1, 0, 5}));
     },
     false},
    {"ContextNamePastTheTable",
     [](const QByteArray &qm) {
         return withContexts(qm, bytes({0, 1, 0, 1, 0, 0, 10}) + "Main");
     },
     false},
};

INSTANTIATE_TEST_SUITE_P(Cases, TranslationCatalogDamage, ::testing::ValuesIn(damageCases),
                         [](const ::testing::TestParamInfo<DamageCase> &info) {
                             return std::string(info.param.label);
                         });

// Every text of the intact catalog, looked up through a translator installed from `qm`.
void lookUpEveryText(const QByteArray &intact, const QByteArray &qm)
{
    QTranslator translator;
    // Qt refuses some damages itself (its number rules, for instance).
    if (!translator.load(reinterpret_cast<const uchar *>(qm.constData()), qm.size()))
        return;
    // Offsets come from the intact catalog, not from qm, so each lookup asks for a text that
    // really exists while the translator reads the damaged copy.
    quint32 hashesLength = 0;
    const int hashes = section(intact, hashesSection, &hashesLength);
    const int messages = section(intact, messagesSection);
    // Each hash entry takes 8 bytes, and its second big-endian word is the message's offset into
    // the messages section; the bound skips a trailing partial entry.
    for (quint32 entry = 0; entry + 8 <= hashesLength; entry += 8) {
        int at = messages + int(qFromBigEndian<quint32>(intact.constData() + hashes + entry + 4));
        QByteArray fields[9];
        // A field is a tag, a 4-byte big-endian length and that many bytes, repeated until tagEnd;
        // each tag indexes the nine-entry fields array, so the catalog's tags must stay below 9.
        for (uchar tag; (tag = uchar(intact.at(at++))) != tagEnd;) {
            const int size = int(qFromBigEndian<quint32>(intact.constData() + at));
            fields[tag] = intact.mid(at + 4, size);
            at += 4 + size;
        }
        translator.translate(fields[tagContext].constData(), fields[tagSourceText].constData(),
                             fields[tagComment].constData());
        // The second lookup passes a count of 2, so plural forms are read too.
        translator.translate(fields[tagContext].constData(), fields[tagSourceText].constData(),
                             fields[tagComment].constData(), 2);
    }
}

// A few bytes changed anywhere: the catalog either fails the check or reads safely.
TEST(TranslationCatalog, WhatPassesReadsSafelyAfterAnyFewBytesChanged)
{
    const QByteArray intact = germanCatalog();
    // A fixed seed makes the 20000 rounds the same on every run, so a failure can be repeated.
    std::mt19937 random(7);
    int passed = 0;
    for (int round = 0; round < 20000; ++round) {
        QByteArray qm = intact;
        // Each round changes one to four bytes, at any position and to any value; two changes may
        // hit the same byte.
        for (int changes = 1 + int(random() % 4); changes > 0; --changes)
            qm[int(random() % unsigned(qm.size()))] = char(random());
        if (!TranslationCatalog::isIntact(qm))
            continue;
        ++passed;
        // Only catalogs that pass the check go to the translator; a crash in here ends the test.
        lookUpEveryText(intact, qm);
    }
    // Changes inside the texts themselves leave a catalog that reads safely.
    EXPECT_GT(passed, 0);
}

TEST(TranslationCatalog, LoadsLikeQtAndLeavesADamagedCatalogOut)
{
    QTemporaryDir dir;
    const QByteArray intact = germanCatalog();
    for (const auto &file :
         {qMakePair(QString("update_de.qm"), intact),
          qMakePair(QString("update_fr.qm"), withFieldLength(intact, tagSourceText, 0x7fffff00))}) {
        QFile out(dir.filePath(file.first));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(file.second);
    }

    QTranslator german;
    // The full locale name update_de_DE must find update_de.qm, as Qt's own lookup does.
    EXPECT_TRUE(TranslationCatalog::load(german, dir.filePath("update_de_DE")));
    EXPECT_EQ(german.translate("MainWindow", "Halvoric 3 Client Update"),
              "Halvoric 3 Client-Aktualisierung");
    QTranslator french;
    // The damaged catalog is refused and leaves the translator empty, the same as having no
    // catalog at all.
    EXPECT_FALSE(TranslationCatalog::load(french, dir.filePath("update_fr_FR")));
    EXPECT_TRUE(french.isEmpty());
    QTranslator missing;
    EXPECT_FALSE(TranslationCatalog::load(missing, dir.filePath("update_it_IT")));
    EXPECT_TRUE(missing.isEmpty());
}

} // namespace
