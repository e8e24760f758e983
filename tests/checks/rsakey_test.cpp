/*
 * Exercises the RSA helpers and the hvsign tool. The fixture imports the development private key
 * from the test data folder and the embedded public key, then signs with the first and verifies
 * with the second. The tests cover the embedded key's layout and crypto initialisation. They check
 * that changed messages, changed signatures, another salt length and wrong signature lengths are
 * refused. They also cover key import and export, and the key file read and write helpers with
 * their exact error texts. Finally they run hvsign through the shell and check the exit codes of
 * its sign and verify commands.
 */
#include "rsakey.h"
#include "testhelpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Build-supplied folder holding dev_private_key.der and dev_public_key.der.
const std::string dataDir = HV3_TEST_DATA_DIR;

Bytes readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string &path, const Bytes &bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

class RsaKey : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // initCrypto sets hashIndex and prngIndex, which signing uses, so it must run before any
        // key is used.
        initCrypto();
        // A failed assertion ends SetUp, so the test body never runs without a scratch folder.
        ASSERT_TRUE(dir.isValid());
        scratch = dir.path().toStdString();
        // importKeyFile throws crypt_exception on a bad or missing file, which fails the test
        // before its body.
        importKeyFile(&privateKey, (dataDir + "/dev_private_key.der").c_str());
        // The whole embedded buffer is passed; its 140 key bytes are followed by zeros, as the
        // first test checks.
        importKey(&publicKey, embeddedPublicKey, sizeof embeddedPublicKey);
    }
    void TearDown() override
    {
        rsa_free(&privateKey);
        rsa_free(&publicKey);
    }

    Bytes sign(const Bytes &message)
    {
        // 1024 bytes is ample for a 128-byte signature. length goes in as the capacity and comes
        // back as the bytes written, which then trims the vector.
        Bytes signature(1024);
        unsigned long length = signature.size();
        signHash(&privateKey, message.data(), message.size(), signature.data(), &length);
        signature.resize(length);
        return signature;
    }
    // A bad signature is refused either way: invalid, or a library error.
    bool verify(const Bytes &message, const Bytes &signature)
    {
        try {
            return verifyHash(&publicKey, message.data(), message.size(), signature.data(),
                              signature.size());
        } catch (const crypt_exception &) {
            return false;
        }
    }

    // Created with the fixture, before SetUp checks and copies its path, and removed with the
    // fixture.
    ScratchDir dir{HV3_SCRATCH_DIR};
    std::string scratch;
    rsa_key privateKey{};
    rsa_key publicKey{};
};

TEST_F(RsaKey, EmbeddedKeyIsTheDevelopmentKeyPaddedWithZeros)
{
    const Bytes der = readFile(dataDir + "/dev_public_key.der");
    // 140 bytes is the DER size of the development public key; the embedded buffer holds it plus
    // 1908 zero bytes, 2048 in all.
    ASSERT_EQ(der.size(), 140u);
    EXPECT_EQ(Bytes(embeddedPublicKey, embeddedPublicKey + 140), der);
    EXPECT_EQ(Bytes(embeddedPublicKey + 140, embeddedPublicKey + 2048), Bytes(1908, 0));
}

TEST_F(RsaKey, RepeatedInitKeepsIndexes)
{
    // Both indexes were set by the initCrypto in SetUp, and a second call must leave them
    // unchanged.
    const int hash = hashIndex, prng = prngIndex;
    initCrypto();
    EXPECT_EQ(hashIndex, hash);
    EXPECT_EQ(prngIndex, prng);
    EXPECT_EQ(hashIndex, find_hash("sha1"));
    EXPECT_GE(prngIndex, 0);
}

TEST_F(RsaKey, SignatureOfMessageVerifiesAndOfOthersDoesNot)
{
    const Bytes message = {'p', 'r', 'o', 'd', 'u', 'c', 't'};
    const Bytes signature = sign(message);
    // A 128-byte signature means a 1024-bit modulus.
    ASSERT_EQ(signature.size(), 128u);
    EXPECT_TRUE(verify(message, signature));

    Bytes changed = message;
    // Flips the lowest bit of 'd', giving "proeuct".
    changed[3] ^= 1;
    EXPECT_FALSE(verify(changed, signature));
    Bytes tampered = signature;
    // Flips one bit inside the signature; verify must refuse it whether the library reports
    // invalid or throws.
    tampered[100] ^= 0x40;
    EXPECT_FALSE(verify(message, tampered));
}

