#include "mainwindow.h"

#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>
#include <QtEndian>

#include "configuration.h"
#include "prepostinstalltaskspecification.h"
#include "processtools.h"
#include "settings.h"
#include "singleinstancechecker.h"
#include "updateengine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QString forceUpdateFileName = QStringLiteral("hv3_force_update");
QString forceUpdateCheckFileName = QStringLiteral("hv3_force_update_check");

namespace {
const char bannerImageName[] = "halvoric_banner.jpg";
const char bannerClickName[] = "halvoric_banner.txt";
const int nextProgramDelayMs = 1000;

// A cancel box is still open: a second failure report must not stack another one.
bool cancelBoxShown = false;

QString tempFile(const QString &name)
{
    return QDir::tempPath() + QLatin1Char('/') + name;
}

// Opens a file of the shared temporary folder for writing, emptied and readable by this user
// alone (the banner's click URL is nobody else's business). Another user can plant anything
// under these fixed names there, so a link is never followed, a pipe does not block the open,
// and only a regular file of this user's own that has no other name is written (a hard link
// planted there would make the write empty the file it links to).
bool openOwnTempFile(QFile &file, const QString &name)
{
    const QByteArray path = QFile::encodeName(tempFile(name));
    int fd =
        ::open(path.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        info.st_nlink != 1) {
        ::close(fd);
        return false;
    }
    // Someone may hold a file open that others could read, and making it private now would not
    // take it back from them: a new file takes its name.
    if ((info.st_mode & 0077) != 0) {
        ::close(fd);
        fd = ::unlink(path.constData()) != 0
                 ? -1
                 : ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
        if (fd < 0)
            return false;
    }
    if (::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return false;
    }
    return file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle);
}

