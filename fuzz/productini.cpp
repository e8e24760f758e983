// The product-ini list compilation, run synchronously over a small fixed installation.
// Input: a step byte (bit 0: the client step, else the updater step), then the INI text.
// Besides crashes it checks what the compilation promises: no listed path leaves its
// folder, and the installation folder is never written.
#include "fuzzsupport.h"

#include "configuration.h"
#include "makedownloadreplacelisttaskspecification.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QSettings>
#include <QThreadPool>

#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using fuzzsupport::Bytes;

namespace {

struct FixtureFile
{
    const char *path;
    const char *content;
};

// The installed files, and the files an earlier run left in the temporary folder.
const FixtureFile installedFiles[] = {
    {"readme.txt", "Halvoric 3 readme\n"},
    {"bin/hv3client", "client binary, version 1\n"},
    {"data/world.pak", "world data, old version\n"},
    {"olddir/stale.txt", "stale\n"},
};
const FixtureFile downloadedFiles[] = {
    {"data/world_1_patch_", "patch bytes\n"},
    {"bin/hv3client._lzma2_", "packed client\n"},
};

std::string hashOf(const char *content)
{
    return QCryptographicHash::hash(content, QCryptographicHash::Sha512).toHex().toStdString();
}

void writeFixture(const std::string &folder, const FixtureFile *files, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const std::filesystem::path path = folder + "/" + files[i].path;
        std::filesystem::create_directories(path.parent_path());
        fuzzsupport::writeWholeFile(path, reinterpret_cast<const uint8_t *>(files[i].content),
                                    std::strlen(files[i].content));
    }
}

// Notices changes below a set of folders without listing them after every run: an inotify
// watch on each folder there, for the kinds of change in mask. Folders made later are
// noticed as a change of their parent, not watched themselves.
class ChangeWatch
{
public:
    ChangeWatch(const std::string &folder, uint32_t mask)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (m_fd < 0) {
            std::perror("inotify_init1");
            std::abort();
        }
        watch(folder, mask);
        for (const auto &entry : std::filesystem::recursive_directory_iterator(folder)) {
            if (entry.is_directory())
                watch(entry.path(), mask);
        }
    }
    ~ChangeWatch() { ::close(m_fd); }
    ChangeWatch(const ChangeWatch &) = delete;
    ChangeWatch &operator=(const ChangeWatch &) = delete;

    // Whether anything changed since the last call (an overflowed queue counts as a change).
    bool changed()
    {
        bool any = false;
        alignas(inotify_event) char events[4096];
        while (::read(m_fd, events, sizeof events) > 0)
            any = true;
        return any;
    }

private:
    void watch(const std::string &folder, uint32_t mask)
    {
        if (::inotify_add_watch(m_fd, folder.c_str(), mask) < 0) {
            std::perror("inotify_add_watch");
            std::abort();
        }
    }

    int m_fd;
};

void checkConfined(const QString &path, const char *what)
{
    if (path.isEmpty())
        return;
    if (QDir::isAbsolutePath(path) || path.split('/').contains(".."))
        qFatal("%s leaves its folder: %s", what, qPrintable(path));
}

void checkLists(const DownloadReplaceLists &lists)
{
    for (const DownloadEntry &entry : lists.downloads)
        checkConfined(entry.name, "download");
    for (const ReplaceEntry &entry : lists.replaces) {
        checkConfined(entry.key, "replacement");
        checkConfined(entry.targetName, "replacement target");
        checkConfined(entry.patchName, "patch");
    }
    for (const DeleteEntry &entry : lists.deletes)
        checkConfined(entry.path, "deletion");
    for (const InstallCommand &command : lists.preinstall + lists.postinstall)
        checkConfined(command.command, "install command");
}

void dropMessage(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "%s\n", qPrintable(message));
        std::abort();
    }
}

struct Fixture
{
    Fixture()
    {
        qInstallMessageHandler(dropMessage);
        // Without helper threads the compilation hashes every file itself, on the same
        // path: each input runs alone and alike, and OpenSSL keeps its per-thread record on
        // this thread (one made on a pool thread outlives the library's clean-up at exit,
        // which LeakSanitizer reports).
        QThreadPool::globalInstance()->setMaxThreadCount(1);
        writeFixture(installDir, installedFiles, std::size(installedFiles));
        writeFixture(tempDir, downloadedFiles, std::size(downloadedFiles));
        for (const auto &entry : std::filesystem::recursive_directory_iterator(tempDir))
            tempEntries.insert(entry.path());
        // Any write, attribute change, new, moved or removed entry in the installation.
        installChanges = std::make_unique<ChangeWatch>(
            installDir, IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                            IN_DELETE_SELF | IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO);
        // Only new entries in the temporary folder need cleaning up; the input's ini is
        // rewritten there every run.
        tempAdditions = std::make_unique<ChangeWatch>(tempDir, IN_CREATE | IN_MOVED_TO);
        for (bool clientStep : {false, true})
            tempEntries.insert(iniPath(clientStep));
    }

