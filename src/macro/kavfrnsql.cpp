// Queries of macros inside the foreign core-banking system: the query object KavFrnAbsQuery and
// the SQL built-ins over the interface library's optional SQL entry points.
#include "kavclasses.h"
#include "vclkav.h"

#include "core/core.h"

#include <QCursor>
#include <QGuiApplication>
#include <cstring>

using namespace vclkav;

namespace {

// The SQL-wait cursor around one library call.
struct WaitCursor {
    // The cursor needs a GUI application: the cast gives null for a console QCoreApplication or
    // when there is no application at all. Override cursors form a stack, so set records that this
    // object pushed one and the destructor pops exactly that.
    WaitCursor() {
        if (qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
            QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
            set = true;
        }
    }
    ~WaitCursor() {
        if (set)
            QGuiApplication::restoreOverrideCursor();
    }
    bool set = false;
};

// Asked at registration and again by the built-ins on each call, since the session can close in
// between. The query object asks it only when it is created; its methods then rely on a non-zero
// handle.
bool sessionUsable() {
    return FRNABS && FrnAbsSessionOpen(FrnAbsFunctions.State.state);
}

// A field of the library's type code as an engine value; a timestamp stays one unless asDate.
void fieldValue(int code, const void *data, KavValue *out, bool timestampAsDate) {
    // Cleared before anything else, so null data and an unlisted code both leave an empty value
    // instead of the previous content. The caller must have run ValueMake on it.
    kav().ValueClear(out);
    if (!data)
        return;
    // The data pointer is handed on unconverted. Code 3 arrives as KAV_INTEGER; code 11 becomes
    // KAV_DATE for the SQL built-ins, which pass true, and KAV_TIMESTAMP for the query object,
    // which passes false.
    switch (code) {
    case 1:
        kav().ValueSet(out, KAV_STRING, static_cast<const char *>(data));
        return;
    case 2:
    case 3:
    case 4:
    case 14:
        kav().ValueSet(out, KAV_INTEGER, data);
        return;
    case 6:
        kav().ValueSet(out, KAV_DOUBLE, data);
        return;
    case 7:
        kav().ValueSet(out, KAV_MONEY, data);
        return;
    case 9:
        kav().ValueSet(out, KAV_DATE, data);
        return;
    case 10:
        kav().ValueSet(out, KAV_TIME, data);
        return;
    case 11:
        kav().ValueSet(out, timestampAsDate ? KAV_DATE : KAV_TIMESTAMP, data);
        return;
    default:
        return;
    }
}

// ---------------------------------------------------------------------------------------
// KavFrnAbsQuery

const char *const MethodNames[] = {"Open", "Close", "First",      "Prev",
                                   "Next", "Last",  "FldByIndex", "FldByName"};

// Owns at most one library handle, with 0 meaning that no query is open. A method name is turned
// into its index in MethodNames, and that index selects the case in run. Method arguments are read
// from position 1, those of the plain built-ins from 0.
class TKavFrnAbsQuery : public KavProviderObject {
public:
    static constexpr const char *ProviderName = "TKavFrnAbsQuery";
    static constexpr bool DescribesItself = false;

    TKavFrnAbsQuery() : KavProviderObject(&KavProvider<TKavFrnAbsQuery>::table(), "KavFrnAbsQry") {}
    // Releasing the object also drops the library's query, so a macro need not call Close itself.
    ~TKavFrnAbsQuery() override { Close(); }

