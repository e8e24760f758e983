// Writes one release folder of the update file server: every file's payload (plain, LZMA2-packed
// or gzip), ensemble patches from older files, and the product ini with its signature and packed
// form, in the layout the updater reads.
#pragma once

#include <QMap>
#include <QString>
#include <QVariant>

class ReleaseBuilder
{
public:
    enum class Payload
    {
        Plain, // copied into place; the key is the installed path
        Lzma2, // key: the installed path followed by "._lzma2_"
        Gzip,  // key: the installed path followed by ".gz"
    };

    // `folder` is the release's version folder on the server; `iniName` the product ini's name.
    ReleaseBuilder(const QString &folder, const QString &iniName);

    // The line's key for an installed path served as `payload`.
    static QString keyFor(const QString &path, Payload payload);

    // Lists the installed file `path` in `group`, served from the content of `source`.
    // `listedTargetHash`, when given, stands in the line for the installed file's hash (a broken
    // release).
    bool addFile(const QString &group, const QString &path, const QString &source, Payload payload,
                 const QString &listedTargetHash = QString());
    // Lists an ensemble patch (made by `ensembleTool`) from `oldFile` to the content of `newFile`
    // for the installed file `path`, which must be listed packed in the same group as well.
    // `listedBaseHash`, when given, stands in the line for the old file's hash (a broken release).
    bool addPatch(const QString &group, const QString &path, const QString &oldFile,
                  const QString &newFile, const QString &listedBaseHash = QString());
    // A "KEY=VALUE" line of the groups "delete", "preinstall" and "postinstall"; a value that
    // holds commas is written as an INI list of its items.
    bool addLine(const QString &group, const QString &keyValue);
    // Writes the product ini, its signature made with the private key (DER) and its packed form.
    bool publish(const QString &privateKeyFile);

    static bool gzipFile(const QString &in, const QString &out, QString *error);
    // SHA-512 of a file in lower-case hexadecimal; empty when it cannot be read.
    static QString sha512(const QString &path);

    // Why the last call that returned false failed.
    QString error() const { return m_error; }

    QString ensembleTool;

private:
    bool fail(const QString &message);
    QString served(const QString &group, const QString &key) const;

    const QString m_folder;
    const QString m_iniName;
    QMap<QString, QMap<QString, QVariant>> m_groups;
    QString m_error;
};
