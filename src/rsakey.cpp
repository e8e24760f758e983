/*
 * Uses libtomcrypt to sign and verify messages with RSA-PSS over a SHA-1 digest. initCrypto must
 * run first: it registers the hash and the random source, stores their indexes in hashIndex and
 * prngIndex, and installs the math provider that importKey checks for. Every libtomcrypt status
 * passes through checkCryptResult, which turns any status other than CRYPT_OK into a
 * crypt_exception naming the operation. Key export and import go through fixed 2048-byte buffers,
 * while readKeyFile grows a heap buffer in steps of that size.
 */
#include "rsakey.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

int hashIndex = -1;
int prngIndex = -1;

namespace {

// This is the size of the export and import buffers and the growth step of readKeyFile.
// importKeyFile reads at most this many bytes of a file.
const int keyBufferSize = 2048;

// libtomcrypt aborts the process on a null pointer, even for an empty message.
const unsigned char *nonNull(const unsigned char *data)
{
    // The byte is static, so the returned pointer stays valid after the call returns.
    static const unsigned char empty = 0;
    return data ? data : &empty;
}

void checkLength(int length, const char *operation)
{
    // A negative length is refused here before it is cast to unsigned long, where -1 would turn
    // into a huge length.
    if (length < 0)
        checkCryptResult(CRYPT_INVALID_ARG, operation);
}

// SHA-1 of the message: the digest that is signed and verified.
void sha1Digest(const unsigned char *data, int dataLength, unsigned char *digest,
                unsigned long *digestLength, const char *operation)
{
    checkLength(dataLength, operation);
    *digestLength = 20;
    // On input, digestLength is the capacity of the 20-byte SHA-1 buffer. hash_memory writes the
    // actual digest length back into it.
    checkCryptResult(hash_memory(hashIndex, nonNull(data), static_cast<unsigned long>(dataLength),
                                 digest, digestLength),
                     operation);
}

FILE *openOrThrow(const char *path, const char *mode, const char *failure)
{
    FILE *file = std::fopen(path, mode);
    // The message is the failure prefix followed by the path.
    if (!file)
        throw crypt_exception(std::string(failure) + path);
    return file;
}

} // namespace

crypt_exception::crypt_exception(std::string message) : m_Message(std::move(message)) {}

const char *crypt_exception::what() const noexcept
{
    return m_Message.c_str();
}

void initCrypto()
{
    if (register_prng(&sprng_desc) == -1)
        throw crypt_exception("Error registering sha1");
    // Checks may already be running on pool threads when set-up is repeated.
    if (ltc_mp.name != ltm_desc.name)
        ltc_mp = ltm_desc;
    if (register_hash(&sha1_desc) == -1)
        throw crypt_exception("Error registering sha1");
    // The indexes are looked up after registration. Hashing, verifying, signing and key making all
    // pass them to the library.
    hashIndex = find_hash("sha1");
    prngIndex = find_prng("sprng");
}

int checkCryptResult(int status, const char *operation)
{
    // For example, a status of CRYPT_INVALID_ARG with the operation "rsa_import" throws
    // "rsa_import: " followed by the library's text for that error.
    if (status != CRYPT_OK)
        throw crypt_exception(std::string(operation) + ": " + error_to_string(status));
    return status;
}

void importKey(rsa_key *key, const unsigned char *in, int length)
{
    // libtomcrypt aborts, instead of returning an error, on an empty input and
    // when no math provider is installed.
    if (length <= 0)
        checkCryptResult(CRYPT_INVALID_ARG, "rsa_import");
    // ltc_mp.name stays null until initCrypto has copied ltm_desc into ltc_mp.
    if (!ltc_mp.name)
        throw crypt_exception("rsa_import: initCrypto has not run");
    // Once this succeeds the key holds library memory. ScopedRsaKey with loaded set frees it.
    checkCryptResult(rsa_import(nonNull(in), static_cast<unsigned long>(length), key),
                     "rsa_import");
}

