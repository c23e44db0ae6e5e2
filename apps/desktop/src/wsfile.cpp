/*
 * Seals a document with AES-256-GCM and opens it again. A sealed file is the signature, a random
 * nonce, the ciphertext and a tag, OVERHEAD bytes longer than the text. open returns data that
 * does not start with the signature unchanged. The key comes from a setting of 64 hex digits, or
 * from the built-in pieces when the setting is absent or null. set_up builds a cipher context from
 * it, and the key bytes are wiped when set_up returns.
 */
#include "corvane_desktop/wsfile.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "quarn_core/marks_texts.hpp"

namespace corvane_desktop::wsfile {

namespace {

namespace texts = quarn_core::marks;

// AES-256 key length in bytes, written in a setting as 64 hex digits.
constexpr std::size_t KEY_SIZE = 32;
// GCM takes at most 2^36 - 32 bytes of text under one nonce.
constexpr std::uint64_t MAX_TEXT = (std::uint64_t{1} << 36) - 32;
// The EVP calls take int lengths.
constexpr std::size_t CHUNK = std::size_t{1} << 30;

// The built-in key, kept in four pieces that only meet on the stack of the caller.
constexpr unsigned char PIECE_A[8] = {0x12, 0x8E, 0x8B, 0x0D, 0x6A, 0x33, 0xAF, 0x8C};
constexpr unsigned char PIECE_B[8] = {0x35, 0x33, 0xCF, 0x93, 0xC1, 0xCA, 0x04, 0xB3};
constexpr unsigned char PIECE_C[8] = {0x69, 0x4E, 0x2E, 0xD7, 0xD8, 0x73, 0x4D, 0xE8};
constexpr unsigned char PIECE_D[8] = {0xE3, 0x23, 0xB3, 0x2E, 0x08, 0xF4, 0xFF, 0x53};

// Key bytes that are wiped when they go out of scope.
struct KeyBytes {
    std::array<unsigned char, KEY_SIZE> bytes{};
    KeyBytes() = default;
    // Copying is deleted so the key lives in one buffer and is wiped exactly once.
    KeyBytes(const KeyBytes&) = delete;
    KeyBytes& operator=(const KeyBytes&) = delete;
    ~KeyBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Fills `key` from the setting; the fault names the setting, never its value.
std::optional<std::string> build_key(const KeySetting& setting, KeyBytes& key) {
    // An absent or null setting selects the built-in key. Any other value must be a string of
    // exactly 64 hex digits, upper or lower case.
    if (!setting || setting->is_null()) {
        std::size_t at = 0;
        for (const auto* piece : {PIECE_A, PIECE_B, PIECE_C, PIECE_D})
            for (std::size_t i = 0; i < 8; ++i) key.bytes[at++] = piece[i];
        return std::nullopt;
    }
    const std::string* hex = setting->is_string() ? setting->get_ptr<const std::string*>() : nullptr;
    if (!hex || hex->size() != 2 * KEY_SIZE) return std::string(texts::BAD_KEY_SETTING);
    for (std::size_t i = 0; i < KEY_SIZE; ++i) {
        const int hi = hex_digit((*hex)[2 * i]), lo = hex_digit((*hex)[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::string(texts::BAD_KEY_SETTING);
        // "a7" gives 10 * 16 + 7 = 167.
        key.bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return std::nullopt;
}

std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    // Only the first queued error is read; the rest of the queue is dropped so it cannot surface
    // in a later message.
    ERR_clear_error();
    if (code == 0) return "unknown cipher error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// A cipher context set up with the key (the nonce comes later); the fault is the set-up's text.
std::expected<Ctx, std::string> set_up(const KeySetting& setting, bool encrypt) {
    KeyBytes key;
    if (auto fault = build_key(setting, key)) return std::unexpected(*fault);
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::unexpected(openssl_error());
    // The nonce is left null here: its length is set next, and seal or open passes it in a later
    // Init call.
    const int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nullptr)
                           : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nullptr);
    if (ok != 1 || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) != 1)
        return std::unexpected(openssl_error());
    return ctx;
}

// Runs `in` through the cipher into `out` (same length) in pieces the EVP calls accept.
bool update(EVP_CIPHER_CTX* ctx, bool encrypt, const unsigned char* in, std::size_t size, unsigned char* out) {
    for (std::size_t done = 0; done < size;) {
        // CHUNK fits in an int, so the cast is exact.
        const int n = static_cast<int>(std::min(CHUNK, size - done));
        int written = 0;
        const int ok = encrypt ? EVP_EncryptUpdate(ctx, out + done, &written, in + done, n)
                               : EVP_DecryptUpdate(ctx, out + done, &written, in + done, n);
        // GCM writes exactly as many bytes as it reads, so any other count is treated as failure.
        if (ok != 1 || written != n) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

std::string format(std::string_view text, std::string_view cause) {
    return fmt::format(fmt::runtime(text), cause);
}

}  // namespace

std::expected<std::string, std::string> seal(std::string_view doc, const KeySetting& key) {
    auto ctx = set_up(key, /*encrypt=*/true);
    if (!ctx) return std::unexpected(format(texts::SEAL_INIT_FAILED, ctx.error()));

    // A fresh nonce for each seal; the loop retries on EINTR and keeps reading after short reads
    // until every byte is filled.
    std::array<unsigned char, NONCE_SIZE> nonce{};
    for (std::size_t got = 0; got < nonce.size();) {
        const ssize_t n = ::getrandom(nonce.data() + got, nonce.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(format(texts::SEAL_FAILED, std::system_category().message(errno)));
        got += static_cast<std::size_t>(n);
    }
    if (doc.size() > MAX_TEXT)
        return std::unexpected(format(texts::SEAL_FAILED, "document longer than AES-GCM allows"));

    // The text is written right after the nonce, and the TAG_SIZE bytes after it are left for the
    // tag.
    std::string out(OVERHEAD + doc.size(), '\0');
    out.replace(0, SIGNATURE.size(), SIGNATURE);
    std::copy(nonce.begin(), nonce.end(), out.begin() + SIGNATURE.size());
    unsigned char* text = bytes(out) + SIGNATURE.size() + NONCE_SIZE;
    int tail = 0;
    // GCM's final call adds no bytes, so its output spot at text + doc.size() then receives the
    // tag.
    if (EVP_EncryptInit_ex(ctx->get(), nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        !update(ctx->get(), true, bytes(doc), doc.size(), text) ||
        EVP_EncryptFinal_ex(ctx->get(), text + doc.size(), &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, text + doc.size()) != 1)
        return std::unexpected(format(texts::SEAL_FAILED, openssl_error()));
    return out;
}

std::expected<std::string, std::string> open(std::string_view data, const KeySetting& key) {
    // Data without the signature is taken as an unsealed document and returned as it is.
    if (data.size() < SIGNATURE.size() || data.substr(0, SIGNATURE.size()) != SIGNATURE) return std::string(data);
    // Signature present but too short to hold the nonce and the tag.
    if (data.size() < OVERHEAD) return std::unexpected(std::string(texts::OPEN_TRUNCATED));

    auto ctx = set_up(key, /*encrypt=*/false);
    if (!ctx) return std::unexpected(format(texts::OPEN_INIT_FAILED, ctx.error()));

    const auto nonce = data.substr(SIGNATURE.size(), NONCE_SIZE);
    // The ciphertext is everything between the nonce and the last TAG_SIZE bytes: data.size() -
    // OVERHEAD bytes.
    const auto cipher = data.substr(SIGNATURE.size() + NONCE_SIZE, data.size() - OVERHEAD);
    std::array<unsigned char, TAG_SIZE> tag{};
    std::copy(data.end() - TAG_SIZE, data.end(), tag.begin());

    // Every failure from here on gives the same text, without saying which step failed.
    const auto refused = [] { return std::unexpected(std::string(texts::OPEN_FAILED)); };
    if (cipher.size() > MAX_TEXT) return refused();
    std::string plain(cipher.size(), '\0');
    int tail = 0;
    // The final call compares the tags in constant time.
    if (EVP_DecryptInit_ex(ctx->get(), nullptr, nullptr, nullptr, bytes(nonce)) != 1 ||
        !update(ctx->get(), false, bytes(cipher), cipher.size(), bytes(plain)) ||
        EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx->get(), bytes(plain) + plain.size(), &tail) != 1) {
        // Any partly decrypted bytes are wiped, so text that failed the tag check is never
        // returned.
        ERR_clear_error();
        OPENSSL_cleanse(plain.data(), plain.size());
        return refused();
    }
    return plain;
}

}  // namespace corvane_desktop::wsfile