TEST_F(RsaKey, EmptyMessageSigns)
{
    // An empty vector's data() may be null with size zero; signing and verifying must still
    // succeed.
    EXPECT_TRUE(verify(Bytes(), sign(Bytes())));
}

TEST_F(RsaKey, SignatureWithOtherSaltLengthFails)
{
    const Bytes message = {1, 2, 3};
    // 20 bytes holds a SHA-1 digest, the hash whose index the test above checks.
    unsigned char digest[20];
    unsigned long digestLength = sizeof digest;
    ASSERT_EQ(hash_memory(hashIndex, message.data(), message.size(), digest, &digestLength),
              CRYPT_OK);
    Bytes signature(128);
    unsigned long length = signature.size();
    // Signs the same digest as PSS with a 16-byte salt directly through libtomcrypt. verifyHash is
    // expected to reject this, so it does not accept that salt length.
    ASSERT_EQ(rsa_sign_hash_ex(digest, digestLength, signature.data(), &length, LTC_PKCS_1_PSS,
                               nullptr, prngIndex, hashIndex, 16, &privateKey),
              CRYPT_OK);
    EXPECT_FALSE(verify(message, signature));
}

TEST_F(RsaKey, SignatureOfWrongLengthThrowsWithOperationName)
{
    const Bytes message = {9};
    const Bytes good = sign(message);
    // Lengths around the 128 the key needs. 0 gives an empty signature, 127 drops the last good
    // byte, and 129 adds one zero byte.
    for (size_t size : {size_t(0), size_t(127), size_t(129)}) {
        Bytes signature(good.begin(), good.begin() + std::min(size, good.size()));
        signature.resize(size, 0);
        try {
            verifyHash(&publicKey, message.data(), message.size(), signature.data(),
                       signature.size());
            ADD_FAILURE() << size << " bytes accepted";
        } catch (const crypt_exception &e) {
            // rfind at position 0 matches only a prefix, so the message must start with the
            // failing call's name.
            EXPECT_EQ(std::string(e.what()).rfind("rsa_verify_hash: ", 0), 0u) << e.what();
        }
    }
}

TEST_F(RsaKey, MalformedKeyFilesThrow)
{
    const Bytes der = readFile(dataDir + "/dev_public_key.der");
    // An empty file, 64 repeated bytes, and the first 70 bytes of the valid 140-byte public key.
    const std::vector<Bytes> keys = {Bytes(), Bytes(64, 0x30),
                                     Bytes(der.begin(), der.begin() + 70)};
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::string path = scratch + "/key" + std::to_string(i);
        writeFile(path, keys[i]);
        rsa_key key{};
        EXPECT_THROW(importKeyFile(&key, path.c_str()), crypt_exception) << i;
    }
    rsa_key key{};
    try {
        // Unlike readKeyFile's open error tested below, importKeyFile reports a missing file with
        // the rsa_import prefix.
        importKeyFile(&key, (scratch + "/missing.der").c_str());
        ADD_FAILURE();
    } catch (const crypt_exception &e) {
        EXPECT_EQ(std::string(e.what()).rfind("rsa_import: ", 0), 0u) << e.what();
    }
}

TEST_F(RsaKey, ExportedKeysImportAgain)
{
    rsa_key key{};
    // A freshly generated key pair, freed once both halves are written to disk.
    makeKey(&key);
    const std::string privatePath = scratch + "/private.der", publicPath = scratch + "/public.der";
    exportKey(&key, PK_PRIVATE, privatePath.c_str());
    exportKey(&key, PK_PUBLIC, publicPath.c_str());
    rsa_free(&key);
    // The generated public key exports to the same 140-byte size as the development one.
    EXPECT_EQ(readFile(publicPath).size(), 140u);

    rsa_key fresh{}, verifier{};
    importKeyFile(&fresh, privatePath.c_str());
    importKeyFile(&verifier, publicPath.c_str());
    const Bytes message(300, 'x');
    Bytes signature(128);
    unsigned long length = signature.size();
    signHash(&fresh, message.data(), message.size(), signature.data(), &length);
    EXPECT_TRUE(verifyHash(&verifier, message.data(), message.size(), signature.data(), length));
    EXPECT_FALSE(verify(message, signature)); // another key pair than the embedded one
    rsa_free(&fresh);
    rsa_free(&verifier);
}

