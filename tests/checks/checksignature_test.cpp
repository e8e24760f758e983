/*
 * Tests the check worker CheckSigFunc, the helper sha512OfFile and the task
 * CheckSignatureTaskSpecification that wraps the worker. Given a hash, the worker compares the
 * file's SHA-512 hex digest with it. Given an empty hash, it verifies the RSASSA-PSS signature in
 * path plus ".sig" against the key that matches dev_private_key.der. The worker runs synchronously
 * on the test thread, and its messages are collected in order. The task runs on its own, so the
 * tests wait until its state leaves TASK_RUNNING. Other cases cover OpenSSL's per-thread and
 * exit-time state, names that are not plain files, and the size bound of a signature file.
 */
#include "checksignaturetaskspecification.h"
#include "rsakey.h"
#include "testhelpers.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <pthread.h>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace {

// Holds dev_private_key.der, the key that sign() uses.
const QString dataDir = HV3_TEST_DATA_DIR;

// Lower-case hex, the form that the hash cases start from.
QString sha512(const QByteArray &content)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(content, QCryptographicHash::Sha512).toHex());
}

// A raw RSASSA-PSS signature by the development key, with the given salt length.
QByteArray sign(const QByteArray &content, int saltLength = 8)
{
    ScopedRsaKey key;
    importKeyFile(&key.key, QFile::encodeName(dataDir + "/dev_private_key.der").constData());
    key.loaded = true;
    // The digest buffer holds 20 bytes, and its length goes in and comes back out, so the hash
    // registered at hashIndex must fit in it.
    unsigned char digest[20];
    unsigned long digestLength = sizeof digest;
    hash_memory(hashIndex, reinterpret_cast<const unsigned char *>(content.constData()),
                content.size(), digest, &digestLength);
    unsigned char signature[256];
    unsigned long length = sizeof signature;
    // The salt length is passed through so that Salt0 and Salt16 can produce signatures the
    // checker must reject; only the default of 8 passes.
    checkCryptResult(rsa_sign_hash_ex(digest, digestLength, signature, &length, LTC_PKCS_1_PSS,
                                      nullptr, prngIndex, hashIndex, saltLength, &key.key),
                     "rsa_sign_hash");
    return QByteArray(reinterpret_cast<const char *>(signature), static_cast<int>(length));
}

class CheckSigFuncTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        initCrypto();
        ASSERT_TRUE(scratch.isValid());
    }

    // Runs the worker on this thread; collects its messages.
    bool check(const QString &path, const QString &hash)
    {
        // The worker is built on the stack and run with no thread, so every message has arrived by
        // the time run returns.
        CheckSigFunc func(path, hash);
        QObject::connect(&func, &ASyncFunc::message,
                         [this](const QString &text) { messages << text; });
        return func.run();
    }

    ScratchDir scratch{HV3_SCRATCH_DIR};
    QStringList messages;
};

const QByteArray content = "[files]\nupdate=abc::12\n";

// One hash string handed to the worker, made from the true digest, and whether it must match.
struct HashCase
{
    const char *name;
    std::function<QString(const QString &)> hash; // from the file's true lower-case hash
    bool pass;
};

class CheckSHA512Test : public CheckSigFuncTest, public ::testing::WithParamInterface<HashCase>
{
};

TEST_P(CheckSHA512Test, ComparesHexDigestWithoutCase)
{
    const QString path = scratch.write("payload", content);
    EXPECT_EQ(check(path, GetParam().hash(sha512(content))), GetParam().pass);
    // A plain mismatch only gives a false result, never a message.
    EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
}

