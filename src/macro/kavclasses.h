// The bridge's macro classes among themselves: the record view over a row source, the property
// bag, conversions between engine values and Variants, and the registrars of the classes and
// built-ins.
#pragma once

#include "kavobject.h"

#include <QStringList>
#include <QVariant>

namespace db {
struct PlainValue;
}

namespace db {
class DataSet;
}

// The holder of one engine value; it releases what it holds when it is destroyed.
class TValue {
public:
    TValue() { kav().ValueMake(&value_); }
    ~TValue() { kav().ValueClear(&value_); }
    TValue(const TValue &) = delete;
    TValue &operator=(const TValue &) = delete;
    void assign(const KavValue *v) {
        kav().ValueClear(&value_);
        kav().ValueCopy(v, &value_);
    }
    const KavValue *value() const { return &value_; }

private:
    KavValue value_;
};

// ---------------------------------------------------------------------------------------
// Conversions

// An engine value as a Variant: integer, double, string (866 to 1251 always), bool as 0/1,
// date, time, timestamp; anything else an invalid Variant.
QVariant KavValueToVariant(const KavValue *v);
// The bind type of an engine value (3 integer, 4 float, 5 string, 12 date); throws
// "Переменная KAV имеет не поддерживаемый тип - N" for other kinds.
int KavTypeToOracleType(const KavValue *v);
// A Variant into an engine value: integers, doubles, dates, times, date-times, strings (1251 to
// 866 always); null and other types undefined.
void KavVariantToValue(const QVariant &v, KavValue *out);
// A program text into an engine value as the classes hand texts over (through 1251 to 866).
void KavSetText(KavValue *out, QStringView text);
// A text read from an engine value of any kind by the engine's conversion (empty when it fails).
QByteArray KavValueText(const KavValue *v);

// The message of an exception for an object's error text (1251 bytes).
QByteArray ErrorBytes(const std::exception &e);

// ---------------------------------------------------------------------------------------
// A row the record view shows: the current row of a query or a data set. A source outlives
// nothing: its owner detaches every view before it goes away.

class KavRowSource {
public:
    virtual ~KavRowSource() = default;
    virtual int fieldCount() const = 0;
    virtual QString fieldName(int i) const = 0;
    virtual int fieldIndex(const QString &name) const = 0;
    // The value of field i of the current row; throws when there is no row.
    virtual QVariant value(int i) const = 0;
    // Assigns field i of the current row; false when the source is read-only.
    virtual bool setValue(int, const QVariant &) { return false; }
};

// The record view TKavOraDsRec.
class TKavOraDsRec : public KavProviderObject {
public:
    static constexpr const char *ProviderName = "TKavOraDsRec";
    static constexpr bool DescribesItself = true;

    TKavOraDsRec();
    ~TKavOraDsRec() override;

    // A data set (writable) or a query (read-only) becomes the row shown; null detaches.
    void AttachDataSet(db::DataSet *ds, const QString &prefix = {});
    void AttachQuery(KavRowSource *query);
    void Detach();

    int FieldCount() const;
    QString FieldName(int i) const;
    // Field i of the current row into the value; false when it cannot be read.
    bool GetFieldValue(int i, KavValue *value);

    int32_t GetPropByName(const char *name, KavValue *value) override;
    int32_t GetPropByIndex(int32_t index, KavValue *value) override;
    int32_t SetPropByName(const char *name, KavValue *value) override;
    int32_t SetPropByIndex(int32_t index, KavValue *value) override;
    int32_t CallMethodByName(const char *name, int32_t *id) override;

protected:
    QList<QByteArray> memberNames() const override;

private:
    int lookup(const char *name) const;
    KavRowSource *source() const;

    std::unique_ptr<KavRowSource> dataSetSource_;
    KavRowSource *query_ = nullptr;
    bool readOnly_ = true;
    QString prefix_;
};

// The property bag TDynamicBean.
class TKAVDynamicBean : public KavProviderObject {
public:
    static constexpr const char *ProviderName = "TDynamicBean";
    static constexpr bool DescribesItself = true;

    TKAVDynamicBean();
    ~TKAVDynamicBean() override;

