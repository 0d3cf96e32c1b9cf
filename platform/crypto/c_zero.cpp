// The crypto plug-in without protection: no sign-in, empty signatures under the key id "null"
// that every check accepts, and a cipher that leaves the data as they are.
#include "crypt_abi.h"
#include "standin.h"

#define CRYPT_EXPORT extern "C" __attribute__((visibility("default")))

CRYPT_EXPORT int32_t _CryptInit(char *info, int32_t *loginKind) {
    standin::copyText(info, CRYPT_INFO_TEXT_SIZE, standin::toCp1251("Пустой плагин криптозащиты"));
    if (loginKind)
        *loginKind = CRYPT_LOGIN_NONE;
    return 0;
}

CRYPT_EXPORT int32_t _CryptUp(const char *, const char *) {
    return 0;
}

CRYPT_EXPORT int32_t _CryptDown(void) {
    return 0;
}

CRYPT_EXPORT int32_t _CryptSign(const void *, int32_t, void *, int32_t *signatureLength,
                                char *keyId) {
    if (signatureLength)
        *signatureLength = 0;
    standin::copyText(keyId, CRYPT_DEFAULT_KEYID_SIZE, "null");
    return 0;
}

CRYPT_EXPORT int32_t _CryptCheck(const void *, int32_t, const void *, const int32_t *,
                                 const char *) {
    return 0;
}

CRYPT_EXPORT int32_t _CryptCrypt(void *, int32_t length, int32_t *resultLength, const char *) {
    if (resultLength)
        *resultLength = length;
    return 0;
}

CRYPT_EXPORT int32_t _CryptUnCrypt(void *, int32_t length, int32_t *resultLength) {
    if (resultLength)
        *resultLength = length;
    return 0;
}

CRYPT_EXPORT int32_t _CryptError(int32_t, char *message) {
    standin::copyText(message, CRYPT_ERROR_TEXT_SIZE, standin::toCp1251("Ошибок нет"));
    return 0;
}
