// Typed record buffers of macros: the buffer with its fields laid out by a stored layout, the
// macro object over it, and the packed-decimal conversions of decimal fields.
#pragma once

#include "kavobject.h"

#include <QByteArray>
#include <QString>
#include <QVector>

// The 15-byte packed decimal (4 places) of a decimal value's 16 bytes, and back.
QByteArray PackDecimal(const uint8_t *decimal);
void UnpackDecimal(const uint8_t *packed, uint8_t *decimal);

// A record buffer laid out by a named layout; owns its buffer until Attach gives it another.
class TKavRec {
public:
    TKavRec() = default;
    ~TKavRec();
    TKavRec(const TKavRec &) = delete;
    TKavRec &operator=(const TKavRec &) = delete;

    // Loads the layout cache when absent; false for an unknown layout.
    bool Load(const QString &layoutName);
    // Makes the external memory the buffer (the caller keeps it alive); answers false always.
    bool Attach(uint8_t *external);
    bool CopyOut(void *destination, int length) const;
    bool CopyIn(const void *source, int length);
    void Clear();
    int FieldIndex(const QByteArray &name) const;
    QByteArray FieldName(int i) const; // throws for a position out of range
    int FieldCount() const { return int(fields_.size()); }
    // The field's value (undefined for an unknown position or kind) / assigns it.
    void GetField(int i, KavValue *value) const;
    void SetField(int i, const KavValue *value);
    // The FULLTRACE dump of the buffer into the current directory.
    void Dump() const;

    int size() const { return size_; }
    uint8_t *buffer() const { return buffer_; }
    const QString &name() const { return name_; }

private:
    struct Field {
        QByteArray name;
        int kind;
        int size;
        int offset;
    };
    QVector<Field> fields_;
    uint8_t *buffer_ = nullptr;
    bool owns_ = false;
    int size_ = 0;
    QString name_;
};

// The macro object "TKavRec" over one record buffer.
class TExpKavRec : public KavProviderObject {
public:
    TExpKavRec();
    static KavObjectTable &table();
    // The record behind an object value of this class, else null.
    static TKavRec *RecordOf(const KavValue *v);

    int32_t GetPropByName(const char *name, KavValue *value) override;
    int32_t GetPropByIndex(int32_t index, KavValue *value) override;
    int32_t SetPropByName(const char *name, KavValue *value) override;
    int32_t SetPropByIndex(int32_t index, KavValue *value) override;
    int32_t CallMethodByName(const char *name, int32_t *id) override;

    TKavRec rec;
};

// The provider "TKavRec" and the built-in TKavRec (row 10).
void RegisterRecProvider();