    std::string iniPath(bool clientStep) const
    {
        return tempDir + "/" + (clientStep ? "hv3_" : "") +
               Configuration::defaultClientType(clientStep).toStdString() + ".ini";
    }

    // QSettings keeps parsed files and reads one again only when its size or time stamp
    // changed; a time of its own for every write makes sure it reads this one.
    void writeIni(const std::string &path, const uint8_t *data, size_t size)
    {
        fuzzsupport::writeWholeFile(path, data, size);
        const timespec times[2] = {{0, UTIME_OMIT}, {1000000000 + ++writes, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }

    // The updater step copies up-to-date files into the temporary folder: every run
    // starts from the folder the fixture made.
    void restoreTempFolder() const
    {
        std::vector<std::filesystem::path> added;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(tempDir)) {
            if (!tempEntries.count(entry.path()))
                added.push_back(entry.path());
        }
        std::error_code ignored;
        for (const auto &path : added)
            std::filesystem::remove_all(path, ignored);
    }

    fuzzsupport::ScratchFolder scratch;
    int argc = 1;
    char name[16] = "fuzz_productini";
    char *argv[2] = {name, nullptr};
    QCoreApplication application{argc, argv};
    const std::string installDir = scratch.file("install");
    const std::string tempDir = scratch.file("temp");
    std::set<std::string> tempEntries;
    std::unique_ptr<ChangeWatch> installChanges;
    std::unique_ptr<ChangeWatch> tempAdditions;
    long writes = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Fixture fixture;
    if (size < 1)
        return 0;
    Configuration config;
    config.isClientUpdate = data[0] & 1;
    config.installDir = QString::fromStdString(fixture.installDir);
    config.tempDir = QString::fromStdString(fixture.tempDir);

    const std::string ini = fixture.iniPath(config.isClientUpdate);
    fixture.writeIni(ini, data + 1, size - 1);

    // The task's own worker, run here instead of on the pool, and its hand-over.
    DownloadReplaceLists lists;
    MakeDownloadReplaceListTaskSpecification task(&config, &lists, nullptr, 0.05);
    const std::unique_ptr<ASyncFunc> compile(task.createFunc());
    task.runDone(compile->run());
    checkLists(lists);
    if (fixture.installChanges->changed())
        qFatal("the compilation changed the installation folder");
    if (fixture.tempAdditions->changed())
        fixture.restoreTempFolder();
    // QSettings keeps the input's parsed contents; parsing an empty file in their place
    // frees them, so that a run leaves as many allocations as it found and libFuzzer does
    // not run the input again to look for a leak.
    fixture.writeIni(ini, nullptr, 0);
    QSettings(QString::fromStdString(ini), QSettings::IniFormat).childGroups();
    return 0;
}

void WriteSeeds(fuzzsupport::Seeds &seeds)
{
    std::string text = R"([base]
readme.txt={readme.txt}::18
newfile.txt={new}::5
bin/hv3client._lzma2_={bin/hv3client._lzma2_}::14::{new client}::27::bin/hv3client
data/world.pak._lzma2_={new packed}::100::{new world}::200::data/world.pak
data/world_1_patch_={data/world_1_patch_}::12::{data/world.pak}::24::data/world.pak
data/world_2_patch_={other patch}::12::{other base}::24::data/world.pak
unsigned.txt=::3
[delete]
olddir=2
readme.txt=1
missing.txt=1
bin/hv3client=12
data=11
[preinstall]
bin/setup.sh=linux32::linux64, --install::__HV3_DIR__/data
[postinstall]
bin/post.sh=LINUX32, a::b::__HV3_DIR__, optional
bin/mac.sh=mac
)";
    // A name in braces stands for the SHA-512 of that fixture file, or else of the name.
    std::map<std::string, std::string> hashes;
    for (const FixtureFile &file : installedFiles)
        hashes[file.path] = hashOf(file.content);
    for (const FixtureFile &file : downloadedFiles)
        hashes[file.path] = hashOf(file.content);
    for (size_t open; (open = text.find('{')) != std::string::npos;) {
        const size_t close = text.find('}', open);
        const std::string name = text.substr(open + 1, close - open - 1);
        const std::string hash = hashes.count(name) ? hashes[name] : hashOf(name.c_str());
        text.replace(open, close - open + 1, hash);
    }
    for (uint8_t step : {0, 1}) {
        Bytes input{step};
        fuzzsupport::append(input, fuzzsupport::bytesOf(text));
        seeds.add(step ? "client" : "updater", input);
    }
    const char *small[] = {
        "\x01[a]\nplain=h::1\n[z]\np_patch_=h::1::b::2\n",
        "\x01[a]\nx=1::2::3\ny=h::1\n[General]\ng=h::1\n",
        "\x00[a]\n..%2Fescape=h::1\nsub\\key=h::2\n\"quoted key\"=\"h::3\"\n",
        "\x01[delete]\nreadme.txt=abc\nolddir=2\n[preinstall]\ncmd=\n",
    };
    int index = 0;
    for (const char *input : small) {
        seeds.add("small-" + std::to_string(index++),
                  Bytes(input, input + 1 + std::strlen(input + 1)));
    }
}
