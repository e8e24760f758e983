#ifndef RELEASE_H
#define RELEASE_H

// A release on the update file server, made with the vendor's release writer: payloads plain,
// LZMA2-packed or gzip-compressed, ensemble patches, and a product ini that is packed and signed
// with the development key.

#include "inidownloadtaskspecification.h"
#include "releasebuilder.h"
#include "taskfixture.h"

#include <QProcess>

namespace hv3test {

using Payload = ReleaseBuilder::Payload;

struct ReleaseFile
{
    QString group;
    QString path; // below the installation folder
    QByteArray content;
    Payload payload = Payload::Plain;
    // A broken release: the product ini names this hash for the installed result.
    QString wrongTargetHash = QString();
    // An installation that holds this earlier content gets an ensemble patch from it instead of
    // the (packed) payload.
    QByteArray patchedFrom = QByteArray();
    // A broken release: the patch line names this hash for the earlier content.
    QString wrongBaseHash = QString();
};

inline bool runTool(const QString &program, const QStringList &args)
{
    const int code = QProcess::execute(program, args);
    EXPECT_EQ(code, 0) << program.toStdString() << " " << args.join(' ').toStdString();
    return code == 0;
}

inline bool gzipFile(const QString &in, const QString &out)
{
    QString error;
    return ReleaseBuilder::gzipFile(in, out, &error);
}

class Release
{
public:
    Release(const QString &serverRoot, int version, bool clientStep)
        : version(version), clientStep(clientStep),
          folder(serverRoot + "/" + QString::number(version)),
          sources(serverRoot + "/.sources" + QString::number(version)), builder(folder, iniName())
    {
        builder.ensembleTool = HV3_HVENSEMBLE;
    }

    QString iniName() const { return IniDownloadTaskSpecification::productIniName(clientStep); }
    QString iniPath() const { return folder + "/" + iniName(); }

    // Server paths (below the version folder) of what an installation of the earlier contents
    // fetches for each file (a patch where there is one), in the order added.
    QStringList payloads() const { return payloadPaths; }

    void add(const ReleaseFile &file)
    {
        const QString plain = sources + "/" + file.path;
        writeFile(plain, file.content);
        EXPECT_TRUE(
            builder.addFile(file.group, file.path, plain, file.payload, file.wrongTargetHash))
            << builder.error().toStdString();
        if (file.patchedFrom.isNull()) {
            payloadPaths << file.group + "/" + ReleaseBuilder::keyFor(file.path, file.payload);
            return;
        }
        const QString earlier = sources + ".old/" + file.path;
        writeFile(earlier, file.patchedFrom);
        EXPECT_TRUE(builder.addPatch(file.group, file.path, earlier, plain, file.wrongBaseHash))
            << builder.error().toStdString();
        payloadPaths << file.group + "/" + file.path + "._patch_";
    }

    // "KEY=VALUE" lines of the special groups "delete", "preinstall" and "postinstall".
    void addLine(const QString &group, const QString &line)
    {
        EXPECT_TRUE(builder.addLine(group, line)) << builder.error().toStdString();
    }

    // Writes the product ini, its signature and its packed form.
    void publish()
    {
        EXPECT_TRUE(builder.publish(HV3_TEST_DATA_DIR "/dev_private_key.der"))
            << builder.error().toStdString();
    }

    const int version;
    const bool clientStep;
    const QString folder;
    const QString sources; // the files as installed, beside the server's folder

private:
    ReleaseBuilder builder;
    QStringList payloadPaths;
};

} // namespace hv3test

#endif // RELEASE_H
