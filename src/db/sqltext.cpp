// Reading SQL text: named binds outside literals and comments, statement kinds.
#include "sqltext.h"

#include <QDateTime>
#include <QHash>

namespace db::detail {

namespace {

// Serves two jobs: it delimits bind names in parseSql() and tells whether a '$' continues a name
// in skipNonCode(). A digit may come first, so :1 is a bind named "1".
bool isNameChar(QChar c) {
    return c.isLetterOrNumber() || c == u'_' || c == u'$' || c == u'#';
}

// Index just past a literal, quoted name or comment starting at i, or i when none starts there.
qsizetype skipNonCode(const QString &s, qsizetype i) {
    // Callers must pass i < s.size(), since s.at(i) is read at once. A result other than i is
    // always greater than i, so loops that jump to it make progress.
    const qsizetype n = s.size();
    const QChar c = s.at(i);
    if (c == u'\'' || c == u'"') {
        qsizetype j = i + 1;
        while (j < n) {
            // A doubled quote is an escaped one and keeps the literal open. In 'it''s' the quotes
            // at 3 and 4 are stepped over as a pair, and the one at 6 closes it, giving 7.
            if (s.at(j) == c) {
                if (j + 1 < n && s.at(j + 1) == c) {
                    j += 2;
                    continue;
                }
                return j + 1;
            }
            ++j;
        }
        // An unclosed literal runs to the end of the text, so nothing in it is taken for a bind or
        // a ';'.
        return n;
    }
    if (c == u'-' && i + 1 < n && s.at(i + 1) == u'-') {
        const qsizetype e = s.indexOf(u'\n', i);
        return e < 0 ? n : e + 1;
    }
    if (c == u'/' && i + 1 < n && s.at(i + 1) == u'*') {
        const qsizetype e = s.indexOf(QLatin1String("*/"), i + 2);
        return e < 0 ? n : e + 2;
    }
    // PostgreSQL's dollar quoting: $$...$$ or $tag$...$tag$.
    if (c == u'$' && (i == 0 || !isNameChar(s.at(i - 1)))) {
        qsizetype j = i + 1;
        // A digit can't open a tag, so $1 stays ordinary code.
        while (j < n && (s.at(j).isLetter() || s.at(j) == u'_' || (j > i + 1 && s.at(j).isDigit())))
            ++j;
        if (j < n && s.at(j) == u'$') {
            // The tag keeps both dollars, so only the same tag closes it: for $a$x$a$ the tag is
            // "$a$", found again at 4, and the result is 7.
            const QString tag = s.mid(i, j - i + 1);
            const qsizetype e = s.indexOf(tag, j + 1);
            return e < 0 ? n : e + tag.size();
        }
    }
    return i;
}

} // namespace

// Markers are numbered by name, not by occurrence: a name used twice gives ?1 both times and needs
// one bound value. The last chunk has no mark after it.
QString ParsedSql::withMarkers(QChar marker) const {
    QString out;
    for (qsizetype i = 0; i < chunks.size(); ++i) {
        out += chunks.at(i);
        if (i < marks.size())
            out += marker + QString::number(marks.at(i) + 1);
    }
    return out;
}

ParsedSql parseSql(const QString &sql) {
    ParsedSql p;
    QHash<QString, qsizetype> index;
    const qsizetype n = sql.size();
    qsizetype start = 0;
    qsizetype i = 0;
    while (i < n) {
        const qsizetype skipped = skipNonCode(sql, i);
        if (skipped != i) {
            i = skipped;
            continue;
        }
        const QChar c = sql.at(i);
        // Both colons of a '::' cast are rejected: the first is followed by a colon, the second
        // preceded by one.
        const bool bind = c == u':' && i + 1 < n && isNameChar(sql.at(i + 1)) &&
                          (i == 0 || sql.at(i - 1) != u':');
        if (!bind) {
            ++i;
            continue;
        }
        qsizetype j = i + 1;
        while (j < n && isNameChar(sql.at(j)))
            ++j;
        // Upper case makes :id and :ID one bind, matching the keys from bindKey().
        const QString name = sql.mid(i + 1, j - i - 1).toUpper();
        // Names met are looked up by hash: a multi-row insert has thousands of them.
        qsizetype idx = index.value(name, -1);
        if (idx < 0) {
            idx = p.names.size();
            p.names << name;
            index.insert(name, idx);
        }
        p.chunks << sql.mid(start, i - start);
        p.marks << int(idx);
        start = i = j;
    }
    // Added even when empty, so chunks is always one longer than marks. "a=:x AND b=:X" gives
    // chunks "a=", " AND b=", "", marks 0, 0 and the single name X.
    p.chunks << sql.mid(start);
    return p;
}

bool severalStatements(const QString &sql) {
    const qsizetype n = sql.size();
    bool ended = false;
    for (qsizetype i = 0; i < n;) {
        const qsizetype skipped = skipNonCode(sql, i);
        // After a ';' a comment is harmless, but a quoted piece counts as code. "SELECT 1; -- end"
        // and "SELECT 1;;" are each one statement. SqliteStatement puts a ';' before the tail
        // SQLite left unread, so any code there gives true.
        const bool comment = skipped != i && (sql.at(i) == u'-' || sql.at(i) == u'/');
        if (skipped != i && !comment && ended)
            return true;
        if (skipped != i) {
            i = skipped;
            continue;
        }
        const QChar c = sql.at(i);
        if (c == u';')
            ended = true;
        else if (!c.isSpace() && ended)
            return true;
        ++i;
    }
    return false;
}

QString severalStatementsText() {
    return QStringLiteral("В тексте запроса несколько операторов SQL: допустим только один");
}

QString nulValueText(const QString &name) {
    return QStringLiteral("Значение переменной :%1 содержит недопустимый символ с кодом 0")
        .arg(name);
}

QString firstKeyword(const QString &sql) {
    const qsizetype n = sql.size();
    qsizetype i = 0;
    while (i < n) {
        const qsizetype skipped = skipNonCode(sql, i);
        // A quote ends the scan, so text opening with a quoted piece yields an empty keyword.
        if (skipped != i && sql.at(i) != u'\'' && sql.at(i) != u'"') {
            i = skipped;
            continue;
        }
        if (sql.at(i).isSpace() || sql.at(i) == u'(') {
            ++i;
            continue;
        }
        break;
    }
    qsizetype j = i;
    while (j < n && sql.at(j).isLetter())
        ++j;
    return sql.mid(i, j - i).toUpper();
}

bool changesData(const QString &sql) {
    const QString kw = firstKeyword(sql);
    if (kw == u"SELECT" || kw == u"VALUES" || kw == u"SHOW" || kw == u"EXPLAIN" || kw == u"WITH") {
        // A locking query or a data-changing WITH needs the transaction as much as an update.
        const QString up = sql.toUpper();
        static const char *const markers[] = {"FOR UPDATE", "INSERT ", "UPDATE ", "DELETE "};
        for (const char *m : markers) {
            // A plain SELECT is tested for FOR UPDATE alone; the other listed keywords are tested
            // against every marker.
            if (kw == u"SELECT" && m[0] != 'F')
                continue;
            if (up.contains(QLatin1String(m)))
                return true;
        }
        return false;
    }
    // Any keyword not listed above counts as changing data, except SET; text without a keyword
    // does not.
    return !kw.isEmpty() && kw != u"SET";
}

QString bindKey(const QString &name) {
    QStringView v(name);
    if (v.startsWith(u':'))
        v = v.mid(1);
    return v.toString().toUpper();
}

// The held value is looked at in place, not copied out. A typed null (QVariant(QMetaType(type))
// holds no value) is a NULL whatever its type; it holds the type's default value, which for
// texts, dates and blobs reads as NULL by itself.
ValueKind valueKind(const QVariant &v) {
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Bool:
        return v.isNull() ? ValueKind::Null : ValueKind::Integer;
    case QMetaType::Double:
    case QMetaType::Float:
        return v.isNull() ? ValueKind::Null : ValueKind::Real;
    case QMetaType::QByteArray:
        // Only a null array is Null: an empty one stays a Blob, unlike an empty string, and
        // SqliteStatement binds it as a zero-length blob.
        return static_cast<const QByteArray *>(v.constData())->isNull() ? ValueKind::Null
                                                                        : ValueKind::Blob;
    case QMetaType::QDate:
        return static_cast<const QDate *>(v.constData())->isValid() ? ValueKind::Date
                                                                    : ValueKind::Null;
    case QMetaType::QDateTime:
        return static_cast<const QDateTime *>(v.constData())->isValid() ? ValueKind::DateTime
                                                                        : ValueKind::Null;
    case QMetaType::QString:
        return static_cast<const QString *>(v.constData())->isEmpty() ? ValueKind::Null
                                                                      : ValueKind::Text;
    default:
        // Other types are judged by their text form, so a value whose toString() is empty goes as
        // Null.
        return !v.isValid() || v.isNull() || v.toString().isEmpty() ? ValueKind::Null
                                                                    : ValueKind::Text;
    }
}

// The casts rely on typeId() naming the exact stored type; other integer types go through Qt's
// conversion, a bool giving 0 or 1.
qint64 integerValue(const QVariant &v) {
    switch (v.typeId()) {
    case QMetaType::Int:
        return *static_cast<const int *>(v.constData());
    case QMetaType::LongLong:
        return *static_cast<const qlonglong *>(v.constData());
    default:
        return v.toLongLong();
    }
}

double realValue(const QVariant &v) {
    return v.typeId() == QMetaType::Double ? *static_cast<const double *>(v.constData())
                                           : v.toDouble();
}

QString quoteLiteral(const QString &s) {
    // Inner quotes are doubled before the outer ones are added, or those would be doubled too:
    // O'Neil becomes 'O''Neil'.
    QString out = s;
    out.replace(u'\'', QLatin1String("''"));
    return u'\'' + out + u'\'';
}

bool isIdentifier(const QString &name) {
    // The empty test must come first, as at(0) needs a character.
    if (name.isEmpty() || name.at(0).isDigit())
        return false;
    for (QChar c : name) {
        // Stricter than isNameChar(): '#' is refused here.
        if (!(c.isLetterOrNumber() || c == u'_' || c == u'$'))
            return false;
    }
    return true;
}

} // namespace db::detail
