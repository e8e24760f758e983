// Damages a compiled translation catalog (.qm) the way a bad disk block or a stray write would,
// at the fields Qt's reader follows: the sections after the 16-byte magic (tag, big-endian
// length, data), the hash table's entries (hash, offset into the messages) and the tagged
// fields of each message.
#pragma once

#include <QByteArray>
#include <QtEndian>

namespace catalogdamage {

enum : uchar
{
    contextsSection = 0x2f,
    hashesSection = 0x42,
    messagesSection = 0x69,
    tagEnd = 1,
    tagTranslation = 3,
    tagObsolete1 = 5,
    tagSourceText = 6,
    tagContext = 7,
    tagComment = 8,
};

// Position of a section's data in the catalog, -1 when it has none.
inline int section(const QByteArray &qm, uchar tag, quint32 *length = nullptr)
{
    int at = 16;
    while (at + 5 <= qm.size()) {
        const quint32 size = qFromBigEndian<quint32>(qm.constData() + at + 1);
        if (uchar(qm.at(at)) == tag) {
            if (length)
                *length = size;
            return at + 5;
        }
        at += 5 + int(size);
    }
    return -1;
}

inline void setU32(QByteArray &qm, int at, quint32 value)
{
    qToBigEndian(value, qm.data() + at);
}

// Sets the length of every `tag` field of every message the hash table leads to.
inline QByteArray withFieldLength(QByteArray qm, uchar tag, quint32 length)
{
    quint32 hashesLength = 0;
    const int hashes = section(qm, hashesSection, &hashesLength);
    const int messages = section(qm, messagesSection);
    for (quint32 entry = 0; entry + 8 <= hashesLength; entry += 8) {
        int at = messages + int(qFromBigEndian<quint32>(qm.constData() + hashes + entry + 4));
        for (;;) {
            const uchar found = uchar(qm.at(at++));
            if (found == tagEnd)
                break;
            if (found == tagObsolete1) {
                at += 4;
                continue;
            }
            const quint32 size = qFromBigEndian<quint32>(qm.constData() + at);
            if (found == tag)
                setU32(qm, at, length);
            at += 4 + int(size);
        }
    }
    return qm;
}

// Sets the offset of the hash table's first entry.
inline QByteArray withFirstOffset(QByteArray qm, quint32 offset)
{
    setU32(qm, section(qm, hashesSection) + 4, offset);
    return qm;
}

// Appends a context table: its size, its buckets' offsets (in 16-bit units after the buckets),
// then the chains of length-prefixed names.
inline QByteArray withContexts(QByteArray qm, const QByteArray &table)
{
    qm.append(char(contextsSection));
    QByteArray length(4, '\0');
    setU32(length, 0, quint32(table.size()));
    return qm + length + table;
}

} // namespace catalogdamage
