#include "urlclicklabel.h"

#include <QDesktopServices>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

// Stands in for the desktop browser: records what would have been opened.
class BrowserStandIn : public QObject
{
    Q_OBJECT
public:
    BrowserStandIn()
    {
        QDesktopServices::setUrlHandler("http", this, "open");
        QDesktopServices::setUrlHandler("https", this, "open");
    }
    ~BrowserStandIn() override
    {
        QDesktopServices::unsetUrlHandler("http");
        QDesktopServices::unsetUrlHandler("https");
    }

    QList<QUrl> opened;

public slots:
    void open(const QUrl &url) { opened.append(url); }
};

TEST(UrlClickLabel, AnyMouseButtonOpensTheUrlInTolerantMode)
{
    BrowserStandIn browser;
    UrlClickLabel label(nullptr);
    label.setUrl("http://shop.test/a b?x=1");
    QTest::mouseClick(&label, Qt::LeftButton);
    QTest::mouseClick(&label, Qt::RightButton);
    ASSERT_EQ(browser.opened.size(), 2);
    EXPECT_EQ(browser.opened.at(0).toEncoded(), "http://shop.test/a%20b?x=1");
    EXPECT_EQ(browser.opened.at(1), browser.opened.at(0));
}

// Stands in for whatever the desktop would start for a scheme other than a web page's.
class OtherHandlerStandIn : public QObject
{
    Q_OBJECT
public:
    explicit OtherHandlerStandIn(const QStringList &schemes) : schemes(schemes)
    {
        for (const QString &scheme : schemes)
            QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    ~OtherHandlerStandIn() override
    {
        for (const QString &scheme : schemes)
            QDesktopServices::unsetUrlHandler(scheme);
    }

    const QStringList schemes;
    QList<QUrl> opened;

public slots:
    void open(const QUrl &url) { opened.append(url); }
};

// The banner's click target comes from an unauthenticated UDP reply; a click opens web pages
// only, never a local file, a script or another program's URL.
TEST(UrlClickLabel, OpensOnlyWebPages)
{
    BrowserStandIn browser;
    OtherHandlerStandIn other({"file", "javascript", "smb", "ftp", "mailto", "data", ""});
    UrlClickLabel label(nullptr);
    for (const char *url :
         {"file:///etc/passwd", "javascript:alert(1)", "smb://host.test/share/run.desktop",
          "ftp://host.test/x", "mailto:a@host.test", "data:text/html,<b>x</b>",
          "/home/user/run.desktop", "HTTPS://shop.test/offer", "http://shop.test/"}) {
        label.setUrl(url);
        QTest::mouseClick(&label, Qt::LeftButton);
    }
    EXPECT_TRUE(other.opened.isEmpty()) << other.opened.size();
    ASSERT_EQ(browser.opened.size(), 2);
    EXPECT_EQ(browser.opened.at(0).toEncoded(), "https://shop.test/offer");
    EXPECT_EQ(browser.opened.at(1).toEncoded(), "http://shop.test/");
}

TEST(UrlClickLabel, WithoutUrlOpensNothing)
{
    BrowserStandIn browser;
    UrlClickLabel label(nullptr);
    QTest::mouseClick(&label, Qt::LeftButton);
    EXPECT_TRUE(browser.opened.isEmpty());
}

} // namespace

#include "urlclicklabel_test.moc"
