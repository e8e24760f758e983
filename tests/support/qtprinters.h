#ifndef QTPRINTERS_H
#define QTPRINTERS_H

// Readable failure output for Qt texts in GoogleTest's messages.

#include <QString>
#include <QStringList>

#include <ostream>

inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList &list, std::ostream *os)
{
    *os << '[';
    for (const QString &text : list)
        *os << " \"" << text.toStdString() << '"';
    *os << " ]";
}

#endif
