// A label that opens its web address in the desktop browser when clicked.
#pragma once

#include <QLabel>
#include <QString>

class UrlClickLabel : public QLabel
{
public:
    explicit UrlClickLabel(QWidget *parent);

    void setUrl(const QString &url);

protected:
    void mousePressEvent(QMouseEvent *event) override;

private:
    QString url;
};