    // The new handle, 0 on failure.
    int Open(const QByteArray &sql) {
        // The old handle has to be dropped first, because the assignment below would overwrite the
        // only copy of it.
        Close();
        sql_ = sql;
        if (!FrnAbsFunctions.FrnABSSQLQuery)
            return 0;
        try {
            // Declared inside the try block so that unwinding restores the cursor before the
            // handler writes to the log.
            WaitCursor wait;
            handle_ = FrnAbsFunctions.FrnABSSQLQuery(sql_.constData());
        } catch (const std::exception &e) {
            LogMessage(QStringLiteral("KavFrnAbsQuery: ") + QString::fromUtf8(e.what()) +
                       QStringLiteral(", текст запроса = ") + QString::fromLatin1(sql_));
            handle_ = 0;
        }
        return handle_;
    }
    void Close() {
        if (handle_ && FrnAbsFunctions.FrnABSSQLDrop) {
            WaitCursor wait;
            FrnAbsFunctions.FrnABSSQLDrop(handle_);
        }
        // Zeroed even when there is no drop entry point, so a second Close, such as the
        // destructor's after an explicit one, does nothing.
        handle_ = 0;
    }

    // Answers 1 for a method name, 0 for a property whose value has been set and -1 for an unknown
    // or null name. Names are compared without regard to case, so "fldbyname" gives 1.
    int32_t GetPropByName(const char *name, KavValue *value) override {
        kav().ValueClear(value);
        if (!name)
            return -1;
        if (methodId(name) >= 0)
            return 1;
        if (qstricmp(name, "SqlText") == 0) {
            // The text of the latest Open, kept after Close and also when that Open failed.
            kav().ValueSet(value, KAV_STRING, sql_.constData());
            return 0;
        }
        return -1;
    }
    int32_t CallMethodByName(const char *name, int32_t *id) override {
        // An unknown or null name becomes -1, which is stored in id and then falls to the default
        // case of run, so the call fails with -1 as well.
        const int m = name ? methodId(name) : -1;
        if (id)
            *id = m;
        return CallMethodByIndex(m);
    }
    int32_t CallMethodByIndex(int32_t id) override {
        // Exceptions end here as a log entry and -1, so they do not unwind into the calling
        // engine. The range check keeps a bad id from reading past MethodNames.
        try {
            return run(id);
        } catch (const std::exception &e) {
            LogMessage(QStringLiteral("KavFrnAbsQuery, выполнение метода ") +
                       QString::fromLatin1(id >= 0 && id < 8 ? MethodNames[id] : "") +
                       QStringLiteral(":") + QString::fromUtf8(e.what()));
            return -1;
        }
    }

private:
    static int methodId(const char *name) {
        // The order of MethodNames must match the cases of run: "Next" is at 4, and case 4 moves
        // to the next row. The bound 8 here and in CallMethodByIndex has to grow with the list.
        for (int i = 0; i < 8; ++i)
            if (qstricmp(name, MethodNames[i]) == 0)
                return i;
        return -1;
    }

    int32_t move(FrnABSSQLMoveFn entry) {
        if (!handle_ || !entry)
            return -1;
        WaitCursor wait;
        // Only the low byte of the answer counts as the Boolean: 0x100 gives false, 0x101 true.
        returnBool((entry(handle_) & 0xFF) != 0);
        return 0;
    }

    int32_t run(int id) {
        switch (id) {
        case 0:
            if (!isString(1))
                return -1;
            // A query that fails to open is still a successful method call: the macro receives 0
            // as the handle, while -1 is kept for a wrong argument type.
            returnInt(Open(bytesOf(1)));
            return 0;
        case 1:
            Close();
            return 0;
        case 2:
            return move(FrnAbsFunctions.FrnABSSQLFirst);
        case 3:
            return move(FrnAbsFunctions.FrnABSSQLPrev);
        case 4:
            return move(FrnAbsFunctions.FrnABSSQLNext);
        case 5:
            return move(FrnAbsFunctions.FrnABSSQLLast);
        case 6:
        case 7: {
            const void *data = nullptr;
            int code = 0;
            if (id == 6) {
                if (!isInteger(1) || !handle_ || !FrnAbsFunctions.FrnABSSQLByNum)
                    return -1;
                WaitCursor wait;
                code = FrnAbsFunctions.FrnABSSQLByNum(handle_, intOf(1), &data);
            } else {
                if (!isString(1) || !handle_ || !FrnAbsFunctions.FrnABSSQLByName)
                    return -1;
                WaitCursor wait;
                code = FrnAbsFunctions.FrnABSSQLByName(handle_, bytesOf(1).constData(), &data);
            }
            // ValueMake has to precede fieldValue, whose first step is to clear the value. The
            // local value is cleared only after ReturnVal2 has been given it.
            KavValue v;
            kav().ValueMake(&v);
            fieldValue(code, data, &v, false);
            kav().ReturnVal2(&v);
            kav().ValueClear(&v);
            return 0;
        }
        default:
            return -1;
        }
    }

