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
    // Any button opens it; the click is not passed on to the window.
    if (!url.isEmpty())
        QDesktopServices::openUrl(QUrl(url, QUrl::TolerantMode));
}
