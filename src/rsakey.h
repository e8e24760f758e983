#ifndef RSAKEY_H
#define RSAKEY_H

#include <exception>
#include <string>

#include <tomcrypt.h>

// The one exception of the updater: every libtomcrypt error and every key-file
// failure of this module. Callers catch it; nothing else throws.
class crypt_exception : public std::exception
{
public:
    explicit crypt_exception(std::string message);
    const char *what() const noexcept override;

private:
    std::string m_Message;
};

// Frees a key once importKey or makeKey has filled it.
struct ScopedRsaKey
{
    rsa_key key{};
    bool loaded = false;
    ~ScopedRsaKey()
    {
        if (loaded)
            rsa_free(&key);
    }
};

// The verification key: a DER PKCS#1 RSAPublicKey at the start, zeros after it.
// Filled at build time from the HV3_PUBLIC_KEY setting.
extern const unsigned char embeddedPublicKey[2048];

// Indexes of SHA-1 and the system random source; -1 until initCrypto has run.
extern int hashIndex;
extern int prngIndex;

// Registers the random source and SHA-1 and installs the math provider. Must run
// once before any other operation below; repeated calls change nothing.
void initCrypto();
int checkCryptResult(int status, const char *operation);
void importKey(rsa_key *key, const unsigned char *in, int length);
bool verifyHash(rsa_key *key, const unsigned char *data, int dataLength,
                const unsigned char *signature, int signatureLength);

// Key making, signing and key files: used by the signing tool and the tests only.
void makeKey(rsa_key *key);
void signHash(rsa_key *key, const unsigned char *data, int dataLength, unsigned char *out,
              unsigned long *outLength);
void exportKey(rsa_key *key, int type, const char *path);
void importKeyFile(rsa_key *key, const char *path);
// *buffer is grown with realloc; the caller releases it with free().
void readKeyFile(const char *path, char **buffer, int *length);
void writeKeyFile(const char *path, const char *data, int length);

#endif
