/*
 * Seals and opens one secret held in memory, touching no file. Both directions build the same
 * header and prepare a GCM context in the same order: cipher, nonce length, key with nonce,
 * associated data, and only then the secret's bytes. Each builds its result in a local string and
 * swaps it into the caller's once the last step has succeeded, so a failed call leaves the output
 * as it was. Each call has its own context, so calls share no changing state.
 */
#include "platform/secrets/secret_cipher.h"

#include "platform/core/kernel_random.h"
#include "platform/core/secure_wipe.h"

#include <cstring>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace platform::secrets {

namespace {

constexpr char kMagic[4] = {'T', 'S', 'E', 'C'};
constexpr unsigned char kVersion = 1;
constexpr size_t kHeaderBytes = sizeof kMagic + 1;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The length is passed explicitly because kMagic has no terminating NUL.
std::string Header() {
    std::string h(kMagic, sizeof kMagic);
    h.push_back(static_cast<char>(kVersion));
    return h;
}

// The header and the name go in as associated data, each in full.
bool AddAssociatedData(EVP_CIPHER_CTX* ctx, int (*update)(EVP_CIPHER_CTX*, unsigned char*, int*,
                                                          const unsigned char*, int),
                       std::string_view header, std::string_view name) {
    // A null output buffer is how the EVP update call is told that the input is associated data.
    // The header is always 5 bytes, so header and name cannot run together ambiguously.
    int len = 0;
    return update(ctx, nullptr, &len, Bytes(header), static_cast<int>(header.size())) == 1 &&
           update(ctx, nullptr, &len, Bytes(name), static_cast<int>(name.size())) == 1;
}

}  // namespace

// GCM ciphertext is as long as its plaintext, so the overhead is fixed: 5 + 12 + 16 = 33 bytes. A
// 10-byte secret seals to 43, and SealedSize(0) is the smallest length Unseal accepts.
size_t SealedSize(size_t plainBytes) { return kHeaderBytes + kNonceBytes + plainBytes + kTagBytes; }

bool Seal(const Key& key, std::string_view name, std::string_view plain, std::string* sealed) {
    // EVP lengths are ints; this keeps the whole sealed form within INT32_MAX.
    if (plain.size() > static_cast<size_t>(INT32_MAX) - SealedSize(0)) return false;
    const std::string header = Header();
    unsigned char nonce[kNonceBytes];
    // Every seal needs a fresh nonce: GCM loses its protection when one repeats under the same
    // key.
    if (!platform::KernelRandom(nonce, sizeof nonce)) return false;

    Ctx ctx(EVP_CIPHER_CTX_new());
    // The first init only picks the cipher; the nonce length has to be set before the second init
    // reads the nonce.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
        !AddAssociatedData(ctx.get(), EVP_EncryptUpdate, header, name))
        return false;

    std::string out = header;
    out.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
    size_t cipherAt = out.size();
    out.resize(SealedSize(plain.size()));
    // Taken after the resize, which may move the buffer.
    auto* dst = reinterpret_cast<unsigned char*>(out.data()) + cipherAt;
    int len = 0, tail = 0;
    if (EVP_EncryptUpdate(ctx.get(), dst, &len, Bytes(plain), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), dst + len, &tail) != 1 ||
        static_cast<size_t>(len + tail) != plain.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, dst + plain.size()) != 1)
        return false;
    sealed->swap(out);
    return true;
}

bool Unseal(const Key& key, std::string_view name, std::string_view sealed, std::string* plain) {
    // The lower bound also keeps the subtraction for cipherBytes from wrapping; exactly 33 bytes
    // is a sealed empty secret.
    if (sealed.size() < SealedSize(0) || sealed.size() > static_cast<size_t>(INT32_MAX)) return false;
    const std::string header = Header();
    if (sealed.substr(0, kHeaderBytes) != header) return false;
    const unsigned char* nonce = Bytes(sealed) + kHeaderBytes;
    const unsigned char* cipher = nonce + kNonceBytes;
    size_t cipherBytes = sealed.size() - SealedSize(0);
    unsigned char tag[kTagBytes];
    std::memcpy(tag, cipher + cipherBytes, kTagBytes);

    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
        !AddAssociatedData(ctx.get(), EVP_DecryptUpdate, header, name))
        return false;

    std::string out(cipherBytes, '\0');
    int len = 0, tail = 0;
    // The tag must be set before the final call, which does the comparison. Until that succeeds,
    // the bytes in out are unauthenticated.
    bool ok = EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, cipher,
                                static_cast<int>(cipherBytes)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail) == 1 &&
              static_cast<size_t>(len + tail) == cipherBytes;
    if (!ok) {
        // The tag did not match: what was decrypted is not the secret and must not linger.
        Wipe(out);
        return false;
    }
    plain->swap(out);
    // After the swap this holds whatever the caller's string contained before.
    Wipe(out);
    return true;
}

void Wipe(std::string& s) { platform::SecureWipe(s); }

void Wipe(Key& key) { OPENSSL_cleanse(key.data(), key.size()); }

void Wipe(void* bytes, size_t size) { platform::SecureWipe(bytes, size); }

}  // namespace platform::secrets
