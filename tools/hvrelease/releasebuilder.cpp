/*
 * Writes each served file into the release folder and collects the product ini's lines in a map of
 * groups to keys; the ini itself is written, signed and packed only in publish. addFile and
 * addPatch place payloads under folder/group/key, hash what they wrote and the file it restores,
 * and record hashes and sizes as a "::"-joined line. addLine records the special groups' raw
 * entries. Each failing method stores its reason through fail for error().
 */
#include "releasebuilder.h"

#include "patchengine/packedfile.h"
#include "rsakey.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>

#include <zlib.h>

namespace {

// gzipFile reads its source one mebibyte at a time.
const qint64 chunkSize = 1 << 20;

QString fileSize(const QString &path)
{
    return QString::number(QFileInfo(path).size());
}

} // namespace

ReleaseBuilder::ReleaseBuilder(const QString &folder, const QString &iniName)
    : m_folder(folder), m_iniName(iniName)
{
}

// For example, "bin/app" becomes "bin/app._lzma2_" or "bin/app.gz", and a plain payload keeps the
// path.
QString ReleaseBuilder::keyFor(const QString &path, Payload payload)
{
    switch (payload) {
    case Payload::Lzma2:
        return path + "._lzma2_";
    case Payload::Gzip:
        return path + ".gz";
    case Payload::Plain:
        break;
    }
    return path;
}

bool ReleaseBuilder::fail(const QString &message)
{
    m_error = message;
    return false;
}

// Keys may contain subfolders, so a served file can lie several levels below its group folder.
QString ReleaseBuilder::served(const QString &group, const QString &key) const
{
    return m_folder + "/" + group + "/" + key;
}

bool ReleaseBuilder::addFile(const QString &group, const QString &path, const QString &source,
                             Payload payload, const QString &listedTargetHash)
{
    // A "/" in a group would read back as another group with a longer key; the updater reads
    // the special groups as deletions and commands, so their names name no server folder.
    if (group.isEmpty() || group.contains('/') || group == "delete" || group == "preinstall" ||
        group == "postinstall")
        return fail(QString("invalid group name '%1'").arg(group));
    // The updater stages and keeps files beside the installed ones under these names and
    // removes them once a step has succeeded.
    static const QRegularExpression updaterOwn("^\\..+\\.(hv3new|hv3old(\\.[0-9]+)?)$");
    // Only the last path component is tested, so names such as ".app.hv3new", ".app.hv3old" and
    // ".app.hv3old.2" are refused in any folder.
    if (updaterOwn.match(QFileInfo(path).fileName()).hasMatch())
        return fail(path +
                    " cannot be listed: the updater stages and keeps files under such names");
    const QString key = keyFor(path, payload);
    // Only a plain payload can end this way, because the other payloads append their own suffix.
    if (key.endsWith("_patch_"))
        return fail(path + " cannot be listed: the updater reads a key ending in _patch_ as "
                           "a patch");
    // A plain "x.gz" beside a gzip-served "x", for instance: one of them would be lost.
    if (m_groups.value(group).contains(key))
        return fail(QString("%1 cannot be served as %2/%3: another file is served under that name")
                        .arg(path, group, key));
    const QString out = served(group, key);
    // The parent folder is created because the key may hold subfolders.
    if (!QDir().mkpath(QFileInfo(out).path()))
        return fail("cannot create the folder of " + out);
    // QFile::copy does not overwrite an existing file, and a rerun into the same folder must
    // replace earlier output.
    QFile::remove(out);
    bool written = false;
    switch (payload) {
    case Payload::Plain:
        written = QFile::copy(source, out);
        break;
    case Payload::Lzma2:
        written = patchengine::CompressPackedFile(QFile::encodeName(source).toStdString(),
                                                  QFile::encodeName(out).toStdString(), false);
        break;
    case Payload::Gzip: {
        QString error;
        if (!gzipFile(source, out, &error))
            return fail(error);
        written = true;
        break;
    }
    }
    if (!written)
        return fail(QString("cannot write %1 from %2").arg(out, source));

    // The payload hash covers the served bytes, and the target hash covers the content that
    // serving restores. Either is empty only when its file cannot be read.
    const QString payloadHash = sha512(out);
    const QString targetHash = sha512(source);
    if (payloadHash.isEmpty() || targetHash.isEmpty())
        return fail("cannot read " + (payloadHash.isEmpty() ? out : source));
    // A plain line is "payloadHash::payloadSize". A packed or gzip line adds the restored file's
    // hash, its size and the installed path.
    QString line = payloadHash + "::" + fileSize(out);
    if (payload != Payload::Plain)
        line += "::" + (listedTargetHash.isEmpty() ? targetHash : listedTargetHash) +
                "::" + fileSize(source) + "::" + path;
    // The duplicate check above keeps keys unique within a group, and QMap keeps them sorted,
    // which fixes the ini's line order.
    m_groups[group][key] = line;
    return true;
}