    int32_t handle_ = 0;
    QByteArray sql_;
};

void KavKavFrnAbsQuery() {
    if (!isString(0)) {
        returnUndefined();
        return;
    }
    auto *q = new TKavFrnAbsQuery;
    // The session is tested first, so Open is not reached without one. On success the object goes
    // to the macro unreleased; otherwise Release below gives it up and the macro gets an undefined
    // value.
    if (sessionUsable() && q->Open(bytesOf(0)) != 0) {
        kav().ReturnVal(KAV_OBJECT, q->object());
        return;
    }
    q->Release();
    returnUndefined();
}

// ---------------------------------------------------------------------------------------
// SQL built-ins

// A handle argument the library may see: in session state 1 only its own query objects.
bool handleAccepted(int handle) {
    if (FrnAbsFunctions.State.state != 1)
        return true;
    // Without the class entry point the handle cannot be checked, so in state 1 it is refused.
    if (!FrnAbsFunctions.FrnABSSQLClass)
        return false;
    const char *cls = FrnAbsFunctions.FrnABSSQLClass(handle);
    // The comparison ignores case, so a class reported as "TQuery" is accepted; a null name is
    // refused.
    return cls && QByteArray(cls).toUpper() == "TQUERY";
}

void textCall(FrnABSSQLTextFn entry, bool showToUser) {
    // The entry point may be null, as the callers pass it on untested. Every failure, an exception
    // included, gives the macro 0.
    if (!sessionUsable() || !entry || !isString(0)) {
        returnInt(0);
        return;
    }
    const QByteArray sql = bytesOf(0);
    int answer = 0;
    try {
        WaitCursor wait;
        answer = entry(sql.constData());
    } catch (const std::exception &e) {
        LogMessage(QStringLiteral("SQLQuery exception : ") + QString::fromUtf8(e.what()));
        LogMessage(QStringLiteral(" QueryText = ") + QString::fromLatin1(sql));
        Q_UNUSED(showToUser);
        answer = 0;
    }
    returnInt(answer);
}

void KavSQLQuery() {
    textCall(FrnAbsFunctions.FrnABSSQLQuery, true);
}

void KavSQLChange() {
    textCall(FrnAbsFunctions.FrnABSSQLChange, false);
}

void getField(bool byName) {
    const bool usable = sessionUsable() && (byName ? FrnAbsFunctions.FrnABSSQLByName != nullptr
                                                   : FrnAbsFunctions.FrnABSSQLByNum != nullptr);
    // With no usable session or entry point, the by-name form returns an undefined value and the
    // by-number form sets no result.
    if (!usable) {
        if (byName)
            returnUndefined();
        return;
    }
    // The argument types are tested before handleAccepted, because the handle is read from
    // argument 0 as an integer.
    if (!isInteger(0) || !(byName ? isString(1) : isInteger(1)) || !handleAccepted(intOf(0))) {
        returnUndefined();
        return;
    }
    const void *data = nullptr;
    int code = -1;
    {
        // The inner block ends the wait cursor as soon as the library has answered, before the
        // value is converted.
        WaitCursor wait;
        code = byName ? FrnAbsFunctions.FrnABSSQLByName(intOf(0), bytesOf(1).constData(), &data)
                      : FrnAbsFunctions.FrnABSSQLByNum(intOf(0), intOf(1), &data);
    }
    KavValue v;
    kav().ValueMake(&v);
    // For the code -1 the data is not looked at, and the macro gets the value as ValueMake left
    // it.
    if (code != -1)
        fieldValue(code, data, &v, true);
    kav().ReturnVal2(&v);
    kav().ValueClear(&v);
}

void KavSQLGetByName() {
    getField(true);
}

void KavSQLGetByNum() {
    getField(false);
}

void moveCall(FrnABSSQLMoveFn entry) {
    // No result is set in this case, whereas a refused handle below gives the macro an explicit
    // false.
    if (!sessionUsable() || !entry || !isInteger(0))
        return;
    if (!handleAccepted(intOf(0))) {
        returnBool(false);
        return;
    }
    WaitCursor wait;
    returnBool((entry(intOf(0)) & 0xFF) != 0);
}

void KavSQLFirst() {
    moveCall(FrnAbsFunctions.FrnABSSQLFirst);
}
void KavSQLLast() {
    moveCall(FrnAbsFunctions.FrnABSSQLLast);
}
void KavSQLNext() {
    moveCall(FrnAbsFunctions.FrnABSSQLNext);
}
void KavSQLPrev() {
    moveCall(FrnAbsFunctions.FrnABSSQLPrev);
}

void KavSQLDrop() {
    // Handles from SQLQuery are not recorded anywhere here, so this call is how a macro gives one
    // back. A refused call leaves no sign for the macro.
    if (!sessionUsable() || !FrnAbsFunctions.FrnABSSQLDrop || !isInteger(0) ||
        !handleAccepted(intOf(0)))
        return;
    WaitCursor wait;
    FrnAbsFunctions.FrnABSSQLDrop(intOf(0));
}

void trnCall(FrnABSSQLTrnFn entry) {
    // Transactions take no arguments and no handle, so only the session and the entry point are
    // tested. As in moveCall, the low byte of the answer decides.
    if (!sessionUsable() || !entry) {
        returnBool(false);
        return;
    }
    WaitCursor wait;
    returnBool((entry() & 0xFF) != 0);
}

void KavSQLTrnStart() {
    trnCall(FrnAbsFunctions.FrnABSSQLTrn);
}
void KavSQLTrnCommit() {
    trnCall(FrnAbsFunctions.FrnABSSQLCommit);
}
void KavSQLTrnAbort() {
    trnCall(FrnAbsFunctions.FrnABSSQLRollBk);
}

} // namespace

