#ifndef TESTRELEASE_H
#define TESTRELEASE_H

// Releases for the real updater, made the way the vendor makes them (hvrelease on an old and a
// new tree), served by the in-process loopback server, and broken on purpose where a test needs
// a release that is signed but damaged.

#include "loopbackhttpserver.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

namespace hv3test {

// A release of the client step: its two trees, the server's root folder with the release in
// it, and the SHA-256 of every file of each tree by its relative path.
struct TestRelease
{
    QString oldTree;
    QString newTree;
    QString serverRoot;
    QMap<QString, QByteArray> oldFiles;
    QMap<QString, QByteArray> newFiles;
};

// Writes the trees of a release and gives the options hvrelease needs for them; empty on
// success, else what went wrong.
using TreeMaker = QString (*)(const QString &oldTree, const QString &newTree, QStringList *options);
// A changed text, a gzip-served library, the client executable as an ensemble patch, a large
// LZMA2-packed level, a new file in a new folder and a deleted file.
QString makeSmallTrees(const QString &oldTree, const QString &newTree, QStringList *options);
// More than 200 files: changed executables of every kind as ensemble patches, LZMA2-packed
// levels, gzip-served libraries, plain resources (some of each unchanged), new files in new
// folders, and a deleted folder tree and file.
QString makeLargeTrees(const QString &oldTree, const QString &newTree, QStringList *options);

// Makes the trees below folder and release `version` of them. Empty on success, else what went
// wrong.
QString buildRelease(const QString &folder, int version, TreeMaker makeTrees, TestRelease *release);

// After the served file `key` of `group` was changed on the server: lists its new hash and size
// in the product ini and signs and packs the ini again, so that the release is signed but the
// file is damaged. Empty on success, else what went wrong.
QString relistServedFile(const QString &releaseFolder, const QString &group, const QString &key);

// Flips one byte in the middle of a file.
bool flipByte(const QString &path);

// The answer of a file server for serverRoot: the file below it, or 404.
HttpResponse serveFrom(const QString &serverRoot, const HttpRequest &request);

} // namespace hv3test

#endif
