// hvsign: makes the RSA key pair, signs files and checks signatures the way the
// updater does (RSASSA-PSS, SHA-1, salt 8; FILE.sig holds the raw signature).
#include "rsakey.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Owns a heap block and its byte count as filled by readKeyFile; the destructor releases it with
// std::free, so the block must come from the malloc family.
struct Buffer
{
    char *data = nullptr;
    int length = 0;
    ~Buffer() { std::free(data); }
    const unsigned char *bytes() const { return reinterpret_cast<const unsigned char *>(data); }
};

// Exit status 2 marks a bad command line, apart from the 0 and 1 that verify returns.
int usage()
{
    std::fprintf(stderr, "usage: hvsign keygen PRIVATE.der PUBLIC.der\n"
                         "       hvsign sign PRIVATE.der FILE   (writes FILE.sig)\n"
                         "       hvsign verify FILE             (checks FILE.sig against the "
                         "built-in key; exit 0 valid, 1 invalid)\n");
    return 2;
}

int keygen(const char *privatePath, const char *publicPath)
{
    ScopedRsaKey key;
    makeKey(&key.key);
    // The flag is set only once makeKey has returned, so a key that threw while being made is
    // never marked loaded.
    key.loaded = true;
    exportKey(&key.key, PK_PRIVATE, privatePath);
    exportKey(&key.key, PK_PUBLIC, publicPath);
    return 0;
}

int sign(const char *privatePath, const char *path)
{
    ScopedRsaKey key;
    importKeyFile(&key.key, privatePath);
    key.loaded = true;
    Buffer data;
    readKeyFile(path, &data.data, &data.length);
    // signatureLength starts as the buffer's capacity, and its value after signHash is the count
    // of bytes written to FILE.sig.
    unsigned char signature[1024];
    unsigned long signatureLength = sizeof signature;
    signHash(&key.key, data.bytes(), data.length, signature, &signatureLength);
    writeKeyFile((std::string(path) + ".sig").c_str(), reinterpret_cast<const char *>(signature),
                 static_cast<int>(signatureLength));
    return 0;
}

int verify(const char *path)
{
    Buffer data;
    Buffer signature;
    readKeyFile(path, &data.data, &data.length);
    // The signature is read from the data path plus ".sig", the same name sign writes.
    readKeyFile((std::string(path) + ".sig").c_str(), &signature.data, &signature.length);
    ScopedRsaKey key;
    // The key is compiled into the tool rather than read from a file, so verify takes no key path.
    importKey(&key.key, embeddedPublicKey, sizeof embeddedPublicKey);
    key.loaded = true;
    const bool valid =
        verifyHash(&key.key, data.bytes(), data.length, signature.bytes(), signature.length);
    std::printf("%s: %s\n", path, valid ? "valid" : "INVALID");
    return valid ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    const char *command = argv[1];
    // Computed before the try block so the catch handler can choose the exit status.
    const bool isVerify = std::strcmp(command, "verify") == 0;
    try {
        // Runs before the argument counts are checked, so it runs even for a command line that
        // ends in usage.
        initCrypto();
        if (std::strcmp(command, "keygen") == 0 && argc == 4)
            return keygen(argv[2], argv[3]);
        if (std::strcmp(command, "sign") == 0 && argc == 4)
            return sign(argv[2], argv[3]);
        if (isVerify && argc == 3)
            return verify(argv[2]);
    } catch (const crypt_exception &e) {
        std::fprintf(stderr, "hvsign: %s\n", e.what());
        // During verify a crypto failure exits 1, like an invalid signature; for the other
        // commands it exits 2, like a usage error.
        return isVerify ? 1 : 2;
    }
    // Reached for an unknown command or a wrong argument count.
    return usage();
}