bool verifyHash(rsa_key *key, const unsigned char *data, int dataLength,
                const unsigned char *signature, int signatureLength)
{
    unsigned char digest[20];
    unsigned long digestLength = 0;
    sha1Digest(data, dataLength, digest, &digestLength, "rsa_verify_hash");
    checkLength(signatureLength, "rsa_verify_hash");
    int valid = 0;
    // This uses the same PSS padding, SHA-1 index and salt length of 8 as signHash. valid becomes
    // 1 only for a matching signature, so a zero gives false, while any status other than CRYPT_OK
    // throws.
    checkCryptResult(rsa_verify_hash_ex(nonNull(signature),
                                        static_cast<unsigned long>(signatureLength), digest,
                                        digestLength, LTC_PKCS_1_PSS, hashIndex, 8, &valid, key),
                     "rsa_verify_hash");
    return valid == 1;
}

void makeKey(rsa_key *key)
{
    // libtomcrypt takes the size in bytes, so 128 gives a 1024-bit modulus, with public exponent
    // 65537 and randomness from the registered system source.
    checkCryptResult(rsa_make_key(nullptr, prngIndex, 128, 65537, key), "rsa_make_key");
}

void signHash(rsa_key *key, const unsigned char *data, int dataLength, unsigned char *out,
              unsigned long *outLength)
{
    unsigned char digest[20];
    unsigned long digestLength = 0;
    sha1Digest(data, dataLength, digest, &digestLength, "rsa_sign_hash");
    // On entry, outLength is the capacity of out; on return it is the signature length.
    checkCryptResult(rsa_sign_hash_ex(digest, digestLength, out, outLength, LTC_PKCS_1_PSS, nullptr,
                                      prngIndex, hashIndex, 8, key),
                     "rsa_sign_hash");
}

void exportKey(rsa_key *key, int type, const char *path)
{
    unsigned char buffer[keyBufferSize];
    // length starts as the buffer capacity and rsa_export replaces it with the encoded size. A key
    // too large for 2048 bytes fails and throws.
    unsigned long length = sizeof buffer;
    checkCryptResult(rsa_export(buffer, &length, type, key), "rsa_export");
    writeKeyFile(path, reinterpret_cast<const char *>(buffer), static_cast<int>(length));
}

void importKeyFile(rsa_key *key, const char *path)
{
    unsigned char buffer[keyBufferSize];
    size_t length = 0;
    // A file that cannot be opened leaves length at 0, so importKey throws an invalid-argument
    // error instead of reading the uninitialised buffer.
    if (FILE *file = std::fopen(path, "rb")) {
        length = std::fread(buffer, 1, sizeof buffer, file);
        std::fclose(file);
    }
    importKey(key, buffer, static_cast<int>(length));
}

void readKeyFile(const char *path, char **buffer, int *length)
{
    *length = 0;
    FILE *file = openOrThrow(path, "rb", "Cannot open file for reading: ");
    // Each pass grows the buffer by 2048 bytes and reads up to that many. For a 3000-byte file,
    // the first pass reads 2048 bytes, the second grows the buffer to 4096 and reads 952, and the
    // loop ends with a length of 3000. Because realloc is used, *buffer must be null or heap
    // memory on entry, and it stays the caller's on a throw.
    while (!std::feof(file) && !std::ferror(file)) {
        // The length is an int: a file that would overflow it is refused, not wrapped.
        if (*length > INT_MAX - keyBufferSize) {
            std::fclose(file);
            throw crypt_exception(std::string("File too large: ") + path);
        }
        char *grown = static_cast<char *>(std::realloc(*buffer, *length + keyBufferSize));
        // When realloc fails, the earlier block in *buffer is still valid and is left for the
        // caller to free.
        if (!grown) {
            std::fclose(file);
            throw crypt_exception(std::string("Out of memory reading: ") + path);
        }
        *buffer = grown;
        *length += static_cast<int>(std::fread(*buffer + *length, 1, keyBufferSize, file));
    }
    // A failed read would otherwise pass for the end of a shorter file.
    const bool failed = std::ferror(file);
    std::fclose(file);
    if (failed)
        throw crypt_exception(std::string("Cannot read file: ") + path);
}

void writeKeyFile(const char *path, const char *data, int length)
{
    FILE *file = openOrThrow(path, "wb", "Cannot open file for writing: ");
    // A length of zero or less writes nothing and leaves an empty file.
    const size_t toWrite = length > 0 ? static_cast<size_t>(length) : 0;
    const size_t written = std::fwrite(data, 1, toWrite, file);
    // fclose flushes the buffered data, so a write error may only show up here, which is why its
    // result is checked.
    const bool closed = std::fclose(file) == 0;
    if (written != toWrite || !closed)
        throw crypt_exception(std::string("Cannot write file: ") + path);
}
