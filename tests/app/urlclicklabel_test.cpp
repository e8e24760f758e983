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

TEST(UrlClickLabel, WithoutUrlOpensNothing)
{
    BrowserStandIn browser;
    UrlClickLabel label(nullptr);
    QTest::mouseClick(&label, Qt::LeftButton);
    EXPECT_TRUE(browser.opened.isEmpty());
}

} // namespace

#include "urlclicklabel_test.moc"
