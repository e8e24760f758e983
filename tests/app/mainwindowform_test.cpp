// The window's form and the German translation as the build produces them.
#include "ui_mainwindow.h"

#include <QCoreApplication>
#include <QLocale>
#include <QTest>
#include <QTranslator>

#include <gtest/gtest.h>

// The logo is embedded in a static library, whose resources are registered by hand.
static void initResources()
{
    Q_INIT_RESOURCE(halvoric);
}

namespace {

TEST(MainWindowForm, HasAFixedSizeAHiddenLogAndTheDetailsButtonTogglesIt)
{
    initResources();
    QWidget window;
    Ui_MainWindow ui;
    ui.setupUi(&window);
    ui.outputTextEdit->hide(); // as the window does
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    EXPECT_EQ(window.minimumSize(), window.maximumSize());
    EXPECT_EQ(ui.banner->size(), QSize(468, 60));
    EXPECT_EQ(ui.halvoricLabel->pixmap(Qt::ReturnByValue).size(), QSize(48, 48));
    EXPECT_EQ(window.windowTitle(), "Halvoric 3 Client Update");

    const QSize folded = window.size();
    QTest::mouseClick(ui.detailsButton, Qt::LeftButton);
    EXPECT_TRUE(ui.outputTextEdit->isVisible());
    EXPECT_GT(window.height(), folded.height());
    QTest::mouseClick(ui.detailsButton, Qt::LeftButton);
    EXPECT_FALSE(ui.outputTextEdit->isVisible());
}

TEST(MainWindowForm, GermanTranslationIsFoundFromTheLocaleName)
{
    QTranslator translator;
    // Start-up asks for the full locale name; the loader falls back to "update_de".
    ASSERT_TRUE(translator.load("update_de_DE", HV3_TRANSLATIONS_DIR));
    QCoreApplication::installTranslator(&translator);

    QWidget window;
    Ui_MainWindow ui;
    ui.setupUi(&window);
    EXPECT_EQ(window.windowTitle(), "Halvoric 3 Client-Aktualisierung");
    EXPECT_EQ(QCoreApplication::translate("MainWindow", "Update cancelled"),
              "Aktualisierung abgebrochen");
    EXPECT_EQ(QObject::tr("Error"), "Fehler");

    QCoreApplication::removeTranslator(&translator);
}

} // namespace
