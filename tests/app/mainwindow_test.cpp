// The window against the real engine, headless: its label, bar, questions, notice files and
// banner. Runs that must end the process run Qt's event loop as start-up does and read its code.
#include "mainwindow.h"

#include "banner.h"
#include "configuration.h"
#include "loopbackhttpserver.h"
#include "messageboxanswerer.h"
#include "updateengine.h"

#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QTextEdit>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "eventwait.h"
#include "isolatedenvironment.h"
#include "qtprinters.h"

using hv3test::HttpResponse;
using hv3test::LoopbackHttpServer;

namespace {

const int version = 7;

// A banner picture, by default of the size the window shows, as PNG bytes.
QByteArray bannerPng(const QColor &colour, const QSize &size = QSize(468, 60))
{
    QImage picture(size, QImage::Format_RGB32);
    picture.fill(colour);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return png;
}

class MainWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        savedBannerHost = qgetenv("HV3_BANNER_HOST");
        // A banner cache (of no picture) keeps these windows from asking any banner server.
        IsolatedEnvironment::writeFile(temp("halvoric_banner.jpg"), "no picture");
        IsolatedEnvironment::writeFile(temp("halvoric_banner.txt"), "x");
        config.readyFlag = true;
        config.versionNumber = version;
        config.clientType = Configuration::defaultClientType(false);
        imageBaseUrl = server.baseUrl() + "/";
    }

    void TearDown() override
    {
        if (savedBannerHost.isNull())
            qunsetenv("HV3_BANNER_HOST");
        else
            qputenv("HV3_BANNER_HOST", savedBannerHost);
    }

    // Qt's event loop as start-up runs it, until the window ends it; its exit code.
    static int runUntilExit()
    {
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(-99); });
        guard.start(120000);
        return QCoreApplication::exec();
    }

    template <class T> static T *child(const MainWindow &window, const char *name)
    {
        T *widget = window.findChild<T *>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    static UpdateEngine *engineOf(const MainWindow &window)
    {
        return window.findChild<UpdateEngine *>();
    }

    QString temp(const QString &name) const { return env.tmpDir + "/" + name; }

    IsolatedEnvironment env;
    QByteArray savedBannerHost;
    LoopbackHttpServer server;
    Configuration config;
};

// ------------------------------------------------------------------ version label

struct LabelCase
{
    const char *label;
    bool clientStep;
    int channel;
    const char *versionText;
    const char *html;
};

class MainWindowVersionLabel : public MainWindowTest,
                               public ::testing::WithParamInterface<LabelCase>
{
};

TEST_P(MainWindowVersionLabel, JoinsVersionChannelAndStepBlocks)
{
    const LabelCase &c = GetParam();
    config.isClientUpdate = c.clientStep;
    config.channel = c.channel;
    config.versionString = QString::fromUtf8(c.versionText);
    MainWindow window(&config);
    window.updateVersionLabel();
    EXPECT_EQ(child<QLabel>(window, "versionLabel")->text(), QString::fromUtf8(c.html));
}