// Error texts can carry what a server sent (a reason phrase, a name): shown as plain text, so
// that no markup in them is rendered or makes the box load a picture.
void showCritical(QWidget *parent, const QString &text)
{
    QMessageBox box(QMessageBox::Critical, QObject::tr("Error"), text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// QTextEdit::append renders anything that looks like markup; the details log takes the text as
// it is, as a new paragraph, and keeps following the newest line as append does.
void appendPlainText(QTextEdit *edit, const QString &text)
{
    QScrollBar *bar = edit->verticalScrollBar();
    const bool atBottom = bar->value() >= bar->maximum();
    QTextCursor cursor(edit->document());
    cursor.movePosition(QTextCursor::End);
    if (!edit->document()->isEmpty())
        cursor.insertBlock();
    cursor.insertText(text);
    if (atBottom)
        bar->setValue(bar->maximum());
}
} // namespace

// The logo lives in the library's resources, which a static library registers by hand.
static void initResources()
{
    Q_INIT_RESOURCE(halvoric);
}

MainWindow::MainWindow(Configuration *config) : QWidget(nullptr), config(config)
{
    activeMainWindow = this;
    engine = new UpdateEngine(config, this);
    connect(engine, &UpdateEngine::error, this, &MainWindow::onError);
    connect(engine, &UpdateEngine::fatalError, this, &MainWindow::onFatalError);
    connect(engine, &UpdateEngine::updateProgress, this, &MainWindow::onProgressUpdate);
    connect(engine, &UpdateEngine::message, this, &MainWindow::onAppendText);
    connect(engine, &UpdateEngine::updateFinished, this, &MainWindow::onUpdateFinished);
    connect(engine, &UpdateEngine::updateCanceled, this, &MainWindow::onUpdateCanceled);
    connect(engine, &UpdateEngine::bannerFound, this, &MainWindow::onBannerFound);

    initResources();
    ui.setupUi(this);
    connect(ui.detailsButton, &QPushButton::clicked, this, &MainWindow::onDetailsPressed,
            Qt::QueuedConnection);
    ui.halvoricLabel->setUrl(Settings::logoUrl());
    ui.outputTextEdit->hide();

    auto *checker = new SingleInstanceChecker(this);
    connect(checker, &SingleInstanceChecker::otherInstanceActivate, this,
            [this](const QString &message) { onOtherInstanceActivate(message); });

    connect(config, &Configuration::fatalError, this,
            [this](const QString &message) { onFatalConfigError(message); });
    connect(config, &Configuration::ready, this, [this] { onStartUpdate(); });

    engine->getBanner();

    // The area's own position is not added: the primary screen starts at the origin.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    move(area.width() / 2 - width() / 2, area.height() / 2 - height() / 2);
}

MainWindow::~MainWindow()
{
    activeMainWindow = nullptr;
}

void MainWindow::updateVersionLabel()
{
    QString html;
    if (!config->versionString.isEmpty())
        html += QStringLiteral("<div style=\"font-weight:bold;font-size:14px\">") +
                tr("Update to Halvoric %1").arg(config->versionString.toHtmlEscaped()) +
                QStringLiteral("</div>");
    QString channel;
    switch (config->channel) {
    case CHANNEL_STABLE:
        channel = tr("Stable");
        break;
    case CHANNEL_BETA:
        channel = tr("Beta");
        break;
    case CHANNEL_ALPHA:
        channel = tr("Alpha");
        break;
    }
    html += QStringLiteral("<div style=\"margin-top:4px\">") +
            tr("You are currently on <strong>%1 channel</strong>.").arg(channel) +
            QStringLiteral("</div>");
    html += QStringLiteral("<div style=\"margin-top:4px;font-style:italic\">") +
            (config->isClientUpdate ? tr("Step two: Updating Halvoric client")
                                    : tr("Step one: Updating updater")) +
            QStringLiteral("</div>");
    ui.versionLabel->setText(html);
}

void MainWindow::write_force_update_file(const QString &name)
{
    QFile file;
    if (!openOwnTempFile(file, name)) {
        const QString text = QStringLiteral("Failed to store force update notice");
        appendPlainText(ui.outputTextEdit, text);
        qDebug() << text;
        return;
    }
    file.close();
}

void MainWindow::delete_force_update_files()
{
    qDebug() << "delete_force_update_files" << config->isClientUpdate;
    // Only the updater step starts a fresh attempt; step two keeps what step one left.
    if (config->isClientUpdate)
        return;
    QFile::remove(tempFile(forceUpdateFileName));
    QFile::remove(tempFile(forceUpdateCheckFileName));
}

void MainWindow::windowShownHook() {}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (engine->isActive()) {
        event->ignore();
        if (m_userAborted)
            return;
        const QMessageBox::StandardButton answer = QMessageBox::question(
            this, tr("Question"),
            tr("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"),
            QMessageBox::Yes | QMessageBox::No);
        if (answer == QMessageBox::Yes) {
            m_userAborted = true;
            engine->cancelUpdate();
        }
        return;
    }
    // Step one leaves the banner cache for step two; step two is the last to show it.
    if (config->isClientUpdate) {
        qDebug() << "*** Deleting temp banner";
        QFile::remove(tempFile(bannerImageName));
        QFile::remove(tempFile(bannerClickName));
    }
    event->accept();
}