// LastDigitChanged keeps 127 digits and ends with a digit other than the true last one: a digest
// ending in 0 gets 1, and any other gets 0. Truncated keeps 126 of the 128 digits.
INSTANTIATE_TEST_SUITE_P(
    Hashes, CheckSHA512Test,
    ::testing::Values(
        HashCase{"LowerCase", [](const QString &h) { return h; }, true},
        HashCase{"UpperCase", [](const QString &h) { return h.toUpper(); }, true},
        HashCase{"LastDigitChanged",
                 [](const QString &h) { return h.left(127) + (h.endsWith('0') ? "1" : "0"); },
                 false},
        HashCase{"Truncated", [](const QString &h) { return h.left(126); }, false},
        HashCase{"OtherContent", [](const QString &) { return sha512("other"); }, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CheckSigFuncTest, HashOfFileLargerThanOneChunk)
{
    // The file is 3 MiB and 17 bytes; i >> 12 shifts the pattern every 4096 bytes, so no two
    // 4096-byte blocks are equal.
    QByteArray big(3 * (1 << 20) + 17, '\0');
    for (int i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 31 + (i >> 12));
    const QString path = scratch.write("big", big);
    EXPECT_TRUE(check(path, sha512(big)));
    // Dropping the last byte must change the result, which shows that the 17 bytes past the whole
    // mebibytes are read.
    EXPECT_FALSE(check(path, sha512(big.left(big.size() - 1))));
}

TEST_F(CheckSigFuncTest, EmptyFileHash)
{
    // An empty file still has a digest, the SHA-512 of no bytes.
    EXPECT_TRUE(check(scratch.write("empty", QByteArray()), sha512(QByteArray())));
}

// The keys that have a thread-specific value on the calling thread.
std::set<pthread_key_t> keysInUse()
{
    std::set<pthread_key_t> keys;
    // Every key below PTHREAD_KEYS_MAX is asked, and only those with a non-null value on this
    // thread are kept.
    for (pthread_key_t key = 0; key < PTHREAD_KEYS_MAX; ++key) {
        if (::pthread_getspecific(key))
            keys.insert(key);
    }
    return keys;
}

// Qt's pool threads may still be ending while the process exits, when OpenSSL's exit clean-up
// frees what its handler for an ending thread uses; so a hash leaves that handler nothing to do.
TEST_F(CheckSigFuncTest, HashLeavesNothingForTheEndOfItsThread)
{
    const QString path = scratch.write("payload", content);
    std::set<pthread_key_t> afterHash, afterThreadEnd;
    QString digest;
    // The hash runs on a thread of its own, so the thread-specific values seen come from this hash
    // and not from the test thread.
    std::thread worker([&] {
        // A thread that OpenSSL keeps state for, as for a pool thread that hashed before.
        ERR_clear_error();
        sha512OfFile(nullptr, path, digest);
        afterHash = keysInUse();
        // What OpenSSL's handler does when the thread ends.
        OPENSSL_thread_stop();
        afterThreadEnd = keysInUse();
    });
    worker.join();
    EXPECT_EQ(digest, sha512(content));
    // Equal sets mean that OPENSSL_thread_stop changed no thread-specific value the hash had left.
    EXPECT_EQ(afterHash, afterThreadEnd);
}

// These are globals because an atexit handler takes no arguments.
QString g_atExitPath;
QString g_atExitDigest;

void hashAtExit()
{
    QString digest;
    // std::_Exit ends the process at once, with 0 only if the digest is right and 3 otherwise, so
    // no later handler can change the code.
    std::_Exit(sha512OfFile(nullptr, g_atExitPath, digest) && digest == g_atExitDigest ? 0 : 3);
}

// A pool thread may still be hashing while the process exits: a hash after the handlers
// registered by the first one have run (OpenSSL's clean-up among them) still gives the digest.
TEST_F(CheckSigFuncTest, HashStillWorksAsTheProcessExits)
{
    const QString path = scratch.write("payload", content);
    // The block runs in a child process, and std::exit(1) runs the exit handlers; code 0 can only
    // come from hashAtExit, so it must have run and hashed correctly.
    EXPECT_EXIT(
        {
            g_atExitPath = path;
            g_atExitDigest = sha512(content);
            std::atexit(hashAtExit);
            QString digest;
            sha512OfFile(nullptr, path, digest);
            std::exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(CheckSigFuncTest, MissingFileIsReported)
{
    // Both modes give the same message, naming the file itself, so the file is opened before any
    // .sig is looked for.
    const QString path = scratch.file("missing");
    EXPECT_FALSE(check(path, sha512(content)));
    EXPECT_FALSE(check(path, QString()));
    EXPECT_EQ(messages, QStringList({"Could not open file " + path + " for reading",
                                     "Could not open file " + path + " for reading"}));
}

// Names that stand for something other than a plain file: a pipe would hold the
// reading worker until some writer came, a device would feed it without end.
struct NotAFileCase
{
    const char *name;
    std::function<bool(const QString &)> make;
};

class NotAFileTest : public CheckSigFuncTest, public ::testing::WithParamInterface<NotAFileCase>
{
};

TEST_P(NotAFileTest, IsReportedInsteadOfRead)
{
    const QString path = scratch.file("installed");
    ASSERT_TRUE(GetParam().make(path));
    EXPECT_FALSE(check(path, sha512(QByteArray())));
    EXPECT_FALSE(check(path, QString()));
    EXPECT_EQ(messages, QStringList({"Could not open file " + path + " for reading",
                                     "Could not open file " + path + " for reading"}));
    // The digest is preset so that the test sees sha512OfFile clear it on failure.
    QString digest = "earlier";
    EXPECT_FALSE(sha512OfFile(nullptr, path, digest));
    EXPECT_EQ(digest, QString());
}

bool makePipe(const QString &path)
{
    // The pipe is created with permissions 0600; mkfifo fails if the name already exists, and the
    // case then fails its ASSERT.
    return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NotAFileTest,
    ::testing::Values(
        NotAFileCase{"Pipe", makePipe},
        NotAFileCase{"LinkToPipe",
                     [](const QString &path) {
                         return makePipe(path + ".pipe") && QFile::link(path + ".pipe", path);
                     }},
        NotAFileCase{"LinkToDevice",
                     [](const QString &path) { return QFile::link("/dev/zero", path); }},
        NotAFileCase{"Folder", [](const QString &path) { return QDir().mkdir(path); }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CheckSigFuncTest, NameWithNulIsNotCutShort)
{
    // Everything before the NUL names the real payload with its right hash, so a name cut at the
    // NUL would pass; the message repeats the whole name, NUL included.
    const QString path = scratch.write("payload", content) + QChar(0) + "more";
    EXPECT_FALSE(check(path, sha512(content)));
    EXPECT_EQ(messages, QStringList{"Could not open file " + path + " for reading"});
}

// Every case checks with an empty hash, so the signature file decides the result.
struct SignatureCase
{
    const char *name;
    QByteArray signedContent;                              // the file's content
    std::function<QByteArray(const QByteArray &)> makeSig; // from the file's content; null: no .sig
    bool pass;
};

class CheckRSATest : public CheckSigFuncTest, public ::testing::WithParamInterface<SignatureCase>
{
};

TEST_P(CheckRSATest, VerifiesSignatureFile)
{
    const SignatureCase &c = GetParam();
    const QString path = scratch.write("product.ini", c.signedContent);
    if (c.makeSig)
        scratch.write("product.ini.sig", c.makeSig(c.signedContent));
    EXPECT_EQ(check(path, QString()), c.pass);
    // A failed signature gives no message; only a missing .sig is reported, and the message names
    // the .sig file.
    if (c.makeSig)
        EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
    else
        EXPECT_EQ(messages, QStringList("Could not open file " + path + ".sig for reading"));
}

// Sig127 and Sig129 show that only a signature of exactly the length sign() makes is accepted;
// OneByteChanged signs the content with 12 turned into 13.
INSTANTIATE_TEST_SUITE_P(
    Signatures, CheckRSATest,
    ::testing::Values(
        SignatureCase{"Valid", content, [](const QByteArray &c) { return sign(c); }, true},
        SignatureCase{"EmptyFileValid", QByteArray(), [](const QByteArray &c) { return sign(c); },
                      true},
        SignatureCase{"MissingSig", content, nullptr, false},
        SignatureCase{"EmptySig", content, [](const QByteArray &) { return QByteArray(); }, false},
        SignatureCase{"Sig127", content, [](const QByteArray &c) { return sign(c).left(127); },
                      false},
        SignatureCase{"Sig129", content, [](const QByteArray &c) { return sign(c) + 'x'; }, false},
        SignatureCase{"SigOfOtherFile", content,
                      [](const QByteArray &) { return sign("another file"); }, false},
        SignatureCase{"OneByteChanged", content,
                      [](const QByteArray &c) { return sign(QByteArray(c).replace("12", "13")); },
                      false},
        SignatureCase{"Salt16", content, [](const QByteArray &c) { return sign(c, 16); }, false},
        SignatureCase{"Salt0", content, [](const QByteArray &c) { return sign(c, 0); }, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Records the order of a check task's signals.
// A signature file left in the session folder is read again by a later run: one far larger
// than a signature is refused before it is read, not held in memory.
TEST_F(CheckSigFuncTest, SignatureFileBeyondItsBoundIsNotRead)
{
    const QString path = scratch.write("product.ini", content);
    const QString signature = scratch.file("product.ini.sig");
    // Each case gives the size the signature file is grown to and the messages expected.
    const struct
    {
        const char *name;
        qint64 size;
        QStringList messages;
    } cases[] = {
        {"AtTheBound", maxSignatureFileSize, {}},
        {"OneByteBeyond",
         maxSignatureFileSize + 1,
         {"'" + signature + "' is larger than 65536 bytes; refused"}},
        {"TwoGigabytes",
         qint64(2) << 30,
         {"'" + signature + "' is larger than 65536 bytes; refused"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        messages.clear();
        // The file is removed and written again each round, so a larger size from an earlier round
        // does not carry over.
        QFile::remove(signature);
        scratch.write("product.ini.sig", sign(content));
        // The real signature stays at the front; at the bound the file is not refused, and the
        // check fails with no message.
        ASSERT_TRUE(QFile::resize(signature, c.size)); // sparse beyond the signature
        EXPECT_FALSE(check(path, QString()));
        EXPECT_EQ(messages, c.messages);
    }
}

struct TaskRecorder
{
    // Puts the four signals into one list in the order they arrive, so the test can check their
    // order.
    explicit TaskRecorder(CheckSignatureTaskSpecification *task)
    {
        QObject::connect(task, &CheckSignatureTaskSpecification::checkDone,
                         [this](bool pass, CheckSignatureTaskSpecification *) {
                             events << (pass ? "checkDone(true)" : "checkDone(false)");
                         });
        QObject::connect(task, &TaskSpecification::finished, [this] { events << "finished"; });
        QObject::connect(task, &TaskSpecification::canceled, [this] { events << "canceled"; });
        QObject::connect(task, &TaskSpecification::message,
                         [this](const QString &text) { events << text; });
    }
    QStringList events;
};

// matches picks the true or a wrong hash, failIsError is passed to the task, and state,
// failMessage and end are what must follow.
struct TaskCase
{
    const char *name;
    bool matches;
    bool failIsError;
    int state;
    bool failMessage;
    const char *end;
};

class CheckSignatureTaskTest : public CheckSigFuncTest,
                               public ::testing::WithParamInterface<TaskCase>
{
};

TEST_P(CheckSignatureTaskTest, CheckDoneComesBeforeTheEnd)
{
    const TaskCase &c = GetParam();
    const QString path = scratch.write("payload", content);
    // A non-empty hash is given, so the task checks the digest rather than a signature.
    CheckSignatureTaskSpecification task(path, c.matches ? sha512(content) : sha512("x"),
                                         c.failIsError, nullptr, 0.2);
    TaskRecorder recorder(&task);
    task.execute();
    // execute returns before the check ends, so the test waits for the result.
    EXPECT_EQ(task.state, TASK_RUNNING);
    ASSERT_TRUE(waitUntil([&] { return task.state != TASK_RUNNING; }));
    EXPECT_EQ(task.state, c.state);
    QStringList expected;
    if (c.failMessage)
        expected << "Signature check failed for " + path;
    // The order is kept: the failure message, then checkDone, then finished or canceled; a failure
    // that counts as an error ends in TASK_FAILED with canceled.
    expected << (c.matches ? "checkDone(true)" : "checkDone(false)") << c.end;
    EXPECT_EQ(recorder.events, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Results, CheckSignatureTaskTest,
    ::testing::Values(TaskCase{"Pass", true, true, TASK_FINISHED, false, "finished"},
                      TaskCase{"FailReported", false, false, TASK_FINISHED, true, "finished"},
                      TaskCase{"FailIsError", false, true, TASK_FAILED, true, "canceled"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CheckSigFuncTest, TaskRelaysWorkerMessages)
{
    const QString path = scratch.file("absent");
    // An absent file and no hash, with failures not counted as an error.
    CheckSignatureTaskSpecification task(path, QString(), false, nullptr, 1.0);
    TaskRecorder recorder(&task);
    task.execute();
    ASSERT_TRUE(waitUntil([&] { return task.state != TASK_RUNNING; }));
    // The worker's own message is relayed before the task's failure message, and the run still
    // ends with finished.
    EXPECT_EQ(recorder.events,
              QStringList({"Could not open file " + path + " for reading",
                           "Signature check failed for " + path, "checkDone(false)", "finished"}));
}

} // namespace
