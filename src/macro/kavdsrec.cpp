// The record view TKavOraDsRec: the current row of a data set or a query as an object whose
// properties are the row's fields, with a name prefix per table.
#include "kavclasses.h"

#include "core/core.h"
#include "db/dataset.h"

#include <QDateTime>
#include <QPointer>
#include <stdexcept>

namespace {

// The current row of a data set; writable. A data set freed by its owner reads as empty.
class DataSetSource : public KavRowSource {
public:
    // Holds the data set without owning it. The pointer in ds_ turns null when the data set is
    // destroyed, so each method tests it before use.
    explicit DataSetSource(db::DataSet *ds) : ds_(ds) {}
    int fieldCount() const override { return ds_ ? ds_->fieldCount() : 0; }
    QString fieldName(int i) const override { return ds_ ? ds_->fieldName(i) : QString(); }
    int fieldIndex(const QString &name) const override { return ds_ ? ds_->fieldIndex(name) : -1; }
    QVariant value(int i) const override {
        // Reading throws when no row is current or the data set is gone. GetFieldValue catches
        // this and reports failure, so the macro gets -1 instead of a value.
        if (!ds_ || ds_->currentRow() < 0)
            throw std::runtime_error("Нет текущей записи");
        return ds_->value(ds_->currentRow(), i);
    }
    bool setValue(int i, const QVariant &v) override {
        if (!ds_)
            return false;
        // The data set has to be in Edit or Insert before a value is set. One already in either
        // state is left there, so several fields assigned in turn join the same edit; posting it
        // is left to others.
        if (ds_->state() != db::DataSet::State::Edit && ds_->state() != db::DataSet::State::Insert)
            ds_->edit();
        ds_->setValue(ds_->fieldName(i), v);
        return true;
    }

private:
    QPointer<db::DataSet> ds_;
};

[[noreturn]] void noField(int n) {
    throw std::runtime_error(QStringLiteral("Не найдено поле № %1").arg(n).toStdString());
}

} // namespace

TKavOraDsRec::TKavOraDsRec()
    : KavProviderObject(&KavProvider<TKavOraDsRec>::table(), ProviderName) {}

TKavOraDsRec::~TKavOraDsRec() = default;

// A null data set changes nothing. An empty prefix keeps the one set earlier, and a query attached
// before stays attached beside the data set.
void TKavOraDsRec::AttachDataSet(db::DataSet *ds, const QString &prefix) {
    if (!ds)
        return;
    dataSetSource_ = std::make_unique<DataSetSource>(ds);
    readOnly_ = false;
    if (!prefix.isEmpty())
        prefix_ = prefix;
}

// The query is borrowed: Detach drops the pointer without freeing it, so the query must live until
// then.
void TKavOraDsRec::AttachQuery(KavRowSource *query) {
    if (query)
        query_ = query;
}

// The prefix survives, so a later AttachDataSet with an empty prefix works under the old one.
void TKavOraDsRec::Detach() {
    dataSetSource_.reset();
    query_ = nullptr;
    readOnly_ = true;
}

KavRowSource *TKavOraDsRec::source() const {
    return dataSetSource_ ? dataSetSource_.get() : query_;
}

int TKavOraDsRec::FieldCount() const {
    const KavRowSource *s = source();
    return s ? s->fieldCount() : 0;
}

QString TKavOraDsRec::FieldName(int i) const {
    const KavRowSource *s = source();
    return s ? s->fieldName(i) : QString();
}

// The engine passes names in the OEM code page. With prefix "A_" the name "ID" is looked up as
// "A_ID". When both sources know the name the query wins: index 2 in the data set and 5 in the
// query give 5.
int TKavOraDsRec::lookup(const char *name) const {
    const QString full = prefix_ + AnsiToText(OemToAnsi(QByteArray(name ? name : "")));
    int n = dataSetSource_ ? dataSetSource_->fieldIndex(full) : -1;
    if (query_) {
        const int q = query_->fieldIndex(full);
        if (q >= 0)
            n = q;
    }
    return n;
}

