// Gives each test its own system temporary folder, configuration folder and updater folder,
// and restores the process environment afterwards.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <string>

#include <gtest/gtest.h>

#include "configuration.h"
#include "eventwait.h"

class IsolatedEnvironment
{
public:
    IsolatedEnvironment()
    {
        for (const char *name :
             {"TMPDIR", "HV3_CONFIG_DIR", "HV3_VERSION_CHECK_URL", "HV3_UPDATE_BASE_URL"})
            saved.append(qMakePair(QByteArray(name), qgetenv(name)));
        tmpDir = makeDir("tmp");
        configDir = makeDir("config");
        appDir = makeDir("app");
        qputenv("TMPDIR", tmpDir.toLocal8Bit());
        // Without a trailing separator on purpose: the updater adds it.
        qputenv("HV3_CONFIG_DIR", configDir.toLocal8Bit());
        qputenv("HV3_UPDATE_BASE_URL", baseUrl.toLatin1());
        qunsetenv("HV3_VERSION_CHECK_URL");
        setAppDirPathForTests(appDir);
        imageBaseUrl.clear();
    }

    ~IsolatedEnvironment()
    {
        for (const auto &entry : saved) {
            if (entry.second.isNull())
                qunsetenv(entry.first.constData());
            else
                qputenv(entry.first.constData(), entry.second);
        }
        setAppDirPathForTests(QString());
        imageBaseUrl.clear();
    }

    QString makeDir(const QString &name) const
    {
        const QString path = root.filePath(name);
        QDir().mkpath(path);
        return path;
    }

    static void writeFile(const QString &path, const QByteArray &text)
    {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(text);
    }

    const QString baseUrl = QStringLiteral("http://updates.test.invalid/updater-images/client/");
    QTemporaryDir root;
    QString tmpDir;
    QString configDir;
    QString appDir;

private:
    QList<QPair<QByteArray, QByteArray>> saved;
};

// Collects the text of every Qt message while it exists.
class MessageCapture
{
public:
    MessageCapture() : previous(qInstallMessageHandler(&MessageCapture::collect))
    {
        lines().clear();
    }
    ~MessageCapture() { qInstallMessageHandler(previous); }

    static QStringList &lines()
    {
        static QStringList collected;
        return collected;
    }

private:
    static void collect(QtMsgType, const QMessageLogContext &, const QString &text)
    {
        lines().append(text);
    }

    QtMessageHandler previous;
};

// A table of cases, each run in an environment of its own.
template <class Case> class IsolatedCases : public ::testing::TestWithParam<Case>
{
protected:
    IsolatedEnvironment env;
};

// Names each case of a table after its `label`.
struct CaseLabel
{
    template <class Case> std::string operator()(const ::testing::TestParamInfo<Case> &info) const
    {
        return info.param.label;
    }
};
