// Mappings between database column types, field-type codes and bind-variable types; line breaks.
#include "toolsora.h"

#include "apperror.h"

int FieldTypeOfOracleType(const QString &dataType, int /*dataLength*/, int dataPrecision,
                          int dataScale) {
    if (dataType == QLatin1String("NUMBER")) {
        if (dataScale == 0)
            return 2;
        return dataScale == 12 && dataPrecision == 32 ? 4 : 7;
    }
    if (dataType == QLatin1String("VARCHAR2") || dataType == QLatin1String("CHAR"))
        return 1;
    if (dataType == QLatin1String("CLOB"))
        return 11;
    if (dataType == QLatin1String("XMLTYPE"))
        return 13;
    if (dataType == QLatin1String("BLOB"))
        return 12;
    if (dataType == QLatin1String("TIMESTAMP(6)"))
        return 10;
    if (dataType == QLatin1String("DATE"))
        return 9;
    throw AppError(QStringLiteral("Тип данных ") + dataType + QStringLiteral(" не поддерживается"));
}

int OracleVarTypeOfFieldType(TFieldType fieldType) {
    switch (fieldType) {
    case ftString:
    case ftWideString:
        return 5;
    case ftSmallint:
    case ftInteger:
    case ftWord:
        return 3;
    case ftFloat:
    case ftCurrency:
    case ftBCD:
        return 4;
    case ftDate:
    case ftTime:
    case ftDateTime:
        return 12;
    case ftBlob:
        return 24;
    case ftMemo:
        return 8;
    case ftCursor:
        return 116;
    case ftOraBlob:
        return 113;
    case ftOraClob:
    case ftWideMemo:
        return 112;
    default:
        return -1;
    }
}

// Removing one pair can join a CR and an LF into a new pair ("\r\r\n\n"), which goes as well:
// a pair is dropped as soon as its LF meets a CR at the end of what is kept.
QString RemoveCrLf(const QString &text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c == u'\n' && out.endsWith(u'\r'))
            out.chop(1);
        else
            out.append(c);
    }
    return out;
}
