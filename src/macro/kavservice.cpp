// Service built-ins of macros: the operation log, the shared session's transaction, running
// another macro, correspondent-network look-ups, journal events, crypto plug-in texts, and the
// attached-files, calendar and directory-group services.
#include "kavclasses.h"
#include "vclkav.h"

#include "admin/admin.h"
#include "core/core.h"
#include "db/query.h"
#include "db/unitrule.h"
#include "documents/documents.h"
#include "forms/forms.h"
#include "steps/steps.h"

#include <QRegularExpression>
#include <stdexcept>

using namespace vclkav;

namespace {

// Shows the first ten bytes of the value's payload as they lie in memory. For a string these are
// bytes of its pointer, not of its text; on a little-endian machine the integer 1 starts with "01
// 00 00 00".
QString payloadHex(const KavValue *v) {
    QString s;
    const auto *bytes = reinterpret_cast<const uint8_t *>(&v->u);
    for (int i = 0; i < 10; ++i)
        s += QString::asprintf("%02X ", bytes[i]);
    return s;
}

// Reads the same ten bytes as characters and stops at the first zero byte, so the integer 65 shows
// as "A" on a little-endian machine.
QString payloadChars(const KavValue *v) {
    const auto *bytes = reinterpret_cast<const char *>(&v->u);
    return AnsiToText(QByteArray(bytes, qstrnlen(bytes, 10)));
}

// Joins its arguments into one log message. An argument that cannot be converted to a string gets
// a log line of its own and is left out, while the others are still joined.
void KavAddPtk() {
    const int n = argCount();
    // Declared outside the try block so that the handler can name the argument being processed.
    int i = 0;
    try {
        QByteArray message;
        for (i = 0; i < n; ++i) {
            KavValue *v = arg(i);
            if (!v)
                continue;
            const int type = v->type;
            // The conversion works on the argument itself, so its text is read from the same value
            // afterwards.
            if (type == KAV_STRING || kav().CnvType(v, KAV_STRING)) {
                message += ScriptToAnsi(QByteArray(v->u.s ? v->u.s : ""));
            } else {
                LogMessage(QStringLiteral("Запись в протокол: ошибка при конвертации параметра %1, "
                                          "тип параметра %2, значение %3, количество параметров %4")
                               .arg(i)
                               .arg(type)
                               .arg(payloadHex(v))
                               .arg(n));
            }
        }
        if (!message.isEmpty())
            LogMessage(QStringLiteral("Сообщение макроса: ") + AnsiToText(message));
    } catch (const std::exception &e) {
        // The text joined so far is not logged after an exception; the handler writes the failing
        // argument and then the list of them all. Arguments may be null here, hence the tests.
        KavValue *v = arg(i);
        LogMessage(QStringLiteral("Запись в протокол: ошибка ") + QString::fromUtf8(e.what()));
        LogMessage(QStringLiteral("Запись в протокол: номер параметра %1, тип параметра %2, "
                                  "значение %3, количество параметров %4")
                       .arg(i)
                       .arg(v ? v->type : 0)
                       .arg(v ? payloadChars(v) : QString())
                       .arg(n));
        LogMessage(QStringLiteral("           список параметров : "));
        for (int j = 0; j < n; ++j) {
            KavValue *a = arg(j);
            LogMessage(
                QStringLiteral("                              №  = %1, тип = %2, значение = %3")
                    .arg(j)
                    .arg(a ? a->type : 0)
                    .arg(a ? payloadChars(a) : QString()));
        }
    }
}

// Commits or rolls back the shared session unless a step transaction owns it. The macro's run
// is the unit its own commit ends: what it wrote (a plain query's rows as well as a document's) is
// kept only while the right it runs under holds, asked after every lock its writes took; refused,
// the work goes back and the user is told as a window tells him.
void endSharedTransaction(bool commit) {
    // Stays false when there is nothing to end: a step transaction is active, the session is
    // closed or no transaction is open. The macro sees that as the result.
    bool done = false;
    if (!StepTransactionActive && DM && DM->OSMain.isOpen() && DM->OSMain.inTransaction()) {
        if (commit) {
            try {
                // The right is asked for before the commit, while the work can still be rolled
                // back. Only a refusal is handled here; another exception goes on to the caller
                // with the transaction not yet ended.
                db::askActing();
            } catch (const db::ActingRefused &e) {
                DM->OSMain.rollback();
                forms::ShowError(e);
                returnBool(false);
                return;
            }
        }
        commit ? DM->OSMain.commit() : DM->OSMain.rollback();
        done = true;
    }
    returnBool(done);
}

void KavOraTrnCommit() {
    endSharedTransaction(true);
}

void KavOraTrnRollback() {
    endSharedTransaction(false);
}

// Arguments 0 and 1 name the module and the procedure, and the rest are passed on. The macro gets
// the procedure's own result, so a failed run is not reported separately.
void KavRunMacro() {
    if (!isString(0)) {
        LogFormat("KavRunMacro. Не задано имя макроса");
        returnBool(false);
        return;
    }
    if (!isString(1)) {
        LogFormat("KavRunMacro. Не задано имя макропроцедуры");
        returnBool(false);
        return;
    }
    const int n = argCount();
    tagUserParm args;
    // With five arguments the called procedure gets three: argument 2 goes to slot 0, 3 to slot 1
    // and 4 to slot 2.
    args.SetCount(qMax(0, n - 2));
    for (int i = 0; i + 2 < n; ++i)
        if (KavValue *v = arg(i + 2)) {
            // The slot is cleared before the copy so that nothing it held is lost without being
            // released.
            kav().ValueClear(args.Value(i));
            kav().ValueCopy(v, args.Value(i));
        }
    KavValue result;
    kav().ValueMake(&result);
    const QString module = scriptToText(bytesOf(0));
    const QString procedure = scriptToText(bytesOf(1));
    if (KavCache) {
        // The earlier state is remembered so that a nested call does not release a hold taken by
        // an outer one; only the call that found the output free releases it.
        const bool held = KavCache->outputHeld();
        KavCache->HoldOutput();
        KavCache->RunFunction(module, procedure, &args, &result);
        if (!held)
            KavCache->ReleaseOutput();
    }
    // The result is handed over before it is cleared. Without KavCache it is still the value made
    // above.
    kav().ReturnVal2(&result);
    kav().ValueClear(&result);
    args.SetCount(0);
}

// Returns an empty string alike for wrong arguments, no row and a failed query, so the macro
// cannot tell them apart. Only the first row is used.
void KavGetKsAcc() {
    QByteArray result;
    if (isInteger(0) && isInteger(1) && DM) {
        try {
            db::Query q(DM->OSMain, QStringLiteral("SELECT ksa.accnum as Num, ksa.AccFrn as NumFrn "
                                                   "FROM nksa  ksa where ksa.id_nks = :p2 and "
                                                   "ksa.id_sacc = :p4"));
            q.bind("p2", intOf(0));
            q.bind("p4", intOf(1));
            q.execute();
            if (q.next()) {
                // The third argument is optional: a non-zero integer picks AccFrn, anything else
                // accnum.
                const bool frn = isInteger(2) && intOf(2) != 0;
                result = TextToAnsi(q.field(frn ? "NUMFRN" : "NUM").toString());
            }
        } catch (const std::exception &) {
            result.clear();
        }
    }
    returnString(result);
}

// An integer, a double (truncated) or a whole decimal text; the fallback for other kinds. A text
// that is no whole number ends the run.
int codeOf(int i, int fallback) {
    KavValue *v = arg(i);
    if (!v)
        return fallback;
    switch (v->type) {
    case KAV_INTEGER:
        return v->u.i;
    case KAV_DOUBLE:
        // Truncation goes towards zero: 2.9 gives 2 and -2.9 gives -2.
        return int(v->u.d);
    case KAV_STRING: {
        bool ok = false;
        const QByteArray text(v->u.s ? v->u.s : "");
        // Spaces around the number are allowed, so " 12 " gives 12. An empty text and "1.5" both
        // throw; the fallback is not used for strings.
        const int n = text.trimmed().toInt(&ok);
        if (!ok)
            throw std::runtime_error(QStringLiteral("'%1' не является целым числом")
                                         .arg(scriptToText(text))
                                         .toStdString());
        return n;
    }
    default:
        return fallback;
    }
}

void KavGetKorrBic() {
    // Both codes are read outside the try block, so a text that is no number ends the macro's run
    // instead of giving an empty answer.
    const int code = codeOf(0, 10);
    const int korr = codeOf(1, 0);
    QByteArray result;
    if (DM) {
        try {
            const QString schema = DM->OSMain.schema();
            QString sql =
                QStringLiteral("SELECT nr.bic as bic FROM %1.nroute nr, %1.stbic  tb where ")
                    .arg(schema);
            // A zero korr looks for rows without a correspondent. They need "is null", since an
            // SQL comparison with "=" does not match null.
            sql +=
                korr ? QStringLiteral("nr.id_nkorr = :p2") : QStringLiteral("nr.id_nkorr is null");
            sql += QStringLiteral(" and nr.id_stbic = tb.Id_sTBic and tb.code = :p1");
            db::Query q(DM->OSMain, sql);
            q.bind("p1", code);
            // The placeholder p2 is in the text only for a non-zero korr, so it is bound under the
            // same condition.
            if (korr)
                q.bind("p2", korr);
            q.execute();
            if (q.next())
                result = TextToAnsi(q.field(0).toString());
        } catch (const std::exception &) {
            result.clear();
        }
    }
    returnString(result);
}

// Needs an integer and a string first; otherwise the answer is 0, as it is when creating the event
// throws. Argument 3 is not read, and a missing argument 5 means a defer of 1.
void KavCreatJrnEventMail() {
    if (!isInteger(0) || !isString(1)) {
        returnInt(0);
        return;
    }
    // Only the sender is put into upper case; the receiver goes on as written.
    const QString sender = isString(2) ? scriptToText(bytesOf(2)).toUpper() : QString();
    const QString receiver = isString(4) ? scriptToText(bytesOf(4)) : QString();
    const int defer = isInteger(5) ? intOf(5) : 1;
    int id = 0;
    try {
        id = CreateJournalEvent(intOf(0), scriptToText(bytesOf(1)), sender, receiver, defer);
    } catch (const std::exception &e) {
        LogMessage(QString::fromUtf8(e.what()));
    }
    returnInt(id);
}

// Allows one name or two joined by a dot: "DOCS" and "MAIN.DOCS" pass, while "A.B.C", "1DOC", an
// empty name and one with spaces or quotes inside fail. The expression is built once and kept.
bool plainIdentifier(const QByteArray &name) {
    static const QRegularExpression re(
        QStringLiteral("^[A-Za-z_][A-Za-z0-9_$#]*(\\.[A-Za-z_][A-Za-z0-9_$#]*)?$"));
    return re.match(QString::fromLatin1(name)).hasMatch();
}

void notBuilt(const char *name) {
    LogMessage(QString::fromLatin1(name) + QStringLiteral(" в этой версии не реализован"));
}

// The attached-files dialog of a document, modal: the names reach SQL and must be plain
// identifiers.
void KavShowFil() {
    // The type tests stand first so that bytesOf is reached only for strings.
    if (!isString(0) || !isString(1) || !isString(2) || !isInteger(3) ||
        !plainIdentifier(bytesOf(0)) || !plainIdentifier(bytesOf(1)) ||
        !plainIdentifier(bytesOf(2))) {
        returnBool(false);
        return;
    }
    if (!windowsAllowed("ShowFil")) {
        returnBool(false);
        return;
    }
    // Editing needs a boolean true as the fifth argument; if it is missing or of another type, the
    // files are shown read-only.
    const bool editable = isType(4, KAV_BOOL) && arg(4)->u.b != 0;
    try {
        ShowAttachedFiles(QString::fromLatin1(bytesOf(0)), QString::fromLatin1(bytesOf(1)),
                          QString::fromLatin1(bytesOf(2)), intOf(3), editable);
    } catch (const std::exception &e) {
        LogMessage(ExceptionText(e));
        returnBool(false);
        return;
    }
    returnBool(true);
}

// Opens the bank calendar window; an error while it is built is shown and nothing opens.
void KavShowCalendar() {
    if (!isInteger(0))
        return;
    // The window is reached through a link that may not be installed; the call is then logged and
    // the macro goes on.
    if (!macroLinks().showCalendar) {
        notBuilt("ShowCalendar");
        return;
    }
    try {
        macroLinks().showCalendar(intOf(0));
    } catch (const std::exception &e) {
        MessageOrLog(ExceptionText(e), QStringLiteral("Ошибка"), MbIconError);
    }
}

void KavGetPluginKeyId() {
    if (!isString(0)) {
        returnString({});
        return;
    }
    // The plug-in name is put into upper case before the look-up, so macros may write it in either
    // case.
    returnString(TextToAnsi(CryptPluginKeyText(scriptToText(bytesOf(0)).toUpper())));
}

// Both arguments are optional: a missing name becomes empty and a missing code 0. The message is
// returned as it comes, without a code page conversion here.
void KavGetCryptoMessage() {
    const QString name = isString(0) ? scriptToText(bytesOf(0)).toUpper() : QString();
    returnString(CryptPluginMessage(name, isInteger(1) ? intOf(1) : 0));
}

void KavADGroupSynhro() {
    if (!isInteger(0)) {
        returnBool(false);
        return;
    }
    QString protocol;
    const bool ok = SyncDomainGroup(intOf(0), protocol);
    // The protocol is written back into the second argument even when the synchronisation fails,
    // so the macro can show what went wrong. It is skipped when only the group was passed.
    if (argCount() > 1)
        setString(1, AnsiToScript(TextToAnsi(protocol)));
    returnBool(ok);
}

} // namespace

// Listed at order 60 in the registrar table, well ahead of RegisterServiceBuiltins at 231.
void RegisterLookupBuiltins() {
    addProc(KAV_STRING, "GetKsAcc", KavGetKsAcc);
    addProc(KAV_STRING, "GetKorrBic", KavGetKorrBic);
    addProc(KAV_BOOL, "OraTrnCommit", KavOraTrnCommit);
    addProc(KAV_BOOL, "OraTrnRollback", KavOraTrnRollback);
}

void RegisterServiceBuiltins() {
    addProc(KAV_UNDEFINED, "AddPtk", KavAddPtk);
    addProc(KAV_STRING, "GetPluginKeyId", KavGetPluginKeyId);
    addProc(KAV_STRING, "GetCryptoMessage", KavGetCryptoMessage);
    addProc(KAV_STRING, "ShowCalendar", KavShowCalendar);
    addProc(KAV_INTEGER, "CreatJrnEventMail", KavCreatJrnEventMail);
    addProc(KAV_BOOL, "ShowFil", KavShowFil);
    addProc(KAV_UNDEFINED, "RunMacro", KavRunMacro);
    addProc(KAV_BOOL, "ADGroupSynhro", KavADGroupSynhro);
}