bool ReleaseBuilder::addPatch(const QString &group, const QString &path, const QString &oldFile,
                              const QString &newFile, const QString &listedBaseHash)
{
    // The tool is checked first, so a missing tool is reported by its path rather than as a failed
    // run.
    if (!QFileInfo(ensembleTool).isExecutable())
        return fail(QString("ensemble patches need the hvensemble tool, not found at '%1'")
                        .arg(ensembleTool));
    const QString key = path + "._patch_";
    const QString out = served(group, key);
    if (!QDir().mkpath(QFileInfo(out).path()))
        return fail("cannot create the folder of " + out);
    QProcess tool;
    // Merging the channels lets the failure message carry whatever the tool wrote to either
    // stream.
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(ensembleTool, {"create", oldFile, newFile, out});
    // The wait has no timeout. A failed start, a crash or a non-zero exit all count as failure.
    if (!tool.waitForFinished(-1) || tool.exitStatus() != QProcess::NormalExit ||
        tool.exitCode() != 0)
        return fail(QString("hvensemble create %1 %2 failed: %3")
                        .arg(oldFile, newFile, QString::fromLocal8Bit(tool.readAll()).trimmed()));
    const QString patchHash = sha512(out);
    const QString baseHash = sha512(oldFile);
    if (patchHash.isEmpty() || baseHash.isEmpty())
        return fail("cannot read " + (patchHash.isEmpty() ? out : oldFile));
    // The line reads "patchHash::patchSize::baseHash::baseSize::path", which ties the patch to the
    // old content it applies to.
    m_groups[group][key] = patchHash + "::" + fileSize(out) +
                           "::" + (listedBaseHash.isEmpty() ? baseHash : listedBaseHash) +
                           "::" + fileSize(oldFile) + "::" + path;
    return true;
}

bool ReleaseBuilder::addLine(const QString &group, const QString &keyValue)
{
    const int equals = keyValue.indexOf('=');
    // equals is -1 when there is no "=" and 0 for an empty key, and both are refused. "old/x.so=2"
    // stores "2", while "setup=linux,--quiet" stores the list ("linux", "--quiet").
    if (equals <= 0)
        return fail(QString("a %1 line wants KEY=VALUE, not '%2'").arg(group, keyValue));
    const QString value = keyValue.mid(equals + 1);
    m_groups[group][keyValue.left(equals)] =
        value.contains(',') ? QVariant(value.split(',')) : QVariant(value);
    return true;
}

bool ReleaseBuilder::publish(const QString &privateKeyFile)
{
    const QString ini = m_folder + "/" + m_iniName;
    if (!QDir().mkpath(m_folder))
        return fail("cannot create " + m_folder);
    // QSettings loads an existing file and keeps its keys, so the old ini is removed first.
    QFile::remove(ini);
    {
        // Qt's own writer escapes keys and values exactly the way the updater reads them.
        QSettings settings(ini, QSettings::IniFormat);
        for (auto group = m_groups.cbegin(); group != m_groups.cend(); ++group) {
            settings.beginGroup(group.key());
            for (auto line = group.value().cbegin(); line != group.value().cend(); ++line)
                settings.setValue(line.key(), line.value());
            settings.endGroup();
        }
        settings.sync();
        if (settings.status() != QSettings::NoError)
            return fail("cannot write " + ini);
    }

    try {
        initCrypto();
        ScopedRsaKey key;
        importKeyFile(&key.key, QFile::encodeName(privateKeyFile).constData());
        key.loaded = true;
        QFile file(ini);
        if (!file.open(QIODevice::ReadOnly))
            return fail("cannot read " + ini);
        // The signature covers the ini exactly as it lies on disk, including the escaping
        // QSettings applied.
        const QByteArray data = file.readAll();
        unsigned char signature[1024];
        // The length starts as the buffer's capacity and is then passed on as the signature's
        // length.
        unsigned long signatureLength = sizeof signature;
        signHash(&key.key, reinterpret_cast<const unsigned char *>(data.constData()), data.size(),
                 signature, &signatureLength);
        writeKeyFile(QFile::encodeName(ini + ".sig").constData(),
                     reinterpret_cast<const char *>(signature), int(signatureLength));
    } catch (const crypt_exception &e) {
        return fail(QString("cannot sign %1 with %2: %3").arg(ini, privateKeyFile, e.what()));
    }

    // The packed form is made from the same signed file and uses the "._lzma2_" suffix of packed
    // payloads.
    if (!patchengine::CompressPackedFile(QFile::encodeName(ini).toStdString(),
                                         QFile::encodeName(ini + "._lzma2_").toStdString(), false))
        return fail("cannot pack " + ini);
    return true;
}

// "wb9" selects the highest gzip level. An empty read before the end, or gzwrite returning 0,
// counts as failure; an empty source gives an empty gzip stream.
bool ReleaseBuilder::gzipFile(const QString &in, const QString &out, QString *error)
{
    QFile source(in);
    if (!source.open(QIODevice::ReadOnly)) {
        *error = "cannot read " + in;
        return false;
    }
    gzFile file = gzopen(QFile::encodeName(out).constData(), "wb9");
    if (!file) {
        *error = "cannot write " + out;
        return false;
    }
    bool ok = true;
    while (ok && !source.atEnd()) {
        const QByteArray chunk = source.read(chunkSize);
        ok = !chunk.isEmpty() && gzwrite(file, chunk.constData(), unsigned(chunk.size())) > 0;
    }
    // gzclose runs even after a failed write, so the handle is always closed, and its own error
    // also fails the call.
    ok = gzclose(file) == Z_OK && ok;
    if (!ok)
        *error = QString("cannot gzip %1 into %2").arg(in, out);
    return ok;
}

// addData reads the whole file through the device. toHex gives lower-case digits.
QString ReleaseBuilder::sha512(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha512);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}