void MainWindow::onRebootWithConfirmation()
{
    qDebug() << "onRebootWithConfirmation";
    // Each command that exits asking for a reboot sends a request while the run goes on; the
    // first one's question, open or answered, stands for them all.
    if (m_rebootRequested)
        return;
    m_rebootRequested = true;
    const QMessageBox::StandardButton answer = QMessageBox::question(
        this, tr("Confirm reboot"),
        tr("<p>A computer restart is required to proceed with the client update. If you do not "
           "reboot now, the Halvoric update will be cancelled.</p><p>Do you want to reboot "
           "now?</p>"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    if (answer == QMessageBox::Yes) {
        write_force_update_file(forceUpdateFileName);
        QApplication::beep();
    } else {
        write_force_update_file(forceUpdateCheckFileName);
    }
    QCoreApplication::quit();
}

void MainWindow::onFatalConfigError(QString errorMessage)
{
    m_fatalError = true;
    showCritical(this, errorMessage);
    QCoreApplication::exit(1);
}

void MainWindow::onFatalError(QString errorMessage)
{
    m_fatalError = true;
    showCritical(this, errorMessage);
    QCoreApplication::exit(2);
}

void MainWindow::onError(QString errorMessage)
{
    appendPlainText(ui.outputTextEdit, errorMessage);
    showCritical(this, errorMessage);
}

void MainWindow::onStartUpdate()
{
    qDebug() << "onStartUpdate" << m_finished << m_started;
    // The box of a fatal error runs its own event loop, in which the start timer or the
    // version answer may still fire; the updater is about to end, so nothing starts.
    if (m_finished || m_started || m_fatalError)
        return;
    if (engine->isActive()) {
        qDebug() << "Session already active";
        return;
    }
    // A pending version query answers through Configuration::ready, which tries again.
    if (!config->readyFlag) {
        qDebug() << "Aborting start update, configuration not yet ready";
        return;
    }
    if (engine->initialize()) {
        qDebug() << "Update engine initialized";
        m_started = true;
        engine->startUpdate();
    }
}

void MainWindow::onStartNewUpdater()
{
    qDebug() << "onStartNewUpdater";
    const QStringList args{QStringLiteral("--clientupdate"), Configuration::defaultClientType(true),
                           QString::number(config->versionNumber),
                           config->versionString.isEmpty() ? QStringLiteral("#")
                                                           : config->versionString};
    ProcessTools::startClientUpdater(config->tempDir, args);
    close();
}

void MainWindow::onStartHV3Client()
{
    if (!config->isClientUpdate)
        return;
    ProcessTools::startHv3Client(config->installDir);
    close();
}

void MainWindow::onAppendText(QString text)
{
    appendPlainText(ui.outputTextEdit, text);
}

void MainWindow::onProgressUpdate(double doneFrac)
{
    // Checked before the conversion: NaN or a huge fraction has no int value.
    const double scaled = doneFrac * 1000.0;
    if (!(scaled > -1.0 && scaled < 1001.0))
        return;
    ui.totalProgressBar->setValue(int(scaled));
}

void MainWindow::onUpdateFinished()
{
    qDebug() << "onUpdateFinished";
    m_finished = true;
    // After a reboot request the answer to its question ends the updater instead.
    if (m_rebootRequested)
        return;
    if (config->isClientUpdate)
        QTimer::singleShot(nextProgramDelayMs, this, &MainWindow::onStartHV3Client);
    else
        QTimer::singleShot(nextProgramDelayMs, this, &MainWindow::onStartNewUpdater);
}

void MainWindow::onUpdateCanceled()
{
    if (m_userAborted) {
        QCoreApplication::quit();
        return;
    }
    m_finished = false;
    engine->resetAfterCancel();
    appendPlainText(ui.outputTextEdit, tr("Update cancelled"));
    ui.totalProgressBar->setValue(0);
    if (cancelBoxShown)
        return;
    cancelBoxShown = true;
    QMessageBox::critical(this, tr("Update"),
                          tr("Update cancelled. Push \"Details\" to check reasons."),
                          QMessageBox::Ok);
    cancelBoxShown = false;
}

void MainWindow::onOtherInstanceActivate(QString message)
{
    if (message != QLatin1String("#"))
        return;
    raise();
    activateWindow();
}

namespace {
// The banner is shown at 468 x 60. A few kilobytes of picture can ask for gigabytes of pixels,
// so its size is read before it is decoded and one far larger than the banner is refused.
const int maxBannerWidth = 4 * 468;
const int maxBannerHeight = 4 * 60;

bool fitsBannerBound(const QSize &size)
{
    return size.width() > 0 && size.height() > 0 && size.width() <= maxBannerWidth &&
           size.height() <= maxBannerHeight;
}

// A JPEG of more scans than this is refused, as libjpeg-turbo's own scan limit does: the decoder
// walks the whole picture once per scan, and a few hundred kilobytes hold tens of thousands of
// them (a real progressive JPEG has about ten).
const int maxJpegScans = 500;

// The scans of a JPEG, counted by walking its markers up to the end of the image.
int jpegScans(const QByteArray &jpeg)
{
    const auto byte = [&jpeg](int i) { return int(uchar(jpeg.at(i))); };
    int scans = 0;
    int at = 2; // after the start of image
    while (at + 1 < jpeg.size()) {
        const int marker = byte(at + 1);
        // Scan data, a stuffed zero, a fill byte, a restart marker and TEM stand alone.
        if (byte(at) != 0xff || marker == 0x00 || marker == 0xff || marker == 0x01 ||
            (marker >= 0xd0 && marker <= 0xd7)) {
            ++at;
            continue;
        }
        if (marker == 0xd9 || at + 3 >= jpeg.size())
            break;
        if (marker == 0xda)
            ++scans;
        at += 2 + (byte(at + 2) << 8 | byte(at + 3));
    }
    return scans;
}

// Whether decoding the picture costs what its reported size lets one expect. Only formats known
// to decode at the size their header gives qualify: an ICO or CUR reports its directory's size
// but decodes the picture inside at that picture's own, and what the plug-ins of a user's
// system do is unknown. A GIF is decoded onto its logical screen, which its reader does not
// always report, so that is checked as well.
bool decodesWithinItsSize(const QByteArray &format, const QByteArray &data)
{
    if (format == "png" || format == "bmp")
        return true;
    if (format == "jpeg")
        return jpegScans(data) <= maxJpegScans;
    if (format != "gif" || data.size() < 10)
        return false;
    const auto byte = [&data](int i) { return int(uchar(data.at(i))); };
    return fitsBannerBound(QSize(byte(6) | byte(7) << 8, byte(8) | byte(9) << 8));
}

// A PNG's text chunks are inflated, up to megabytes each, and copied several times over while
// its header is read, before its size is known: 34 of them in 265 KB took 1.3 GB. Only the
// chunks that make the pixels are kept; a chunk that runs past the end ends the picture there.
QByteArray pngPixelChunks(const QByteArray &png)
{
    QByteArray kept = png.left(8);
    qint64 at = 8;
    while (png.size() - at >= 12) {
        const qint64 length = qFromBigEndian<quint32>(png.constData() + at);
        if (length > png.size() - at - 12)
            break;
        const QByteArray type = png.mid(int(at) + 4, 4);
        if (type == "IHDR" || type == "PLTE" || type == "tRNS" || type == "IDAT" || type == "IEND")
            kept += png.mid(int(at), int(12 + length));
        at += 12 + length;
    }
    return kept;
}
} // namespace

void MainWindow::onBannerFound(QByteArray bannerImage, QString clickUrl)
{
    qDebug() << "Banner data available";
    if (bannerImage.startsWith("\x89PNG\r\n\x1a\n"))
        bannerImage = pngPixelChunks(bannerImage);
    QBuffer data(&bannerImage);
    data.open(QIODevice::ReadOnly);
    QImageReader reader(&data);
    const QByteArray format = reader.format();
    const QSize size = reader.size();
    // Data that no reader knows is no picture. A picture that does not tell the size it decodes
    // to is refused as one too large.
    const bool bounded = fitsBannerBound(size) && decodesWithinItsSize(format, bannerImage);
    if (!format.isEmpty() && !bounded) {
        qDebug() << "Banner picture too large:" << format << size;
        return;
    }
    const QImage decoded = bounded ? reader.read() : QImage();
    if (decoded.isNull()) {
        qDebug() << "Could not load pixmap for banner. Error in data";
        return;
    }
    const QPixmap picture = QPixmap::fromImage(decoded);
    const QUrl url(clickUrl, QUrl::TolerantMode);
    // One arg() call: a scheme holding "%2" must not be filled in again.
    ui.banner->setToolTip(
        tr("Click to open \"%1://%2\"").arg(url.scheme(), url.host(QUrl::FullyDecoded)));
    ui.banner->setUrl(clickUrl);
    ui.banner->setPixmap(picture.scaled(ui.banner->size()));
    qDebug() << "Banner pixmap loaded";

    QFile image;
    if (openOwnTempFile(image, bannerImageName))
        picture.save(&image, "JPG");
    QFile click;
    if (openOwnTempFile(click, bannerClickName))
        click.write(QUrl::toPercentEncoding(clickUrl));
}

void MainWindow::onDetailsPressed()
{
    if (ui.outputTextEdit->isVisible()) {
        QScrollBar *bar = ui.outputTextEdit->verticalScrollBar();
        bar->setValue(bar->maximum());
    }
}
