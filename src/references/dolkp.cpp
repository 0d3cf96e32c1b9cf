// Script values of data-set fields (TVar2Kav) and the macro built-in DoLkp, which lets a macro
// pick a row of a reference book and read its columns.
#include "references.h"

#include "core/core.h"
#include "db/dataset.h"
#include "macro/macro.h"

#include <QDateTime>
#include <limits>

// The money flag acts on numeric values only; ToScriptValue ignores it for dates and texts.
void TVar2Kav::Assign(const QVariant &value, bool money) {
    value_ = value;
    money_ = money;
}

void TVar2Kav::ToScriptValue(KavValue *target) const {
    const auto &k = kav();
    const QVariant &v = value_;
    // A null of whatever type becomes undefined, so the cases below need no null test of their
    // own.
    if (v.isNull()) {
        k.ValueSet(target, KAV_UNDEFINED, nullptr);
        return;
    }
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::UInt: {
        // Money is scaled by 100 and handed over as a double even when the source is whole: 15
        // becomes 1500.0. It therefore skips the 32-bit range test that follows.
        if (money_) {
            const double d = v.toDouble() * 100.0;
            k.ValueSet(target, KAV_DOUBLE, &d);
            return;
        }
        bool ok = false;
        const qlonglong n = v.toLongLong(&ok);
        // Script integers have 32 bits. A larger number such as 3000000000 becomes undefined
        // instead of wrapping to a wrong value.
        if (!ok || n < std::numeric_limits<int32_t>::min() ||
            n > std::numeric_limits<int32_t>::max()) {
            k.ValueSet(target, KAV_UNDEFINED, nullptr);
            return;
        }
        const int32_t i = int32_t(n);
        k.ValueSet(target, KAV_INTEGER, &i);
        return;
    }
    case QMetaType::Float:
    case QMetaType::Double: {
        const double d = money_ ? v.toDouble() * 100.0 : v.toDouble();
        k.ValueSet(target, KAV_DOUBLE, &d);
        return;
    }
    case QMetaType::QDate:
    case QMetaType::QTime:
    case QMetaType::QDateTime: {
        QDateTime t;
        // All three types are brought to one QDateTime. A bare time gets the day 30.12.1899, which
        // sends it to the time branch below.
        if (v.typeId() == QMetaType::QDate)
            t = QDateTime(v.toDate(), QTime(0, 0));
        else if (v.typeId() == QMetaType::QTime)
            t = QDateTime(QDate(1899, 12, 30), v.toTime());
        else
            t = v.toDateTime();
        // The kind of script value follows from the content, not from the column's type. A year
        // before 1900 leaves only the time of day, midnight leaves only the date, and the rest
        // becomes a timestamp: 05.03.2020 00:00 is a date, 05.03.2020 10:30 a timestamp.
        if (t.date().year() < 1900) {
            const KavPackedTime time = TimeToPacked(t.time());
            k.ValueSet(target, KAV_TIME, &time);
        } else if (t.time() == QTime(0, 0)) {
            const KavPackedDate date = DateToPacked(t.date());
            k.ValueSet(target, KAV_DATE, &date);
        } else {
            const KavTimestamp ts{DateToPacked(t.date()), TimeToPacked(t.time())};
            k.ValueSet(target, KAV_TIMESTAMP, &ts);
        }
        return;
    }
    case QMetaType::QString: {
        const QByteArray text = TextToOem(v.toString());
        k.ValueSet(target, KAV_STRING, text.constData());
        return;
    }
    default:
        k.ValueSet(target, KAV_UNDEFINED, nullptr);
        return;
    }
}

namespace {

// A position past the last argument and a failed read both give nullptr, so callers need one test;
// the column loop in KavDoLkp ends on it.
KavValue *argument(int i) {
    if (i >= kav().GetNumParm())
        return nullptr;
    KavValue *v = nullptr;
    if (!kav().GetParm(i, &v))
        return nullptr;
    return v;
}

// Reads the string member of the value's union, so the caller must have checked for KAV_STRING
// first. A null pointer counts as an empty text.
QString textArgument(const KavValue *v) {
    return v->u.s ? AnsiToText(QByteArray(v->u.s)) : QString();
}

void answer(bool value) {
    const uint8_t b = value ? 1 : 0;
    kav().ReturnVal(KAV_BOOL, &b);
}

// Writes the chosen row's column into the caller's variable at the argument's position.
void writeBack(PSpr *spr, const QString &column, int position) {
    // The row's value passes through a temporary script value, which must be made before it is
    // filled and cleared only after SetParm2 has used it.
    TVar2Kav value;
    value.Assign(spr->DataSet().value(column));
    KavValue v{};
    kav().ValueMake(&v);
    value.ToScriptValue(&v);
    kav().SetParm2(position, &v);
    kav().ValueClear(&v);
}

// DoLkp(id, condition, key column names, key value [, column, variable] …) → bool.
void KavDoLkp() {
    KavValue *id = argument(0);
    KavValue *condition = argument(1);
    KavValue *keyNames = argument(2);
    KavValue *keyValue = argument(3);
    if (!id || id->type != KAV_INTEGER || !condition || condition->type != KAV_STRING ||
        !keyNames || keyNames->type != KAV_STRING || !keyValue) {
        answer(false);
        return;
    }
    PSpr *spr = GetSpr(id->u.i, textArgument(condition));
    if (!spr) {
        answer(false);
        return;
    }
    const SprLoan loan{spr};
    const QString names = textArgument(keyNames);
    // If no row is chosen the answer is false and the caller's variables stay untouched.
    if (!ChooseSprRecord(KavValueToVariant(keyValue), spr, names)) {
        answer(false);
        return;
    }
    // Several key names name no single column: the key value is not written back.
    const int first = names.contains(QLatin1Char(';')) ? 4 : 2;
    // With one key name the pairs start at argument 2, so the key name and key value serve as the
    // first column and variable: DoLkp(id, cond, "KOD", k, "TEXT", t) writes KOD into argument 3
    // and TEXT into argument 5. With "A;B" the pairs start at 4. The loop ends at the first column
    // name that is missing or not a text, or that has no variable after it.
    for (int i = first;; i += 2) {
        KavValue *column = argument(i);
        if (!column || column->type != KAV_STRING || !argument(i + 1))
            break;
        writeBack(spr, textArgument(column), i + 1);
    }
    answer(true);
}

void registerDoLkp() {
    kav().AddStdProc(KAV_BOOL, "DoLkp", KavDoLkp, 0);
}

} // namespace

void RegisterReferenceBuiltins() {
    AddBuiltinRegistrar(220, registerDoLkp);
    macroLinks().showCalendar = ShowCalendar;
    macroLinks().chooseEscape = ChooseEscapeSequence;
}
