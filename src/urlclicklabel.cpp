#include "urlclicklabel.h"

#include <QDesktopServices>
#include <QUrl>

UrlClickLabel::UrlClickLabel(QWidget *parent) : QLabel(parent) {}

void UrlClickLabel::setUrl(const QString &url)
{
    this->url = url;
}

void UrlClickLabel::mousePressEvent(QMouseEvent *)
{
    // Any button opens it; the click is not passed on to the window. The banner's target comes
    // from an unauthenticated reply, so only a web page goes to the desktop: a local file or
    // another scheme's URL would start whatever program the desktop has for it.
    const QUrl target(url, QUrl::TolerantMode);
    const QString scheme = target.scheme();
    if (!url.isEmpty() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")))
        QDesktopServices::openUrl(target);
}