TEST_F(RsaKey, KeyFilesReadAndWriteWholeContent)
{
    Bytes content(5000);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<unsigned char>(i * 7);
    const std::string path = scratch + "/big.bin";
    writeKeyFile(path.c_str(), reinterpret_cast<const char *>(content.data()), content.size());
    char *buffer = nullptr;
    int length = -1;
    // readKeyFile allocates the buffer and sets length; the test releases it with std::free.
    readKeyFile(path.c_str(), &buffer, &length);
    EXPECT_EQ(Bytes(buffer, buffer + length), content);
    std::free(buffer);
}

TEST_F(RsaKey, KeyFileOpenFailuresNameThePath)
{
    // The missing subfolders make opening fail both for reading and for writing.
    const std::string path = scratch + "/no/such/file";
    char *buffer = nullptr;
    int length = 0;
    try {
        readKeyFile(path.c_str(), &buffer, &length);
        ADD_FAILURE();
    } catch (const crypt_exception &e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open file for reading: " + path);
    }
    try {
        writeKeyFile(path.c_str(), "x", 1);
        ADD_FAILURE();
    } catch (const crypt_exception &e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open file for writing: " + path);
    }
}

// Declared here so the next test can call it before its definition further down.
int runHvsignSign(const std::string &path);

// A read that fails part-way (here a folder) must not pass for a short file: hvsign would sign
// or verify bytes that are not the file's.
TEST_F(RsaKey, KeyFileReadFailureThrows)
{
    const std::string folder = scratch + "/folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    char *buffer = nullptr;
    int length = 0;
    try {
        readKeyFile(folder.c_str(), &buffer, &length);
        ADD_FAILURE() << length << " bytes read";
    } catch (const crypt_exception &e) {
        EXPECT_EQ(std::string(e.what()), "Cannot read file: " + folder);
    }
    std::free(buffer);
    // hvsign sign on a folder must fail and leave no .sig file beside it.
    EXPECT_NE(runHvsignSign(folder), 0);
    EXPECT_NE(access((folder + ".sig").c_str(), F_OK), 0);
}

int runHvsign(const std::string &arguments)
{
    // All output is discarded; only the exit status is used.
    const int status =
        std::system((std::string(HV3_HVSIGN) + " " + arguments + " >/dev/null 2>&1").c_str());
    // A child ended by a signal yields -1, so it never looks like success or like verify's failure
    // code 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int runHvsignSign(const std::string &path)
{
    return runHvsign("sign " + dataDir + "/dev_private_key.der " + path);
}

TEST_F(RsaKey, HvsignRoundTripRejectsOneChangedByte)
{
    const std::string file = scratch + "/release.ini";
    // content[5] is '='; replacing it below alters exactly one byte of the signed file.
    Bytes content = {'[', 'a', ']', '\n', 'k', '=', 'v', '\n'};
    writeFile(file, content);
    ASSERT_EQ(runHvsign("sign " + dataDir + "/dev_private_key.der " + file), 0);
    // The signature lands beside the file with a .sig suffix, as one 128-byte signature.
    EXPECT_EQ(readFile(file + ".sig").size(), 128u);
    EXPECT_EQ(runHvsign("verify " + file), 0);

    content[5] = '+';
    writeFile(file, content);
    // Exit code 1 is expected both for a changed file and, next, for a file that has no signature.
    EXPECT_EQ(runHvsign("verify " + file), 1);
    EXPECT_EQ(runHvsign("verify " + scratch + "/unsigned"), 1);
}

} // namespace
