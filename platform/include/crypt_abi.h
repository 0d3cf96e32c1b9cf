/* Binary interface of the crypto plug-in libraries: entry-point names, their types and the
   sizes of the text buffers both sides agree on. */
#ifndef TARV_CRYPT_ABI_H
#define TARV_CRYPT_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every entry point answers 0 for success; any other value is an error handle whose text
   _CryptError gives. Texts are zero-terminated 8-bit strings in code page 1251, except the
   recipient key identifier of _CryptCrypt, which the exchange hands over in code page 866.

   The interface passes no sizes for texts. Both sides therefore keep to the sizes below:
   the program's buffers are at least this large and a plug-in writes no more than this,
   terminator included, cutting a longer text. The signature and key-id buffers are sized by
   _CryptInfo (CRYPT_DEFAULT_SIGNATURE_SIZE and CRYPT_DEFAULT_KEYID_SIZE when a plug-in does
   not export it); a plug-in never writes more than the sizes it announces. */
#define CRYPT_INFO_TEXT_SIZE 256   /* description buffer of _CryptInit */
#define CRYPT_ERROR_TEXT_SIZE 256  /* message buffer of _CryptError */
#define CRYPT_MACRO_MODULE_SIZE 32 /* module buffer of _CryptMacroNames */
#define CRYPT_MACRO_PROC_SIZE 64   /* procedure buffer of _CryptMacroNames */
#define CRYPT_DEFAULT_SIGNATURE_SIZE 2048
#define CRYPT_DEFAULT_KEYID_SIZE 64

/* Login kinds written by _CryptInit: which of user and password the sign-in asks for. */
#define CRYPT_LOGIN_NONE 0
#define CRYPT_LOGIN_USER 1
#define CRYPT_LOGIN_PASSWORD 2
#define CRYPT_LOGIN_BOTH 3

/* Sizes as _CryptInfo reads and may change them. */
typedef struct CryptSizes {
    int32_t signatureSize;
    int32_t keyIdSize;
} CryptSizes;

/* "_CryptInit": writes the description and the login kind; called once after loading. */
typedef int32_t (*CryptInitFn)(char *info, int32_t *loginKind);
/* "_CryptMacroNames" (optional): non-zero when it filled the module and procedure of the
   plug-in's text-preparation macro. */
typedef uint8_t (*CryptMacroNamesFn)(char *module, char *proc);
/* "_CryptInfo" (optional): may change the two buffer sizes. */
typedef int32_t (*CryptInfoFn)(CryptSizes *sizes);
/* "_CryptUp": signs in with the user (key identifier) and password. */
typedef int32_t (*CryptUpFn)(const char *user, const char *password);
/* "_CryptDown": signs out. */
typedef int32_t (*CryptDownFn)(void);
/* "_CryptSign": signature into the buffer, its length into *signatureLength, the signing
   key's identifier into keyId. */
typedef int32_t (*CryptSignFn)(const void *data, int32_t length, void *signature,
                               int32_t *signatureLength, char *keyId);
/* "_CryptCheck": 0 when the signature matches the data and the key identifier. */
typedef int32_t (*CryptCheckFn)(const void *data, int32_t length, const void *signature,
                                const int32_t *signatureLength, const char *keyId);
/* "_CryptCrypt": enciphers the data in place for the recipient key; the exchange relies on
 *resultLength equal to length. */
typedef int32_t (*CryptCryptFn)(void *data, int32_t length, int32_t *resultLength,
                                const char *recipientKeyId);
/* "_CryptUnCrypt": deciphers the data in place with the signed-in user's key. */
typedef int32_t (*CryptUnCryptFn)(void *data, int32_t length, int32_t *resultLength);
/* "_CryptError": the message of an error handle. */
typedef int32_t (*CryptErrorFn)(int32_t handle, char *message);
/* "_CryptNodeKeep" (optional, with the three below): the key signed in now becomes the
   installation's key in the exchange, in place of one kept before. It stays open after _CryptDown
   and after a sign-in with another key, and only the three calls below use it: another user
   signed in later signs with his own key, while the sessions of the installation are still signed
   and deciphered with the key its peers know. */
typedef int32_t (*CryptNodeKeepFn)(void);

#define CRYPT_INIT_NAME "_CryptInit"
#define CRYPT_MACRONAMES_NAME "_CryptMacroNames"
#define CRYPT_INFO_NAME "_CryptInfo"
#define CRYPT_UP_NAME "_CryptUp"
#define CRYPT_DOWN_NAME "_CryptDown"
#define CRYPT_SIGN_NAME "_CryptSign"
#define CRYPT_CHECK_NAME "_CryptCheck"
#define CRYPT_CRYPT_NAME "_CryptCrypt"
#define CRYPT_UNCRYPT_NAME "_CryptUnCrypt"
#define CRYPT_ERROR_NAME "_CryptError"
/* As _CryptSign, _CryptCrypt and _CryptUnCrypt, with the key _CryptNodeKeep kept (the signed-in
   one while none is kept); their types are those of the three. */
#define CRYPT_NODEKEEP_NAME "_CryptNodeKeep"
#define CRYPT_NODESIGN_NAME "_CryptNodeSign"
#define CRYPT_NODECRYPT_NAME "_CryptNodeCrypt"
#define CRYPT_NODEUNCRYPT_NAME "_CryptNodeUnCrypt"

/* Exported under these names by a plug-in library. */
int32_t _CryptInit(char *info, int32_t *loginKind);
uint8_t _CryptMacroNames(char *module, char *proc);
int32_t _CryptInfo(CryptSizes *sizes);
int32_t _CryptUp(const char *user, const char *password);
int32_t _CryptDown(void);
int32_t _CryptSign(const void *data, int32_t length, void *signature, int32_t *signatureLength,
                   char *keyId);
int32_t _CryptCheck(const void *data, int32_t length, const void *signature,
                    const int32_t *signatureLength, const char *keyId);
int32_t _CryptCrypt(void *data, int32_t length, int32_t *resultLength, const char *recipientKeyId);
int32_t _CryptUnCrypt(void *data, int32_t length, int32_t *resultLength);
int32_t _CryptError(int32_t handle, char *message);
int32_t _CryptNodeKeep(void);
int32_t _CryptNodeSign(const void *data, int32_t length, void *signature, int32_t *signatureLength,
                       char *keyId);
int32_t _CryptNodeCrypt(void *data, int32_t length, int32_t *resultLength,
                        const char *recipientKeyId);
int32_t _CryptNodeUnCrypt(void *data, int32_t length, int32_t *resultLength);

#ifdef __cplusplus
}
#endif

#endif
