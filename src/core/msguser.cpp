// The MD5 digest as hexadecimal text.
#include "msguser.h"

#include "apperror.h"

#include <openssl/evp.h>

// Every call has its own digest context, so callers on several threads never share state.
QString Md5Hex(const QByteArray &text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.constData(), size_t(text.size()), digest, &length, EVP_md5(), nullptr) != 1)
        throw AppError(QStringLiteral("Ошибка вычисления MD5"));
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex());
}
