#include "translationcatalog.h"

#include <QBitArray>
#include <QDebug>
#include <QFile>
#include <QTranslator>

#include <cstring>

namespace {

const uchar catalogMagic[16] = {0x3c, 0xb8, 0x64, 0x18, 0xca, 0xef, 0x9c, 0x95,
                                0xcd, 0x21, 0x1c, 0xbf, 0x60, 0xa1, 0xbd, 0xdd};
const int magicSize = 16;

enum : quint32
{
    contextsSection = 0x2f,
    hashesSection = 0x42,
    messagesSection = 0x69,
};

// Fields of a message.
enum : quint32
{
    tagEnd = 1,
    tagTranslation = 3,
    tagObsolete1 = 5,
    tagSourceText = 6,
    tagContext = 7,
    tagComment = 8,
};

// A part of the catalog. A read succeeds whole inside it or fails; positions and sums are
// 64-bit, so no length taken from the file can wrap them.
class Span
{
public:
    Span() = default;
    Span(const QByteArray &data, qint64 begin, qint64 size)
        : data(&data), begin(begin), length(size)
    {
    }

    qint64 size() const { return length; }
    bool holds(qint64 at, qint64 count) const
    {
        return at >= 0 && count >= 0 && at <= length && count <= length - at;
    }
    // A big-endian number of `bytes` bytes at `at`.
    bool read(qint64 at, int bytes, quint32 *value) const
    {
        if (!holds(at, bytes))
            return false;
        const auto *p = reinterpret_cast<const uchar *>(data->constData()) + begin + at;
        quint32 result = 0;
        for (int i = 0; i < bytes; ++i)
            result = (result << 8) | p[i];
        *value = result;
        return true;
    }

private:
    const QByteArray *data = nullptr;
    qint64 begin = 0;
    qint64 length = 0;
};

// The sections after the magic, each a tag, a length and its data, exactly up to the file's end
// (as the catalog compiler writes them); a section the reader uses may appear once only.
bool findSections(const QByteArray &catalog, Span *contexts, Span *hashes, Span *messages)
{
    if (catalog.size() < magicSize || std::memcmp(catalog.constData(), catalogMagic, magicSize))
        return false;
    const Span whole(catalog, 0, catalog.size());
    bool seen[3] = {false, false, false};
    qint64 at = magicSize;
    while (at < whole.size()) {
        quint32 tag = 0;
        quint32 length = 0;
        if (!whole.read(at, 1, &tag) || !whole.read(at + 1, 4, &length) || tag == 0 ||
            !whole.holds(at + 5, length))
            return false;
        const Span part(catalog, at + 5, length);
        const int used = tag == contextsSection ? 0 : tag == hashesSection ? 1 : 2;
        if (tag == contextsSection || tag == hashesSection || tag == messagesSection) {
            if (seen[used])
                return false;
            seen[used] = true;
            *(used == 0 ? contexts : used == 1 ? hashes : messages) = part;
        }
        at += 5 + qint64(length);
    }
    return true;
}

// The context table: its size, one 16-bit offset per bucket, then chains of length-prefixed
// names that end in a zero length. A lookup divides by the size and walks one chain.
bool contextsAreIntact(const Span &contexts)
{
    if (contexts.size() == 0)
        return true;
    quint32 tableSize = 0;
    if (!contexts.read(0, 2, &tableSize) || tableSize == 0 ||
        !contexts.holds(2, 2 * qint64(tableSize)))
        return false;
    // Chains share their tails; a name already walked from another bucket is known good.
    QBitArray walked(int(contexts.size()));
    for (quint32 bucket = 0; bucket < tableSize; ++bucket) {
        quint32 offset = 0;
        contexts.read(2 + 2 * qint64(bucket), 2, &offset);
        if (offset == 0)
            continue;
        qint64 at = 2 + 2 * qint64(tableSize) + 2 * qint64(offset);
        for (;;) {
            quint32 length = 0;
            if (!contexts.read(at, 1, &length))
                return false;
            if (walked.testBit(int(at)))
                break;
            walked.setBit(int(at));
            if (length == 0)
                break;
            if (!contexts.holds(at + 1, length))
                return false;
            at += 1 + qint64(length);
        }
    }
    return true;
}

// The hash table's entries (hash, offset of a message) and the messages they lead to: tagged
// fields, most with a 32-bit length, up to the end tag; the reader stops at a tag it does not
// know and reads no tag past the end.
bool messagesAreIntact(const Span &hashes, const Span &messages)
{
    if (hashes.size() % 8 != 0)
        return false;
    QBitArray walked(int(messages.size()));
    for (qint64 entry = 0; entry < hashes.size(); entry += 8) {
        quint32 offset = 0;
        hashes.read(entry + 4, 4, &offset);
        if (offset >= messages.size())
            return false;
        qint64 at = offset;
        for (;;) {
            quint32 tag = 0;
            if (!messages.read(at, 1, &tag) || walked.testBit(int(at)))
                break;
            walked.setBit(int(at));
            ++at;
            if (tag == tagEnd)
                break;
            if (tag == tagObsolete1) {
                if (!messages.holds(at, 4))
                    return false;
                at += 4;
                continue;
            }
            if (tag != tagTranslation && tag != tagSourceText && tag != tagContext &&
                tag != tagComment)
                break;
            quint32 length = 0;
            if (!messages.read(at, 4, &length) || !messages.holds(at + 4, length))
                return false;
            at += 4 + qint64(length);
        }
    }
    return true;
}

} // namespace

bool TranslationCatalog::isIntact(const QByteArray &catalog)
{
    Span contexts;
    Span hashes;
    Span messages;
    return findSections(catalog, &contexts, &hashes, &messages) && contextsAreIntact(contexts) &&
           messagesAreIntact(hashes, messages);
}

bool TranslationCatalog::load(QTranslator &translator, const QString &fileName)
{
    // The probe finds the catalog the way Qt does (suffix ".qm", names shortened at "_" and
    // "."); loading reads only its sections, no message.
    QTranslator probe;
    if (!probe.load(fileName))
        return false;
    const QString path = probe.filePath();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !isIntact(file.readAll())) {
        qDebug() << "Damaged translation left out:" << path;
        return false;
    }
    return translator.load(path);
}
