// hvrelease: builds the release folder SERVER_ROOT/VERSION of the installation tree NEW for
// installations that hold the tree OLD, as a file server hands it to the updater.
// Every file of NEW is listed in the product ini; a changed executable (in both trees, with an
// ELF, PE or Mach-O signature) is served packed and with an ensemble patch from its OLD content.
// Exit status 0 on success, 1 on failure with the reason on stderr; one line per listed file
// on stdout.

#include "releasebuilder.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QPair>

#include <fnmatch.h>

#include <cstdio>

namespace {

// Prints the reason with the tool's prefix and returns exit status 1, so main can return the
// result directly.
int fail(const QString &message)
{
    std::fprintf(stderr, "hvrelease: %s\n", qPrintable(message));
    return 1;
}

// fnmatch gets no flags, so "*" and "?" also match "/" and leading dots. For example, "*.so"
// matches "lib/sub/x.so".
bool matchesAny(const QStringList &patterns, const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    for (const QString &pattern : patterns) {
        if (fnmatch(QFile::encodeName(pattern).constData(), name.constData(), 0) == 0)
            return true;
    }
    return false;
}

// Only the first four bytes are read. A file that cannot be opened or is shorter than four bytes
// matches no signature, though a file starting "MZ" needs just two bytes.
bool isExecutable(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = file.read(4);
    // ELF, then the thin and fat Mach-O magics in both byte orders.
    static const char *const signatures[] = {
        "\177ELF",          "\xfe\xed\xfa\xce", "\xce\xfa\xed\xfe", "\xfe\xed\xfa\xcf",
        "\xcf\xfa\xed\xfe", "\xca\xfe\xba\xbe", "\xbe\xba\xfe\xca"};
    for (const char *signature : signatures) {
        if (head == QByteArray(signature, 4))
            return true;
    }
    return head.startsWith("MZ");
}

// Comparing sizes first tells files of different length apart without hashing either.
bool sameContent(const QString &a, const QString &b)
{
    return QFileInfo(a).size() == QFileInfo(b).size() &&
           ReleaseBuilder::sha512(a) == ReleaseBuilder::sha512(b);
}

// Relative paths of the regular files below `root`, in order.
bool listFiles(const QString &root, QStringList *files, QString *error)
{
    // Hidden admits dot files and System admits special entries, so the check below reports such
    // entries instead of leaving them silently out of the release.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        // A product ini names files only; a link would install what it points to.
        if (it.fileInfo().isSymLink() || !it.fileInfo().isFile()) {
            *error = it.filePath() + " is not a regular file";
            return false;
        }
        *files << QDir(root).relativeFilePath(it.filePath());
    }
    // Sorting makes the processing order, and the stdout listing, independent of directory order.
    files->sort();
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Builds release VERSION of the tree NEW in SERVER_ROOT/VERSION for installations that "
        "hold the tree OLD.");
    parser.addHelpOption();
    const QCommandLineOption versionOption("version", "The release's version number.", "N");
    const QCommandLineOption stepOption(
        "step", "updater (product ini update_linux_x86.ini) or client (hv3_client_linux_x86.ini).",
        "STEP");
    const QCommandLineOption keyOption("key", "Private key (DER) that signs the product ini.",
                                       "FILE");
    const QCommandLineOption groupOption("group", "Server folder of the files (default base).",
                                         "NAME", "base");
    const QCommandLineOption lzma2Option("lzma2", "Serve matching files LZMA2-packed.", "PATTERN");
    const QCommandLineOption gzipOption("gzip", "Serve matching files gzip-compressed.", "PATTERN");
    const QCommandLineOption noPatchesOption("no-patches",
                                             "No ensemble patches for changed executables.");
    const QCommandLineOption deleteOption("delete", "A line of the group delete.", "PATH=CODE");
    const QCommandLineOption preOption("preinstall", "A line of the group preinstall.",
                                       "COMMAND=PLATFORMS[,ARGS[,optional]]");
    const QCommandLineOption postOption("postinstall", "A line of the group postinstall.",
                                        "COMMAND=PLATFORMS[,ARGS[,optional]]");
    parser.addOptions({versionOption, stepOption, keyOption, groupOption, lzma2Option, gzipOption,
                       noPatchesOption, deleteOption, preOption, postOption});
    parser.addPositionalArgument("OLD", "The installation tree the release updates.");
    parser.addPositionalArgument("NEW", "The installation tree the release installs.");
    parser.addPositionalArgument("SERVER_ROOT", "Root folder of the update file server.");
    // process exits on its own for --help and for unknown options.
    parser.process(app);

    const QStringList trees = parser.positionalArguments();
    bool versionOk = false;
    // toInt fails on a missing value, so an absent --version is caught through versionOk.
    const int version = parser.value(versionOption).toInt(&versionOk);
    const QString step = parser.value(stepOption);
    if (trees.size() != 3 || !versionOk || version <= 0 || !parser.isSet(keyOption) ||
        (step != "updater" && step != "client"))
        return fail("usage: hvrelease --version N --step updater|client --key PRIVATE.der "
                    "[options] OLD NEW SERVER_ROOT (--help lists the options)");
    const QString oldTree = trees.at(0);
    const QString newTree = trees.at(1);
    for (const QString &tree : {oldTree, newTree}) {
        if (!QFileInfo(tree).isDir())
            return fail("no such folder: " + tree);
    }

    // Each release goes to its own numbered folder, for example SERVER_ROOT/42.
    const QString folder = trees.at(2) + "/" + QString::number(version);
    ReleaseBuilder builder(folder,
                           step == "client" ? "hv3_client_linux_x86.ini" : "update_linux_x86.ini");
    // addPatch refuses to work unless hvensemble is found beside this executable.
    builder.ensembleTool = QCoreApplication::applicationDirPath() + "/hvensemble";
    const QString group = parser.value(groupOption);
    const QStringList lzma2 = parser.values(lzma2Option);
    const QStringList gzip = parser.values(gzipOption);

    QStringList files;
    QString error;
    if (!listFiles(newTree, &files, &error))
        return fail(error);
    for (const QString &path : files) {
        const QString oldFile = oldTree + "/" + path;
        const QString newFile = newTree + "/" + path;
        // Only a file that exists in OLD, is detected as executable in NEW and has changed gets a
        // patch. New and unchanged files are served whole.
        const bool patched = !parser.isSet(noPatchesOption) && QFileInfo(oldFile).isFile() &&
                             isExecutable(newFile) && !sameContent(oldFile, newFile);
        // A patch is only ever used for a packed line of the same file.
        const ReleaseBuilder::Payload payload =
            matchesAny(gzip, path)               ? ReleaseBuilder::Payload::Gzip
            : patched || matchesAny(lzma2, path) ? ReleaseBuilder::Payload::Lzma2
                                                 : ReleaseBuilder::Payload::Plain;
        // Any failure ends the run. Files written so far stay in the folder, and no ini is
        // published.
        if (!builder.addFile(group, path, newFile, payload))
            return fail(builder.error());
        // For a patched bin/app in the default group this prints "base/bin/app._lzma2_", followed
        // by "base/bin/app._patch_".
        std::printf("%s/%s\n", qPrintable(group),
                    qPrintable(ReleaseBuilder::keyFor(path, payload)));
        if (patched) {
            if (!builder.addPatch(group, path, oldFile, newFile))
                return fail(builder.error());
            std::printf("%s/%s._patch_\n", qPrintable(group), qPrintable(path));
        }
    }
    // The special groups' lines come from repeated options and are added after all files. addFile
    // refuses these group names, so they never clash with file keys.
    const QPair<QString, QCommandLineOption> lineGroups[] = {
        {"delete", deleteOption}, {"preinstall", preOption}, {"postinstall", postOption}};
    for (const auto &lines : lineGroups) {
        for (const QString &line : parser.values(lines.second)) {
            if (!builder.addLine(lines.first, line))
                return fail(builder.error());
        }
    }
    // Publishing comes last because the ini is written in one go from everything the builder has
    // collected.
    if (!builder.publish(parser.value(keyOption)))
        return fail(builder.error());
    return 0;
}
