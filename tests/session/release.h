#ifndef RELEASE_H
#define RELEASE_H

// A release on the update file server, made the way the vendor makes one: payloads plain,
// LZMA2-packed (hvpack) or gzip-compressed, and a product ini that is packed (hvpack) and signed
// with the development key (hvsign).

#include "inidownloadtaskspecification.h"
#include "taskfixture.h"

#include <QMap>
#include <QProcess>

#include <zlib.h>

namespace hv3test {

enum class Payload
{
    Plain, // copied into place
    Lzma2, // key: the path followed by "._lzma2_"
    Gzip,  // key: the path followed by ".gz"
};

struct ReleaseFile
{
    QString group;
    QString path; // below the installation folder
    QByteArray content;
    Payload payload = Payload::Plain;
    // A broken release: the product ini names this hash for the installed result.
    QString wrongTargetHash = QString();
};

inline bool runTool(const QString &program, const QStringList &args)
{
    const int code = QProcess::execute(program, args);
    EXPECT_EQ(code, 0) << program.toStdString() << " " << args.join(' ').toStdString();
    return code == 0;
}

inline bool gzipFile(const QString &in, const QString &out)
{
    const QByteArray data = readFile(in);
    gzFile file = gzopen(QFile::encodeName(out).constData(), "wb9");
    if (!file)
        return false;
    const bool ok = data.isEmpty() || gzwrite(file, data.constData(), unsigned(data.size())) > 0;
    return gzclose(file) == Z_OK && ok;
}

class Release
{
public:
    Release(const QString &serverRoot, int version, bool clientStep)
        : version(version), clientStep(clientStep),
          folder(serverRoot + "/" + QString::number(version)),
          sources(serverRoot + "/.sources" + QString::number(version))
    {
    }

    QString iniName() const { return IniDownloadTaskSpecification::productIniName(clientStep); }
    QString iniPath() const { return folder + "/" + iniName(); }

    // Server paths (below the version folder) of every payload, in the order added.
    QStringList payloads() const { return payloadPaths; }

    void add(const ReleaseFile &file)
    {
        const QString key = file.path + (file.payload == Payload::Lzma2  ? "._lzma2_"
                                         : file.payload == Payload::Gzip ? ".gz"
                                                                         : "");
        const QString served = folder + "/" + file.group + "/" + key;
        const QString plain = sources + "/" + file.path;
        writeFile(plain, file.content);
        QDir().mkpath(QFileInfo(served).path());
        switch (file.payload) {
        case Payload::Plain:
            writeFile(served, file.content);
            break;
        case Payload::Lzma2:
            runTool(HV3_HVPACK, {"pack", plain, served});
            break;
        case Payload::Gzip:
            EXPECT_TRUE(gzipFile(plain, served));
            break;
        }
        const QByteArray payload = readFile(served);
        QString line = key + "=" + sha512(payload) + "::" + QString::number(payload.size());
        if (file.payload != Payload::Plain)
            line += "::" +
                    (file.wrongTargetHash.isEmpty() ? sha512(file.content) : file.wrongTargetHash) +
                    "::" + QString::number(file.content.size()) + "::" + file.path;
        groups[file.group] << line;
        payloadPaths << file.group + "/" + key;
    }

    // Lines of the special groups "delete", "preinstall" and "postinstall".
    void addLine(const QString &group, const QString &line) { groups[group] << line; }

    // Writes the product ini, its packed form and its signature.
    void publish()
    {
        QByteArray text;
        for (auto it = groups.cbegin(); it != groups.cend(); ++it)
            text += "[" + it.key().toUtf8() + "]\n" + it.value().join("\n").toUtf8() + "\n";
        writeFile(iniPath(), text);
        runTool(HV3_HVSIGN, {"sign", HV3_TEST_DATA_DIR "/dev_private_key.der", iniPath()});
        runTool(HV3_HVPACK, {"pack", iniPath(), iniPath() + "._lzma2_"});
    }

    const int version;
    const bool clientStep;
    const QString folder;
    const QString sources; // the files as installed, beside the server's folder

private:
    QMap<QString, QStringList> groups;
    QStringList payloadPaths;
};

} // namespace hv3test

#endif // RELEASE_H