    // Creates the property when missing, else replaces its value.
    void SetPropValue(const QByteArray &name, const KavValue *value);
    int count() const { return int(names_.size()); }
    const QByteArray &name(int i) const { return names_[i]; }
    const KavValue *value(int i) const;

    int32_t GetPropByName(const char *name, KavValue *value) override;
    int32_t GetPropByIndex(int32_t index, KavValue *value) override;
    int32_t SetPropByName(const char *name, KavValue *value) override;
    int32_t SetPropByIndex(int32_t index, KavValue *value) override;
    int32_t CallMethodByName(const char *name, int32_t *id) override;

protected:
    QList<QByteArray> memberNames() const override { return names_; }

private:
    int find(const QByteArray &name) const;
    QList<QByteArray> names_;
    QList<TValue *> values_;
};

// The provider object behind an engine object, when it is one of the given class (by name).
template <class T> T *KavProviderOf(KavObject *obj, const char *className) {
    if (!obj || !obj->table || !obj->table->TypeName)
        return nullptr;
    if (qstricmp(obj->table->TypeName(obj), className) != 0)
        return nullptr;
    if (obj->table != &KavProvider<T>::table())
        return nullptr;
    return static_cast<T *>(KavProviderObject::from(obj));
}

// A new TKavDsField object over the detached value into the call's result.
void KavReturnNewField(QVariant &&value);
// A TKavDsField object over the value made in room, for a KAV_MEMBER_VALUE_BY_TEXT entry: answers
// the class, or null when the engine made no object.
const KavClassDesc *KavFillField(KavValueRoom *room, const QVariant &value);
// The same for a value read without a QVariant (a whole number or a text's UTF-8, written straight
// into the object in the engine's code page): the field KavFillField makes of the QVariant the
// query would answer for it; null, with nothing made, for any other value.
const KavClassDesc *KavFillPlainField(KavValueRoom *room, const db::PlainValue &value);
// The rows of a TKavOraQuery instance for the value writer: its record view (null when the
// instance has none), whether it stands past its last row, and the step to the next row.
TKavOraDsRec *KavQueryView(void *instance);
bool KavQueryEof(void *instance);
void KavQueryNext(void *instance);

// The text of a TKavXmlStr instance.
QByteArray KavXmlStrText(void *instance);

// ---------------------------------------------------------------------------------------
// Registrars (the order of the registration table: row * 10 + position).

void RegisterOraClasses();     // classes TKavOraSession, TKavOraQuery (rows 1, 2)
void RegisterDsFieldClass();   // class TKavDsField (row 3)
void RegisterXmlStrClass();    // class TKavXmlStr (row 4)
void RegisterOraBuiltins();    // TKavOraSession, TKavOraQuery (row 5)
void RegisterDsRecProvider();  // row 8
void RegisterBeanProvider();   // row 11
void RegisterLookupBuiltins(); // GetKsAcc, GetKorrBic, OraTrnCommit, OraTrnRollback (rows 6, 7)
// AddPtk, GetPluginKeyId, GetCryptoMessage, ShowCalendar, CreatJrnEventMail, ShowFil, RunMacro,
// ADGroupSynhro (rows 23 to 31)
void RegisterServiceBuiltins();
void RegisterXmlBuiltins(); // KAV2XML, XML2KAV (row 29)
// PayGetNextState ... PaySetPrvDate, PayListNum, PayListField, PostTrnMsg (rows 19 to 21)
void RegisterPayBuiltins();
void RegisterAutoProcessingBuiltin(); // {autoprocessing} (row 31)
void RegisterStepBuiltins();          // StepNext, StepBack (row 30)
void RegisterGateBuiltins();          // SendFile, SendMessage (row 23)
// RunCarry ... ConvSum, without NOFERROWIN and FRNABS (row 34)
void RegisterPostingBuiltins();
void RegisterResultBufferBuiltins(); // SetRecOnProvBuf, ReadRecOnProvBuf, WriteRecOnProvBuf (21)
void RegisterFrnPostingBuiltins();   // FrnProvDo ... FrnErrorCode, with FRNABS (row 35)
// SQLQuery ... SQLChange and KavFrnAbsQuery, with FRNABS and an open session (rows 36, 37)
void RegisterFrnSqlBuiltins();
void RegisterFrnQueryProvider();
