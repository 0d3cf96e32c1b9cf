// Posting built-ins of macros over the core banking system's posting engine: post, reverse and
// post off balance a prepared record, find a posting, read a rate and convert an amount.
#include "kavrec.h"
#include "vclkav.h"

#include "core/core.h"
#include "ledgmorn_abi.h"

#include <cstring>

using namespace vclkav;

namespace {

// Gives macros six functions that read their arguments from the macro engine and call the posting
// engine through the function table of LedgmornObject. RunCarry and RunOBCarry share carry, which
// posts the record and logs the outcome, while RunBackout reverses it and logs the engine's own
// text. FindCarry, CurrRate and ConvSum return what the engine finds or computes and log nothing.
// Unusable arguments or an absent engine give a fixed result (1, -1 or zero) without a call.
// Engine texts land in one shared buffer, so each is converted before the next use overwrites it.
constexpr int MessageSize = 2048;
char Message[MessageSize];

// The record's bytes: a record-buffer value or a TKavRec object; null when unusable.
void *recordOf(int i) {
    KavValue *v = arg(i);
    if (!v)
        return nullptr;
    if (v->type == KAV_RECORD)
        return v->u.rec ? v->u.rec->data : nullptr;
    // Objects of another class give null here, because RecordOf compares the object's table before
    // it casts.
    if (TKavRec *rec = TExpKavRec::RecordOf(v))
        return rec->buffer();
    return nullptr;
}

// Null while there is no engine object, so the built-ins test it before a call; errorText relies
// on its caller having done so.
const ILedgmornOps *ops() {
    return LedgmornObject ? LedgmornObject->ops : nullptr;
}

// The buffer is zeroed first, so an engine without GetErrorText yields an empty text, and qstrnlen
// stops at the buffer's end if no terminator was written. The engine's bytes go from the OEM to
// the ANSI code page before they become text.
QString errorText(int code) {
    std::memset(Message, 0, sizeof Message);
    if (ops()->GetErrorText)
        ops()->GetErrorText(LedgmornObject, code, Message, MessageSize);
    return AnsiToText(OemToAnsi(QByteArray(Message, qstrnlen(Message, MessageSize))));
}

// The posting date of RunCarry and RunOBCarry: the bank day without argument 1, its value when it
// is a date, 0 for another kind.
quint32 carryDate() {
    KavValue *v = arg(1);
    if (!v)
        return BankDay;
    return v->type == KAV_DATE ? v->u.date : 0;
}

// Zero is tested first, since it would otherwise pass for a date before the bank day. With BankDay
// 100, date 0 is deferred, 99 archived, 101 planned and 100 current.
QString kindText(quint32 date) {
    if (date == 0)
        return QStringLiteral("отложенная");
    if (date < BankDay)
        return QStringLiteral("архивная");
    if (date > BankDay)
        return QStringLiteral("планируемая");
    return QStringLiteral("текущая");
}

// Returns the engine's code to the macro, where 0 means posted. A missing record or engine returns
// 1 and leaves no log line.
void carry(bool offBalance) {
    void *record = recordOf(0);
    if (!record || !ops()) {
        returnInt(1);
        return;
    }
    const quint32 date = carryDate();
    const int code = offBalance ? ops()->PostOffBalance(LedgmornObject, record, int32_t(date))
                                : ops()->Post(LedgmornObject, record, int32_t(date));
    const int kind = ops()->GetAppKind ? ops()->GetAppKind(LedgmornObject, record) : 0;
    const char *key = ops()->GetAppKey ? ops()->GetAppKey(LedgmornObject, record) : nullptr;
    const bool currency =
        ops()->IsCurrencyPosting && ops()->IsCurrencyPosting(LedgmornObject, record) != 0;
    // Arguments 2 and 3 affect the log text only and are not passed to the engine: 7 and 12 appear
    // as "7 / 12". RunOBCarry ignores them.
    const bool named = !offBalance && isInteger(2) && isInteger(3);
    const QString payment =
        named ? QStringLiteral("%1 / %2").arg(intOf(2)).arg(intOf(3)) : QString();
    if (code != 0) {
        if (offBalance) {
            LogMessage(QStringLiteral("Ошибка %1 '%2' внебалансовой проводки ")
                           .arg(code)
                           .arg(errorText(code)));
        } else {
            QString line = QStringLiteral("Ошибка проводки макроса ");
            if (named)
                line += QStringLiteral("с привязкой к платежу ") + payment + u' ';
            LogMessage(line + QStringLiteral("%1: %2").arg(code).arg(errorText(code)));
        }
    } else {
        QString line = QStringLiteral("Макросом сделана ") + kindText(date);
        if (currency)
            line += QStringLiteral(" валютная");
        line += offBalance ? QStringLiteral(" внебалансовая проводка <AppKind=")
                           : QStringLiteral(" проводка <AppKind=");
        line +=
            QStringLiteral("%1, AppKey=%2>").arg(kind).arg(AnsiToText(QByteArray(key ? key : "")));
        if (named)
            line += QStringLiteral(" с привязкой к платежу ") + payment;
        LogMessage(line);
    }
    returnInt(code);
}

void KavRunCarry() {
    carry(false);
}

void KavRunOBCarry() {
    carry(true);
}

void KavRunBackout() {
    void *record = recordOf(0);
    if (!record || !ops()) {
        returnInt(1);
        return;
    }
    // Without a date argument the engine gets 0 here, not the bank day that carryDate would
    // supply.
    const quint32 date = isType(1, KAV_DATE) ? arg(1)->u.date : 0;
    std::memset(Message, 0, sizeof Message);
    const int code = ops()->Reverse(LedgmornObject, record, int32_t(date), Message, MessageSize);
    LogMessage(AnsiToText(QByteArray(Message, qstrnlen(Message, MessageSize))));
    returnInt(code);
}

void KavFindCarry() {
    KavValue *v = arg(0);
    if (!v || (v->type != KAV_INTEGER && v->type != KAV_STRING) || !isInteger(1) || !isString(2) ||
        !ops()) {
        returnInt(-1);
        return;
    }
    int number = 0;
    if (v->type == KAV_INTEGER) {
        number = v->u.i;
    } else {
        // A string counts up to its first character that is not a digit, after an optional sign: "
        // 12a" gives 12, while "abc" or a number too large for an int gives 0.
        const QByteArray text = QByteArray(v->u.s ? v->u.s : "").trimmed();
        qsizetype end = 0;
        if (end < text.size() && (text[end] == '-' || text[end] == '+'))
            ++end;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        number = text.left(end).toInt();
    }
    returnInt(ops()->FindPosting(LedgmornObject, bytesOf(2).constData(), intOf(1), number));
}

quint32 rateDate(int i) {
    return isType(i, KAV_DATE) ? arg(i)->u.date : BankDay;
}

void KavCurrRate() {
    // Stays zero when the call is not made, so the macro still receives a rate value.
    LedgmornExtended result{};
    if (isInteger(0) && ops())
        ops()->Rate(LedgmornObject, intOf(0), int32_t(rateDate(1)), &result);
    kav().ReturnVal(KAV_RATE, result.bytes);
}

void KavConvSum() {
    LedgmornExtended amount{}, result{};
    bool nonZero = false;
    KavValue *v = arg(0);
    if (v && (v->type == KAV_MONEY || v->type == KAV_EXTENDED)) {
        KavValue copy;
        // The conversion to extended works on a copy, which leaves the macro's own argument as
        // money. The copy is cleared once its ten bytes are taken.
        kav().ValueMake(&copy);
        kav().ValueCopy(v, &copy);
        if (copy.type == KAV_MONEY)
            kav().CnvType(&copy, KAV_EXTENDED);
        if (copy.type == KAV_EXTENDED) {
            std::memcpy(amount.bytes, copy.u.ext, 10);
            for (int i = 0; i < 8; ++i) // the mantissa; zero means a zero amount
                nonZero = nonZero || amount.bytes[i] != 0;
        }
        kav().ValueClear(&copy);
    }
    // A zero amount skips the engine and returns the zeroed result. The sign lies outside the
    // eight bytes tested, so a negative zero counts as zero too.
    if (nonZero && isInteger(1) && ops())
        ops()->Convert(LedgmornObject, &amount, intOf(1), int32_t(rateDate(2)), &result);
    kav().ReturnVal(KAV_EXTENDED, result.bytes);
}

} // namespace

void RegisterPostingBuiltins() {
    // With either flag set, none of the six names is registered.
    if (NOFERROWIN || FRNABS)
        return;
    addProc(KAV_INTEGER, "RunCarry", KavRunCarry);
    addProc(KAV_INTEGER, "RunBackout", KavRunBackout);
    addProc(KAV_INTEGER, "RunOBCarry", KavRunOBCarry);
    addProc(KAV_INTEGER, "FindCarry", KavFindCarry);
    addProc(KAV_UNDEFINED, "CurrRate", KavCurrRate);
    addProc(KAV_UNDEFINED, "ConvSum", KavConvSum);
}