// With both sources attached, n must be in range for each, and the query's value replaces the data
// set's.
bool TKavOraDsRec::GetFieldValue(int n, KavValue *value) {
    kav().ValueClear(value);
    try {
        QVariant v;
        if (dataSetSource_) {
            if (n < 0 || n >= dataSetSource_->fieldCount())
                noField(n);
            v = dataSetSource_->value(n);
        }
        if (query_) {
            if (n < 0 || n >= query_->fieldCount())
                noField(n);
            v = query_->value(n);
        }
        if (!dataSetSource_ && !query_)
            noField(n);
        // A null of string type would leave KavVariantToValue with a cleared value. Catching it
        // here gives the macro an empty string, while nulls of other types stay cleared.
        if (v.typeId() == QMetaType::QString && v.toString().isEmpty()) {
            kav().ValueSet(value, KAV_STRING, "");
            return true;
        }
        KavVariantToValue(v, value);
        return true;
    } catch (const std::exception &) {
        kav().ValueClear(value);
        return false;
    }
}

int32_t TKavOraDsRec::GetPropByName(const char *name, KavValue *value) {
    kav().ValueClear(value);
    const int n = lookup(name);
    if (n < 0)
        return -1;
    return GetPropByIndex(n, value);
}

int32_t TKavOraDsRec::GetPropByIndex(int32_t index, KavValue *value) {
    return GetFieldValue(index, value) ? 0 : -1;
}

int32_t TKavOraDsRec::SetPropByName(const char *name, KavValue *value) {
    if (readOnly_ || !dataSetSource_)
        return -1;
    // Searches the data set alone instead of calling lookup, where the query's index could win and
    // point at a different column of the data set.
    const QString full = prefix_ + AnsiToText(OemToAnsi(QByteArray(name ? name : "")));
    const int n = dataSetSource_->fieldIndex(full);
    if (n < 0)
        return -1;
    return SetPropByIndex(n, value);
}

int32_t TKavOraDsRec::SetPropByIndex(int32_t n, KavValue *value) {
    if (readOnly_ || !dataSetSource_ || !value)
        return -1;
    if (n < 0 || n >= dataSetSource_->fieldCount())
        return -1;
    QVariant v;
    switch (value->type) {
    // An undefined value leaves v invalid, which is how a macro empties a field.
    case KAV_UNDEFINED:
        break;
    case KAV_INTEGER:
        v = int(value->u.i);
        break;
    case KAV_DOUBLE:
        v = value->u.d;
        break;
    case KAV_STRING:
        v = AnsiToText(OemToAnsi(QByteArray(value->u.s ? value->u.s : "")));
        break;
    case KAV_DATE:
        v = QDateTime(PackedToDate(value->u.date), QTime(0, 0));
        break;
    case KAV_TIME:
        // A bare time is put on 30 December 1899, the zero day of Delphi and OLE dates: 14:30 is
        // stored as 30.12.1899 14:30.
        v = QDateTime(QDate(1899, 12, 30), PackedToTime(value->u.time));
        break;
    case KAV_TIMESTAMP:
        v = QDateTime(PackedToDate(value->u.ts.date), PackedToTime(value->u.ts.time));
        break;
    // Other types, KAV_BOOL among them, are refused before the data set is switched to editing.
    default:
        return -1;
    }
    try {
        return dataSetSource_->setValue(n, v) ? 0 : -1;
    } catch (const std::exception &) {
        return -1;
    }
}

// The record has fields but no methods, so every name is answered with id -1 and an undefined
// result.
int32_t TKavOraDsRec::CallMethodByName(const char *, int32_t *id) {
    if (id)
        *id = -1;
    kav().ReturnVal(KAV_UNDEFINED, nullptr);
    return -1;
}

QList<QByteArray> TKavOraDsRec::memberNames() const {
    QList<QByteArray> names;
    const int n = FieldCount();
    for (int i = 0; i < n; ++i)
        names << TextToAnsi(FieldName(i));
    return names;
}

void RegisterDsRecProvider() {
    KavProvider<TKavOraDsRec>::registerProvider();
}