const LabelCase labelCases[] = {
    {"StepOneStableWithText", false, CHANNEL_STABLE, "3.2 (build 7)",
     "<div style=\"font-weight:bold;font-size:14px\">Update to Halvoric 3.2 (build 7)</div>"
     "<div style=\"margin-top:4px\">You are currently on <strong>Stable channel</strong>.</div>"
     "<div style=\"margin-top:4px;font-style:italic\">Step one: Updating updater</div>"},
    {"StepTwoBetaWithoutText", true, CHANNEL_BETA, "",
     "<div style=\"margin-top:4px\">You are currently on <strong>Beta channel</strong>.</div>"
     "<div style=\"margin-top:4px;font-style:italic\">Step two: Updating Halvoric client</div>"},
    {"AlphaTextHoldingAPlaceholder", true, CHANNEL_ALPHA, "50%1",
     "<div style=\"font-weight:bold;font-size:14px\">Update to Halvoric 50%1</div>"
     "<div style=\"margin-top:4px\">You are currently on <strong>Alpha channel</strong>.</div>"
     "<div style=\"margin-top:4px;font-style:italic\">Step two: Updating Halvoric client</div>"},
    // The version text comes from the version server's answer: markup in it is text.
    {"MarkupInTheTextIsShownAsText", false, CHANNEL_STABLE,
     "Build 3100<img src=\"/dev/null\"> & co",
     "<div style=\"font-weight:bold;font-size:14px\">Update to Halvoric Build "
     "3100&lt;img src=&quot;/dev/null&quot;&gt; &amp; co</div>"
     "<div style=\"margin-top:4px\">You are currently on <strong>Stable channel</strong>.</div>"
     "<div style=\"margin-top:4px;font-style:italic\">Step one: Updating updater</div>"},
    {"UnknownChannelIsLeftEmpty", false, 5, "",
     "<div style=\"margin-top:4px\">You are currently on <strong> channel</strong>.</div>"
     "<div style=\"margin-top:4px;font-style:italic\">Step one: Updating updater</div>"},
};

INSTANTIATE_TEST_SUITE_P(Cases, MainWindowVersionLabel, ::testing::ValuesIn(labelCases),
                         CaseLabel());

// ------------------------------------------------------------------ progress bar

TEST_F(MainWindowTest, ProgressOutsideTheBarsRangeLeavesItAsItWas)
{
    MainWindow window(&config);
    QProgressBar *bar = child<QProgressBar>(window, "totalProgressBar");
    const struct
    {
        double doneFrac;
        int shown;
    } steps[] = {{0.5, 500},     {1.05, 500},  {0.23456, 234}, {-0.01, 234},
                 {qQNaN(), 234}, {1e300, 234}, {1.0, 1000}};
    for (const auto &step : steps) {
        window.onProgressUpdate(step.doneFrac);
        EXPECT_EQ(bar->value(), step.shown) << step.doneFrac;
    }
}

// ------------------------------------------------------------------ outside text

struct PlainTextCase
{
    const char *label;
    void (MainWindow::*slot)(QString);
    bool logged; // the text goes to the details log
    bool boxed;  // the text is shown in an error box
    friend void PrintTo(const PlainTextCase &c, std::ostream *os) { *os << c.label; }
};

class MainWindowPlainText : public MainWindowTest,
                            public ::testing::WithParamInterface<PlainTextCase>
{
};

// Error and progress texts carry what servers sent (reason phrases, names): markup in them is
// shown as it is, never rendered (a picture in it would be read from anywhere).
TEST_P(MainWindowPlainText, MarkupInAReportIsShownAsText)
{
    const PlainTextCase &c = GetParam();
    const QString text =
        "Error transferring x - server replied: <b>Not</b> <img src=\"/dev/null\">";
    QList<Qt::TextFormat> formats;
    MessageBoxAnswerer answerer([&](const QMessageBox &box) {
        formats << box.textFormat();
        return QMessageBox::Ok;
    });
    MainWindow window(&config);
    window.onAppendText("earlier line");
    (window.*c.slot)(text);

    EXPECT_EQ(child<QTextEdit>(window, "outputTextEdit")->toPlainText(),
              c.logged ? "earlier line\n" + text : QString("earlier line"));
    EXPECT_EQ(answerer.boxes, c.boxed ? QStringList("Error: " + text) : QStringList());
    EXPECT_EQ(formats, c.boxed ? QList<Qt::TextFormat>{Qt::PlainText} : QList<Qt::TextFormat>());
}

