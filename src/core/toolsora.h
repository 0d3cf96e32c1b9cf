// Mappings between database column types, field-type codes and bind-variable types; line breaks.
#pragma once

#include <QString>

// Field types of the data-set framework, as the document object declares the columns it writes.
enum TFieldType {
    ftUnknown,
    ftString,
    ftWideString,
    ftSmallint,
    ftInteger,
    ftWord,
    ftBoolean,
    ftFloat,
    ftCurrency,
    ftBCD,
    ftFMTBcd,
    ftDate,
    ftTime,
    ftDateTime,
    ftTimeStamp,
    ftLargeint,
    ftBlob,
    ftMemo,
    ftWideMemo,
    ftCursor,
    ftOraBlob,
    ftOraClob
};

// The field-type code of a column from its Oracle-style type name (upper case), length,
// precision and scale (a null scale passed as 0). Throws AppError for a type without a code.
int FieldTypeOfOracleType(const QString &dataType, int dataLength, int dataPrecision,
                          int dataScale);

// The bind-variable type of a field type (5 string, 3 integer, 4 float, 12 date, 24 long raw,
// 8 long, 116 cursor, 113 BLOB, 112 CLOB), or -1.
int OracleVarTypeOfFieldType(TFieldType fieldType);

// The text with every CR LF pair removed; a lone CR or LF stays.
QString RemoveCrLf(const QString &text);