void RegisterFrnSqlBuiltins() {
    // Without a usable session at this moment none of the names is registered, and a session
    // opened later does not add them by itself.
    if (!sessionUsable())
        return;
    addProc(KAV_INTEGER, "SQLQuery", KavSQLQuery);
    addProc(KAV_UNDEFINED, "SQLGetByName", KavSQLGetByName);
    addProc(KAV_UNDEFINED, "SQLGetByNum", KavSQLGetByNum);
    addProc(KAV_BOOL, "SQLFirst", KavSQLFirst);
    addProc(KAV_BOOL, "SQLLast", KavSQLLast);
    addProc(KAV_BOOL, "SQLNext", KavSQLNext);
    addProc(KAV_BOOL, "SQLPrev", KavSQLPrev);
    addProc(KAV_UNDEFINED, "SQLDrop", KavSQLDrop);
    addProc(KAV_BOOL, "SQLTrnStart", KavSQLTrnStart);
    addProc(KAV_BOOL, "SQLTrnCommit", KavSQLTrnCommit);
    addProc(KAV_BOOL, "SQLTrnAbort", KavSQLTrnAbort);
    addProc(KAV_INTEGER, "SQLChange", KavSQLChange);
}

void RegisterFrnQueryProvider() {
    if (!sessionUsable())
        return;
    // The provider is registered ahead of the function that creates its objects.
    KavProvider<TKavFrnAbsQuery>::registerProvider();
    addProc(KAV_OBJECT, "KavFrnAbsQuery", KavKavFrnAbsQuery);
}