const PlainTextCase plainTextCases[] = {
    {"Message", &MainWindow::onAppendText, true, false},
    {"Error", &MainWindow::onError, true, true},
    {"FatalError", &MainWindow::onFatalError, false, true},
    {"FatalConfigError", &MainWindow::onFatalConfigError, false, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, MainWindowPlainText, ::testing::ValuesIn(plainTextCases),
                         CaseLabel());

// ------------------------------------------------------------------ abort question

TEST_F(MainWindowTest, ClosingDuringARunAsksAndOnlyYesAbortsAndQuits)
{
    HttpResponse stalled;
    stalled.neverAnswer = true;
    server.route("/7/update_linux_x86.ini._lzma2_", stalled);
    QStringList answers = {"No", "Yes"};
    MessageBoxAnswerer answerer([&](const QMessageBox &) {
        return answers.takeFirst() == "Yes" ? QMessageBox::Yes : QMessageBox::No;
    });
    MainWindow window(&config);
    window.show();
    window.onStartUpdate();
    UpdateEngine *engine = engineOf(window);
    ASSERT_TRUE(engine->isActive());

    const QString question = "Question: <p>Update in progress.</p><p>Are you sure you want to "
                             "abort?</p>";
    QTimer::singleShot(0, &window, [&] {
        EXPECT_FALSE(window.close());
        // No: the run goes on and the window stays.
        EXPECT_EQ(answerer.boxes, QStringList{question});
        EXPECT_TRUE(window.isVisible());
        EXPECT_EQ(engine->m_State, RUNNING);
        window.close();
    });
    EXPECT_EQ(runUntilExit(), 0);
    EXPECT_EQ(answerer.boxes, QStringList({question, question}));
    EXPECT_EQ(engine->m_State, CANCELED);
    EXPECT_TRUE(answers.isEmpty());
}

TEST_F(MainWindowTest, ClosingWithoutARunClosesAtOnce)
{
    MessageBoxAnswerer answerer;
    MainWindow window(&config);
    window.show();
    EXPECT_TRUE(window.close());
    EXPECT_TRUE(answerer.boxes.isEmpty());
}

// ------------------------------------------------------------------ failed run

TEST_F(MainWindowTest, AFailedRunShowsTheCancelBoxOnceAndNoSecondRunStarts)
{
    // Every request of the run is answered 404.
    MessageBoxAnswerer answerer;
    MainWindow window(&config);
    window.show();
    QProgressBar *bar = child<QProgressBar>(window, "totalProgressBar");
    QTextEdit *details = child<QTextEdit>(window, "outputTextEdit");
    window.onStartUpdate();
    const QString cancelBox = "Update: Update cancelled. Push \"Details\" to check reasons.";
    ASSERT_TRUE(waitUntil([&] { return answerer.boxes.contains(cancelBox); }));
    waitUntil([&] { return !QApplication::activeModalWidget(); });

    EXPECT_EQ(answerer.boxes, QStringList{cancelBox});
    EXPECT_TRUE(details->toPlainText().endsWith(
        "Unable to download update_linux_x86.ini._lzma2_\nUpdate cancelled"))
        << details->toPlainText().toStdString();
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(engineOf(window)->m_State, PRE_INIT);
    EXPECT_TRUE(window.isVisible());

    // Neither the start timer nor a late ready signal starts another run.
    const int requests = server.requests().size();
    const int boxes = answerer.boxes.size();
    window.onStartUpdate();
    emit config.ready();
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(server.requests().size(), requests);
    EXPECT_EQ(answerer.boxes.size(), boxes);
    EXPECT_FALSE(engineOf(window)->isActive());
}

// ------------------------------------------------------------------ fatal errors

struct FatalCase
{
    const char *label;
    const char *proxy;       // the updater folder's proxy setting, or none
    const char *configError; // a fatal error the configuration reports, or none
    int code;
    const char *box;
    friend void PrintTo(const FatalCase &c, std::ostream *os) { *os << c.label; }
};

class MainWindowFatal : public MainWindowTest, public ::testing::WithParamInterface<FatalCase>
{
};

// The box of a fatal error runs its own event loop, in which the start timer or the version
// server's answer may fire; the updater ends once the box is answered, so no run may start.
TEST_P(MainWindowFatal, NoRunStartsWhileItsBoxIsOpenAndTheUpdaterEnds)
{
    const FatalCase &c = GetParam();
    if (c.proxy)
        IsolatedEnvironment::writeFile(env.appDir + "/update.ini",
                                       QByteArray("[update]\nproxy=") + c.proxy + "\n");
    MainWindow *shown = nullptr;
    bool startedWhileOpen = false;
    MessageBoxAnswerer answerer([&](const QMessageBox &) {
        shown->onStartUpdate();
        emit config.ready();
        startedWhileOpen = engineOf(*shown)->isActive();
        return QMessageBox::Ok;
    });
    MainWindow window(&config);
    shown = &window;
    window.show();
    if (c.configError)
        QTimer::singleShot(0, &config, [&] { emit config.fatalError(c.configError); });
    EXPECT_EQ(runUntilExit(), c.code);
    EXPECT_EQ(answerer.boxes, QStringList(c.box));
    EXPECT_FALSE(startedWhileOpen);
    EXPECT_FALSE(engineOf(window)->isActive());
    EXPECT_TRUE(server.requests().isEmpty());
}

const FatalCase fatalCases[] = {
    {"InvalidProxy", "http://[::1", nullptr, 2,
     "Error: 'http://[::1' is an invalid proxy specification"},
    {"Configuration", nullptr, "Update server returned no version", 1,
     "Error: Update server returned no version"},
};

INSTANTIATE_TEST_SUITE_P(Cases, MainWindowFatal, ::testing::ValuesIn(fatalCases), CaseLabel());

// ------------------------------------------------------------------ reboot request

struct RebootCase
{
    const char *label;
    QMessageBox::StandardButton answer;
    const char *written;
    const char *notWritten;
};

class MainWindowReboot : public MainWindowTest, public ::testing::WithParamInterface<RebootCase>
{
};

TEST_P(MainWindowReboot, TheAnswerLeavesItsNoticeFileAndQuits)
{
    const RebootCase &c = GetParam();
    MessageBoxAnswerer answerer([&](const QMessageBox &) { return c.answer; });
    MainWindow window(&config);
    window.show();
    QTimer::singleShot(0, &window, &MainWindow::onRebootWithConfirmation);
    EXPECT_EQ(runUntilExit(), 0);
    EXPECT_EQ(answerer.boxes,
              QStringList("Confirm reboot: <p>A computer restart is required to proceed with the "
                          "client update. If you do not reboot now, the Halvoric update will be "
                          "cancelled.</p><p>Do you want to reboot now?</p>"));
    EXPECT_TRUE(QFileInfo(temp(c.written)).isFile());
    EXPECT_FALSE(QFileInfo::exists(temp(c.notWritten)));
}

const RebootCase rebootCases[] = {
    {"Yes", QMessageBox::Yes, "hv3_force_update", "hv3_force_update_check"},
    {"No", QMessageBox::No, "hv3_force_update_check", "hv3_force_update"},
};

INSTANTIATE_TEST_SUITE_P(Cases, MainWindowReboot, ::testing::ValuesIn(rebootCases), CaseLabel());

// Two install commands may each ask for a reboot while the run goes on: one question, and only
// its answer's notice file.
TEST_F(MainWindowTest, ASecondRebootRequestAsksNoSecondQuestion)
{
    MainWindow *shown = nullptr;
    bool secondSent = false;
    MessageBoxAnswerer answerer([&](const QMessageBox &) {
        // The next command's request arrives while the question is open.
        if (!secondSent)
            QTimer::singleShot(0, shown, &MainWindow::onRebootWithConfirmation);
        secondSent = true;
        return QMessageBox::Yes;
    });
    MainWindow window(&config);
    shown = &window;
    window.show();
    QTimer::singleShot(0, &window, &MainWindow::onRebootWithConfirmation);
    EXPECT_EQ(runUntilExit(), 0);
    EXPECT_EQ(answerer.boxes.size(), 1);
    EXPECT_TRUE(QFileInfo(temp("hv3_force_update")).isFile());
    EXPECT_FALSE(QFileInfo::exists(temp("hv3_force_update_check")));
}

TEST_F(MainWindowTest, OnlyStepOneRemovesTheNoticeFiles)
{
    for (bool clientStep : {false, true}) {
        SCOPED_TRACE(clientStep ? "step two" : "step one");
        IsolatedEnvironment::writeFile(temp("hv3_force_update"), "");
        IsolatedEnvironment::writeFile(temp("hv3_force_update_check"), "");
        config.isClientUpdate = clientStep;
        MainWindow window(&config);
        window.delete_force_update_files();
        EXPECT_EQ(QFileInfo::exists(temp("hv3_force_update")), clientStep);
        EXPECT_EQ(QFileInfo::exists(temp("hv3_force_update_check")), clientStep);
    }
}

struct PlantedLinkCase
{
    const char *label;
    bool hard; // a second name of the file itself, else a symbolic link to it
    friend void PrintTo(const PlantedLinkCase &c, std::ostream *os) { *os << c.label; }
};

class MainWindowPlantedLink : public MainWindowTest,
                              public ::testing::WithParamInterface<PlantedLinkCase>
{
};

// Anyone can put a file or link under these fixed names into the shared temporary folder; a hard
// link to a file of this user's is one where the kernel does not protect hard links.
TEST_P(MainWindowPlantedLink, NoticeAndBannerFilesAreNotWrittenThroughIt)
{
    MainWindow window(&config);
    const QString precious = env.makeDir("elsewhere") + "/precious";
    IsolatedEnvironment::writeFile(precious, "precious");
    for (const char *name : {"hv3_force_update", "halvoric_banner.jpg", "halvoric_banner.txt"}) {
        QFile::remove(temp(name));
        if (GetParam().hard)
            ASSERT_EQ(::link(QFile::encodeName(precious).constData(),
                             QFile::encodeName(temp(name)).constData()),
                      0);
        else
            ASSERT_TRUE(QFile::link(precious, temp(name)));
    }
    IsolatedEnvironment::writeFile(temp("hv3_force_update_check"), "earlier notice");

    window.write_force_update_file("hv3_force_update");
    window.write_force_update_file("hv3_force_update_check");
    window.onBannerFound(bannerPng(Qt::darkBlue), "http://click.test.invalid/");

    QFile target(precious);
    ASSERT_TRUE(target.open(QIODevice::ReadOnly));
    EXPECT_EQ(target.readAll(), "precious");
    EXPECT_EQ(child<QTextEdit>(window, "outputTextEdit")->toPlainText(),
              "Failed to store force update notice");
    // The banner is shown all the same; an own notice file is emptied.
    EXPECT_FALSE(child<QLabel>(window, "banner")->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_EQ(QFileInfo(temp("hv3_force_update_check")).size(), 0);
}

const PlantedLinkCase plantedLinkCases[] = {{"SymbolicLink", false}, {"HardLink", true}};

INSTANTIATE_TEST_SUITE_P(Cases, MainWindowPlantedLink, ::testing::ValuesIn(plantedLinkCases),
                         CaseLabel());

// A pipe under one of these names would block the window until someone read from it.
TEST_F(MainWindowTest, NoticeAndBannerFilesPlantedAsPipesDoNotHoldTheWindow)
{
    MainWindow window(&config);
    for (const char *name : {"hv3_force_update", "halvoric_banner.jpg", "halvoric_banner.txt"}) {
        QFile::remove(temp(name));
        ASSERT_EQ(::mkfifo(QFile::encodeName(temp(name)).constData(), 0666), 0);
    }
    window.write_force_update_file("hv3_force_update");
    window.onBannerFound(bannerPng(Qt::darkBlue), "http://click.test.invalid/");

    EXPECT_EQ(child<QTextEdit>(window, "outputTextEdit")->toPlainText(),
              "Failed to store force update notice");
    EXPECT_FALSE(child<QLabel>(window, "banner")->pixmap(Qt::ReturnByValue).isNull());
}

// ------------------------------------------------------------------ banner

// A picture of the given size in one of the formats Qt writes.
QByteArray bannerPicture(const QSize &size, const char *format)
{
    QImage picture(size, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, format);
    return bytes;
}

QByteArray littleEndian16(int value)
{
    return QByteArray(1, char(value & 0xff)) + char(value >> 8);
}

// A GIF whose logical screen and single frame have the given sizes; the frame's pixels are
// left to the decoder.
QByteArray gifPicture(const QSize &screen, const QSize &frame)
{
    return "GIF89a" + littleEndian16(screen.width()) + littleEndian16(screen.height()) +
           QByteArray("\0\0\0,\0\0\0\0", 8) + littleEndian16(frame.width()) +
           littleEndian16(frame.height()) +
           QByteArray("\x80\0\0\0\xff\xff\xff\x02\x02\x44\x01\0;", 13);
}

// An icon whose directory says 16 x 16 and whose picture is the given PNG.
QByteArray iconHolding(const QByteArray &png)
{
    const QByteArray size = littleEndian16(png.size()) + littleEndian16(png.size() >> 16);
    return QByteArray("\0\0\1\0\1\0\x10\x10\0\0\1\0\x20\0", 14) + size +
           QByteArray("\x16\0\0\0", 4) + png;
}

QByteArray bigEndian16(int value)
{
    return QByteArray(1, char(value >> 8)) + char(value & 0xff);
}

QByteArray jpegSegment(char marker, const QByteArray &payload)
{
    return QByteArray("\xff", 1) + marker + bigEndian16(payload.size() + 2) + payload;
}

// A grey progressive JPEG of width x height: one DC scan, then `scans` AC refinement scans,
// every one a single run of end-of-blocks over all blocks. Each refinement scan still walks every
// block, so it costs the decoder as much as a real one.
QByteArray progressiveJpeg(int width, int height, int scans)
{
    const int blocks = ((width + 7) / 8) * ((height + 7) / 8);
    int run = 0; // the largest r with 2^r <= blocks
    while ((2 << run) <= blocks)
        ++run;
    const int extra = blocks - (1 << run);
    // The one AC code is the bit 0, then `run` bits of extra, padded with ones.
    const quint32 bits = (quint32(extra) << (15 - run)) | ((1u << (15 - run)) - 1);
    QByteArray entropy = QByteArray(1, char(bits >> 8)) + char(bits & 0xff);
    entropy.replace(QByteArray("\xff", 1), QByteArray("\xff\x00", 2));
    QByteArray jpeg("\xff\xd8", 2);
    jpeg += jpegSegment('\xdb', QByteArray(1, '\0') + QByteArray(64, '\1'));
    jpeg += jpegSegment('\xc2', QByteArray(1, 8) + bigEndian16(height) + bigEndian16(width) +
                                    QByteArray("\x01\x01\x11\x00", 4));
    const QByteArray oneCode = QByteArray(1, 1) + QByteArray(15, 0);
    jpeg += jpegSegment('\xc4', QByteArray(1, 0x00) + oneCode + QByteArray(1, 0));
    jpeg += jpegSegment('\xc4', QByteArray(1, 0x10) + oneCode + QByteArray(1, char(run << 4)));
    jpeg += jpegSegment('\xda', QByteArray("\x01\x01\x00\x00\x00\x01", 6));
    jpeg += QByteArray((blocks + 7) / 8, '\0'); // every DC difference 0
    const QByteArray scan =
        jpegSegment('\xda', QByteArray("\x01\x01\x00\x01\x3f\x10", 6)) + entropy;
    for (int i = 0; i < scans; ++i)
        jpeg += scan;
    return jpeg + QByteArray("\xff\xd9", 2);
}

// The banner PNG with text chunks before and after its pixels.
QByteArray pngWithTexts()
{
    const QByteArray png = bannerPng(Qt::darkGreen);
    const auto chunk = [](const QByteArray &type, const QByteArray &data) {
        const QByteArray typed = type + data;
        const quint32 crc = quint32(
            ::crc32(0, reinterpret_cast<const Bytef *>(typed.constData()), uInt(typed.size())));
        const QByteArray length = bigEndian16(0) + bigEndian16(data.size());
        return length + typed + bigEndian16(int(crc >> 16)) + bigEndian16(int(crc & 0xffff));
    };
    const int afterHeader = 8 + 25;
    return png.left(afterHeader) + chunk("tEXt", QByteArray("Title\0Banner", 12)) +
           png.mid(afterHeader, png.size() - afterHeader - 12) +
           chunk("tEXt", QByteArray("Note\0x", 6)) + png.right(12);
}

// A picture is shown, and cached, only when it decodes to at most four times the banner each
// way; the size is checked before the picture is decoded, fetched or taken from the cache alike,
// and only in formats that decode at the size they report, at a cost that size bounds.
struct BannerPictureCase
{
    const char *name;
    QByteArray picture;
    QSize shownSize; // invalid: refused

    friend void PrintTo(const BannerPictureCase &c, std::ostream *os) { *os << c.name; }
};

class MainWindowBannerPicture : public MainWindowTest,
                                public ::testing::WithParamInterface<BannerPictureCase>
{
};

TEST_P(MainWindowBannerPicture, IsShownAndCachedOnlyWithinItsBound)
{
    const BannerPictureCase &c = GetParam();
    const bool shown = c.shownSize.isValid();
    {
        SCOPED_TRACE("fetched");
        MainWindow window(&config);
        // Opened while everyone could read it, as another user could have: that reader keeps
        // the old file and never sees the click URL.
        QFile earlyReader(temp("halvoric_banner.txt"));
        ASSERT_TRUE(earlyReader.open(QIODevice::ReadOnly));
        window.onBannerFound(c.picture, "http://click.test.invalid/");
        EXPECT_EQ(!child<QLabel>(window, "banner")->pixmap(Qt::ReturnByValue).isNull(), shown);
        EXPECT_EQ(earlyReader.readAll(), "x");
        QFile cached(temp("halvoric_banner.jpg"));
        ASSERT_TRUE(cached.open(QIODevice::ReadOnly));
        if (shown)
            EXPECT_EQ(QImage::fromData(cached.readAll()).size(), c.shownSize);
        else
            EXPECT_EQ(cached.readAll(), "no picture");
        // The cache, written over files that everyone could read, is this user's alone now.
        for (const char *name : {"halvoric_banner.jpg", "halvoric_banner.txt"}) {
            struct stat info;
            ASSERT_EQ(::stat(QFile::encodeName(temp(name)).constData(), &info), 0);
            if (shown) {
                EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
            }
        }
    }
    {
        SCOPED_TRACE("cached");
        IsolatedEnvironment::writeFile(temp("halvoric_banner.jpg"), c.picture);
        MainWindow window(&config);
        EXPECT_EQ(!child<QLabel>(window, "banner")->pixmap(Qt::ReturnByValue).isNull(), shown);
    }
}

const BannerPictureCase bannerPictureCases[] = {
    {"BannerSize", bannerPng(Qt::darkGreen), QSize(468, 60)},
    {"FourTimesEachWay", bannerPng(Qt::darkGreen, QSize(1872, 240)), QSize(1872, 240)},
    {"OneColumnTooWide", bannerPng(Qt::darkGreen, QSize(1873, 60)), QSize()},
    {"OneRowTooHigh", bannerPng(Qt::darkGreen, QSize(468, 241)), QSize()},
    {"FarTooLarge", bannerPng(Qt::darkGreen, QSize(4000, 1000)), QSize()},
    {"Jpeg", bannerPicture(QSize(468, 60), "JPG"), QSize(468, 60)},
    {"Bitmap", bannerPicture(QSize(468, 60), "BMP"), QSize(468, 60)},
    {"Gif", gifPicture(QSize(468, 60), QSize(468, 60)), QSize(468, 60)},
    {"PngWithTexts", pngWithTexts(), QSize(468, 60)},
    {"ProgressiveJpeg", progressiveJpeg(468, 60, 10), QSize(468, 60)},
    {"JpegOfManyScans", progressiveJpeg(468, 60, 501), QSize()},
    // Qt reports 16 x 200 for this GIF and decodes 5000 x 200.
    {"GifScreenWiderThanReported", gifPicture(QSize(5000, 200), QSize(16, 16)), QSize()},
    // Qt reports the directory's 16 x 16 and decodes the PNG inside at 4000 x 1000.
    {"IconHoldingALargerPicture", iconHolding(bannerPng(Qt::darkGreen, QSize(4000, 1000))),
     QSize()},
};

INSTANTIATE_TEST_SUITE_P(Sizes, MainWindowBannerPicture, ::testing::ValuesIn(bannerPictureCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MainWindowTest, BannerIsShownCachedForStepTwoAndRemovedWhenStepTwoCloses)
{
    QFile::remove(temp("halvoric_banner.jpg"));
    QFile::remove(temp("halvoric_banner.txt"));
    qputenv("HV3_BANNER_HOST", "127.0.0.1");
    QUdpSocket bannerServer;
    // Another suite may hold the fixed port for a moment.
    ASSERT_TRUE(waitUntil(
        [&] { return bannerServer.bind(QHostAddress::LocalHost, Banner::serverPort); }, 60000));
    HttpResponse png;
    png.body = bannerPng(QColor(20, 60, 120));
    server.route("/banner.png", png);
    const QString click = "http://click.test.invalid/offer?id=5&x=a b";

    {
        MainWindow stepOne(&config);
        ASSERT_TRUE(waitUntil([&] { return bannerServer.hasPendingDatagrams(); }));
        QHostAddress sender;
        quint16 senderPort = 0;
        QByteArray request(2, '\0');
        bannerServer.readDatagram(request.data(), request.size(), &sender, &senderPort);
        bannerServer.writeDatagram((server.baseUrl() + "/banner.png," + click).toLatin1(), sender,
                                   senderPort);

        QLabel *banner = child<QLabel>(stepOne, "banner");
        ASSERT_TRUE(waitUntil([&] { return !banner->pixmap(Qt::ReturnByValue).isNull(); }));
        EXPECT_EQ(banner->pixmap(Qt::ReturnByValue).size(), QSize(468, 60));
        EXPECT_EQ(banner->toolTip(), "Click to open \"http://click.test.invalid\"");
        EXPECT_EQ(QImage(temp("halvoric_banner.jpg")).size(), QSize(468, 60));
        QFile cachedClick(temp("halvoric_banner.txt"));
        ASSERT_TRUE(cachedClick.open(QIODevice::ReadOnly));
        EXPECT_EQ(cachedClick.readAll(),
                  "http%3A%2F%2Fclick.test.invalid%2Foffer%3Fid%3D5%26x%3Da%20b");
        // Step one leaves the cache for step two.
        EXPECT_TRUE(stepOne.close());
        EXPECT_TRUE(QFileInfo::exists(temp("halvoric_banner.jpg")));
        EXPECT_TRUE(QFileInfo::exists(temp("halvoric_banner.txt")));
    }

    config.isClientUpdate = true;
    MainWindow stepTwo(&config);
    // Shown from the cache: no banner request goes out.
    EXPECT_FALSE(stepTwo.findChild<QLabel *>("banner")->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_TRUE(stepTwo.findChildren<Banner *>().isEmpty());
    EXPECT_EQ(stepTwo.findChild<QLabel *>("banner")->toolTip(),
              "Click to open \"http://click.test.invalid\"");
    EXPECT_TRUE(stepTwo.close());
    EXPECT_FALSE(QFileInfo::exists(temp("halvoric_banner.jpg")));
    EXPECT_FALSE(QFileInfo::exists(temp("halvoric_banner.txt")));
    EXPECT_FALSE(bannerServer.hasPendingDatagrams());
}

} // namespace
