// The data dictionary read from SQLite's pragmas and declared types, or PostgreSQL's catalog,
// and reported with Oracle-style type names.
#include "dictionary.h"

#include "query.h"
#include "sessionstate.h"

#include <QRegularExpression>

namespace db {

namespace {

bool isPg(const Session &s) {
    return s.backend() == Backend::PostgreSQL;
}

// Name of a table as the backend stores it.
QString stored(const Session &s, const QString &table) {
    // A schema prefix is cut off and the case folded: "app.Orders" becomes "orders" on PostgreSQL
    // and "ORDERS" on SQLite. The PostgreSQL queries compare this with relname exactly, so a table
    // created there under a quoted mixed-case name is not found.
    QString t = table.trimmed();
    const qsizetype dot = t.lastIndexOf(u'.');
    if (dot >= 0)
        t = t.mid(dot + 1);
    return isPg(s) ? t.toLower() : t.toUpper();
}

// The catalog queries compare nspname with this exactly, and PostgreSQL folds unquoted names to
// lower case.
QString pgSchema(const Session &s) {
    return s.schema().toLower();
}

// "NUMBER(32,12)", "VARCHAR2(40)", "TIMESTAMP(6)" as SQLite keeps the declaration.
void parseDeclared(const QString &decl, ColumnInfo &c) {
    // The name is matched lazily so that blanks before the bracket stay out of it; the scale may
    // be negative. Text of another form, such as "VARCHAR2(40 CHAR)", does not match and becomes
    // the type as a whole, without numbers.
    static const QRegularExpression re(QStringLiteral(
        R"(^\s*([A-Za-z][A-Za-z0-9_ ]*?)\s*(?:\(\s*(\d+)\s*(?:,\s*(-?\d+)\s*)?\))?\s*$)"));
    const auto m = re.match(decl);
    const QString name = m.hasMatch() ? m.captured(1).toUpper() : decl.toUpper();
    const int a = m.capturedLength(2) ? m.captured(2).toInt() : 0;
    const int b = m.capturedLength(3) ? m.captured(3).toInt() : 0;
    c.type = name;
    // The three spellings are reported as one type. "DECIMAL(10)" gives NUMBER with precision 10
    // and scale 0; a bare "NUMBER" leaves the precision at 0, which means not declared.
    if (name == u"NUMBER" || name == u"NUMERIC" || name == u"DECIMAL") {
        c.type = QStringLiteral("NUMBER");
        c.precision = a;
        c.scale = b;
    } else if (name.contains(QLatin1String("CHAR"))) {
        c.length = a;
    } else if (name == u"TIMESTAMP") {
        // The test is on the captured text, not on its value, so that TIMESTAMP(0) keeps its 0
        // while a bare TIMESTAMP gets the default of 6.
        c.type = QStringLiteral("TIMESTAMP(%1)").arg(m.capturedLength(2) ? a : 6);
    }
}

// PostgreSQL type and modifier back to the Oracle type the schema script declared.
void mapPgType(const QString &typname, int typmod, ColumnInfo &c) {
    if (typname == u"numeric") {
        c.type = QStringLiteral("NUMBER");
        // The modifier of numeric is (precision << 16 | scale) + 4, and -1 when nothing was
        // declared. NUMBER(32,12) is kept as 2097168: less 4 that is 2097164, whose upper half is
        // 32 and lower half 12.
        if (typmod >= 4) {
            c.precision = ((typmod - 4) >> 16) & 0xffff;
            c.scale = (typmod - 4) & 0xffff;
        }
    } else if (typname == u"int8" || typname == u"int4" || typname == u"int2") {
        c.type = QStringLiteral("NUMBER");
        // The number of decimal digits in the largest value of each integer type.
        c.precision = typname == u"int8" ? 19 : (typname == u"int4" ? 10 : 5);
    } else if (typname == u"varchar") {
        c.type = QStringLiteral("VARCHAR2");
        // The modifier is the declared length plus 4: 44 for 40 characters. Without a declared
        // length it is -1, reported as 0.
        c.length = typmod >= 4 ? typmod - 4 : 0;
    } else if (typname == u"bpchar") {
        c.type = QStringLiteral("CHAR");
        c.length = typmod >= 4 ? typmod - 4 : 1;
    } else if (typname == u"timestamp" || typname == u"timestamptz") {
        // Here the modifier is the number of fractional digits itself, without the 4 added for the
        // other types, and -1 stands for the default of 6. A column without fractions is reported
        // as DATE, since Oracle's DATE holds the time down to the second.
        const int p = typmod < 0 ? 6 : typmod;
        c.type = p == 0 ? QStringLiteral("DATE") : QStringLiteral("TIMESTAMP(%1)").arg(p);
    } else if (typname == u"text") {
        c.type = QStringLiteral("CLOB");
    } else if (typname == u"bytea") {
        c.type = QStringLiteral("BLOB");
    } else if (typname == u"float8" || typname == u"float4") {
        c.type = QStringLiteral("FLOAT");
    } else {
        // A type without a counterpart above keeps its PostgreSQL name, bool as BOOL, with length
        // and precision left at 0.
        c.type = typname.toUpper();
    }
}

// The comments table may be absent, and a SELECT naming a missing table fails in SQLite, so its
// presence is asked first.
bool sqliteHasComments(Session &s) {
    Query q(s, QStringLiteral("SELECT count(*) FROM %1.sqlite_master "
                              "WHERE type = 'table' AND name = 'DBL_COMMENTS'")
                   .arg(s.schema()));
    return q.scalar(q.sql()).toInt() > 0;
}

// Table and column are bound as given, so callers pass the upper-case forms; the column "*" holds
// the comment of the table itself. Each call repeats the check for the comments table.
QString sqliteComment(Session &s, const QString &table, const QString &column) {
    if (!sqliteHasComments(s))
        return {};
    Query q(s, QStringLiteral("SELECT COMMENTS FROM %1.DBL_COMMENTS "
                              "WHERE TABLE_NAME = :T AND COLUMN_NAME = :C")
                   .arg(s.schema()));
    q.bind(QStringLiteral("T"), table);
    q.bind(QStringLiteral("C"), column);
    return q.scalar(q.sql()).toString();
}

} // namespace

// Views count here as well as tables, whereas tables() lists tables only.
bool Dictionary::tableExists(const QString &table) const {
    Query q(s_);
    if (isPg(s_)) {
        q.setSql(QStringLiteral("SELECT count(*) FROM pg_class c JOIN pg_namespace n "
                                "ON n.oid = c.relnamespace WHERE n.nspname = :S AND "
                                "c.relname = :T AND c.relkind IN ('r', 'v', 'p')"));
        q.bind(QStringLiteral("S"), pgSchema(s_));
    } else {
        // SQLite takes no bound value as the qualifier of a table name, so the schema is written
        // into the text and :S is bound for PostgreSQL only.
        q.setSql(QStringLiteral("SELECT count(*) FROM %1.sqlite_master "
                                "WHERE type IN ('table', 'view') AND upper(name) = :T")
                     .arg(s_.schema()));
    }
    q.bind(QStringLiteral("T"), stored(s_, table));
    return q.scalar(q.sql()).toInt() > 0;
}

QStringList Dictionary::indexColumns(const QString &index) const {
    Query q(s_);
    if (isPg(s_)) {
        // indkey holds the column numbers in index order, so sorting by the place in it gives that
        // order: an index over columns 3 and 1 returns column 3 first. An expression in the index
        // has the number 0 there, matches no column and is left out.
        q.setSql(QStringLiteral(
            "SELECT a.attname FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
            "JOIN pg_namespace n ON n.oid = c.relnamespace "
            "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey) "
            "WHERE n.nspname = :S AND upper(c.relname) = :I "
            "ORDER BY array_position(i.indkey::int2[], a.attnum)"));
        q.bind(QStringLiteral("S"), pgSchema(s_));
    } else {
        q.setSql(QStringLiteral("SELECT name FROM pragma_index_info(:I, :S) ORDER BY seqno"));
        q.bind(QStringLiteral("S"), s_.schema());
    }
    // One upper-case bind serves both backends, as the PostgreSQL query compares upper(relname).
    // Only blanks are trimmed, so the name is expected without a schema prefix.
    q.bind(QStringLiteral("I"), index.trimmed().toUpper());
    q.execute();
    QStringList out;
    while (q.next())
        out << q.field(0).toString().toUpper();
    return out;
}

QStringList Dictionary::sequences() const {
    Query q(s_);
    // information_schema shows just the sequences the connected role has some right on.
    if (isPg(s_)) {
        q.setSql(QStringLiteral("SELECT upper(sequence_name) FROM information_schema.sequences "
                                "WHERE sequence_schema = :S ORDER BY 1"));
        q.bind(QStringLiteral("S"), pgSchema(s_));
    } else {
        // SQLite keeps the layer's sequences as rows of its table DBL_SEQUENCES.
        Query t(s_, QStringLiteral("SELECT count(*) FROM %1.sqlite_master WHERE type = 'table' "
                                   "AND name = 'DBL_SEQUENCES'")
                        .arg(s_.schema()));
        // Without the table there are no sequences yet; the empty list is returned before a query
        // on the missing table could fail.
        if (t.scalar(t.sql()).toInt() == 0)
            return {};
        q.setSql(
            QStringLiteral("SELECT upper(NAME) FROM %1.DBL_SEQUENCES ORDER BY 1").arg(s_.schema()));
    }
    q.execute();
    QStringList out;
    while (q.next())
        out << q.field(0).toString();
    return out;
}

bool Dictionary::sequenceExists(const QString &sequence) const {
    QString name = sequence.trimmed().toUpper();
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot >= 0)
        name = name.mid(dot + 1);
    // The whole list is read on each call, so a caller with many names to check does better to
    // take sequences() once.
    return sequences().contains(name);
}

bool Dictionary::schemaExists(const QString &schema) const {
    if (!isPg(s_))
        return schema.compare(s_.schema(), Qt::CaseInsensitive) == 0;
    Query q(s_, QStringLiteral("SELECT count(*) FROM pg_namespace WHERE upper(nspname) = :S"));
    q.bind(QStringLiteral("S"), schema.trimmed().toUpper());
    return q.scalar(q.sql()).toInt() > 0;
}

QStringList Dictionary::tables() const {
    Query q(s_);
    if (isPg(s_)) {
        q.setSql(QStringLiteral("SELECT c.relname FROM pg_class c JOIN pg_namespace n "
                                "ON n.oid = c.relnamespace WHERE n.nspname = :S AND "
                                "c.relkind IN ('r', 'p') ORDER BY 1"));
        q.bind(QStringLiteral("S"), pgSchema(s_));
    } else {
        q.setSql(QStringLiteral("SELECT name FROM %1.sqlite_master WHERE type = 'table' "
                                "AND name NOT LIKE 'sqlite%' ORDER BY 1")
                     .arg(s_.schema()));
    }
    q.execute();
    QStringList out;
    while (q.next()) {
        const QString name = q.field(0).toString().toUpper();
        // Tables with this prefix, such as DBL_SEQUENCES and DBL_COMMENTS, belong to the layer and
        // are kept out of the list on both backends.
        if (!name.startsWith(QLatin1String("DBL_")))
            out << name;
    }
    return out;
}

QVector<ColumnInfo> Dictionary::columns(const QString &table) const {
    QVector<ColumnInfo> out;
    const QString t = stored(s_, table);
    Query q(s_);
    if (isPg(s_)) {
        // The default is joined with LEFT JOIN so that columns without one stay in. Numbers below
        // 1 are system columns, and a dropped column keeps its catalog row, hence the two
        // conditions at the end. An unknown table gives no rows and so an empty list.
        q.setSql(QStringLiteral(
            "SELECT a.attname, t.typname, a.atttypmod, a.attnotnull, "
            "col_description(c.oid, a.attnum), pg_get_expr(d.adbin, d.adrelid) FROM pg_attribute a "
            "JOIN pg_class c ON c.oid = a.attrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
            "LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
            "JOIN pg_type t ON t.oid = a.atttypid WHERE n.nspname = :S AND c.relname = :T "
            "AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum"));
        q.bind(QStringLiteral("S"), pgSchema(s_));
        q.bind(QStringLiteral("T"), t);
        q.execute();
        while (q.next()) {
            ColumnInfo c;
            c.name = q.field(0).toString().toUpper();
            mapPgType(q.field(1).toString(), q.field(2).toInt(), c);
            c.nullable = !q.field(3).toBool();
            c.comment = q.field(4).toString();
            c.defaultValue = q.field(5).toString();
            // Counted from the rows rather than taken from attnum, which keeps gaps: when the
            // second of three columns was dropped, attnum runs 1, 3 but the positions are 1, 2.
            c.position = int(out.size()) + 1;
            out << c;
        }
        return out;
    }
    q.setSql(QStringLiteral("SELECT name, type, \"notnull\", pk, dflt_value FROM "
                            "pragma_table_info(:T, :S) ORDER BY cid"));
    q.bind(QStringLiteral("T"), t);
    q.bind(QStringLiteral("S"), s_.schema());
    q.execute();
    while (q.next()) {
        ColumnInfo c;
        c.name = q.field(0).toString().toUpper();
        parseDeclared(q.field(1).toString(), c);
        // SQLite does not set notnull for a column merely because it is in the primary key, so pk,
        // its 1-based place in the key or 0, is looked at too.
        c.nullable = q.field(2).toInt() == 0 && q.field(3).toInt() == 0;
        c.defaultValue = q.field(4).toString();
        c.position = int(out.size()) + 1;
        out << c;
    }
    // The comments take two queries a column, the check and the read: 41 in all for a table of 20
    // columns. A caller that needs columns often should keep the result.
    if (sqliteHasComments(s_)) {
        for (ColumnInfo &c : out)
            c.comment = sqliteComment(s_, t, c.name);
    }
    return out;
}

QStringList Dictionary::primaryKey(const QString &table) const {
    Query q(s_);
    if (isPg(s_)) {
        // The columns come in the order of the key, not of the table: PRIMARY KEY (B, A) gives B,
        // A. foreignKeys relies on this when it pairs the columns of a reference.
        q.setSql(
            QStringLiteral("SELECT a.attname FROM pg_index i JOIN pg_class c ON c.oid = i.indrelid "
                           "JOIN pg_namespace n ON n.oid = c.relnamespace "
                           "JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum = ANY(i.indkey) "
                           "WHERE i.indisprimary AND n.nspname = :S AND c.relname = :T "
                           "ORDER BY array_position(i.indkey::int2[], a.attnum)"));
        q.bind(QStringLiteral("S"), pgSchema(s_));
    } else {
        q.setSql(QStringLiteral("SELECT name FROM pragma_table_info(:T, :S) WHERE pk > 0 "
                                "ORDER BY pk"));
        q.bind(QStringLiteral("S"), s_.schema());
    }
    q.bind(QStringLiteral("T"), stored(s_, table));
    q.execute();
    QStringList out;
    while (q.next())
        out << q.field(0).toString().toUpper();
    return out;
}

QVector<ForeignKey> Dictionary::foreignKeys(const QString &table) const {
    const QString t = stored(s_, table);
    Query q(s_);
    if (isPg(s_)) {
        // unnest over both arrays at once pairs each column with the one it refers to, and
        // ORDINALITY keeps the order of the pairs within the key.
        q.setSql(QStringLiteral(
            "SELECT con.conname, rc.relname, a.attname, ra.attname FROM pg_constraint con "
            "JOIN pg_class c ON c.oid = con.conrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
            "JOIN pg_class rc ON rc.oid = con.confrelid "
            "CROSS JOIN LATERAL unnest(con.conkey, con.confkey) WITH ORDINALITY AS k(col, refcol, "
            "ord) "
            "JOIN pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = k.col "
            "JOIN pg_attribute ra ON ra.attrelid = con.confrelid AND ra.attnum = k.refcol "
            "WHERE con.contype = 'f' AND n.nspname = :S AND c.relname = :T "
            "ORDER BY con.conname, k.ord"));
        q.bind(QStringLiteral("S"), pgSchema(s_));
    } else {
        // SQLite keeps no constraint names: the key is named after the table and its number.
        q.setSql(QStringLiteral("SELECT 'FK_' || :T || '_' || id, \"table\", \"from\", \"to\" "
                                "FROM pragma_foreign_key_list(:T, :S) ORDER BY id, seq"));
        q.bind(QStringLiteral("S"), s_.schema());
    }
    q.bind(QStringLiteral("T"), t);
    q.execute();
    QVector<ForeignKey> out;
    while (q.next()) {
        const QString name = q.field(0).toString().toUpper();
        // The queries sort by key, so the rows of one key are adjacent and a new name starts the
        // next. A key of two columns gives two rows, gathered into one entry.
        if (out.isEmpty() || out.last().name != name) {
            ForeignKey fk;
            fk.name = name;
            fk.refTable = q.field(1).toString().toUpper();
            out << fk;
        }
        out.last().columns << q.field(2).toString().toUpper();
        out.last().refColumns << q.field(3).toString().toUpper();
    }
    // A SQLite reference written without columns reports NULL for them, which arrives here as an
    // empty name and means the primary key of the other table. This waits until the rows are read:
    // filled in at the first row of a two-column key, the list would get the second row's blank
    // appended.
    for (ForeignKey &fk : out) {
        if (fk.refColumns.contains(QString()))
            fk.refColumns = primaryKey(fk.refTable);
    }
    return out;
}

QString Dictionary::tableComment(const QString &table) const {
    if (!isPg(s_))
        return sqliteComment(s_, stored(s_, table), QStringLiteral("*"));
    Query q(s_, QStringLiteral("SELECT obj_description(c.oid, 'pg_class') FROM pg_class c "
                               "JOIN pg_namespace n ON n.oid = c.relnamespace "
                               "WHERE n.nspname = :S AND c.relname = :T"));
    q.bind(QStringLiteral("S"), pgSchema(s_));
    q.bind(QStringLiteral("T"), stored(s_, table));
    return q.scalar(q.sql()).toString();
}

// Sorted and without duplicates, the same set of tables gives the same text in whatever order it
// was passed: "orders", "app.items" and "ORDERS" become "ITEMS,ORDERS". The PostgreSQL query
// splits it at the commas again.
DictionaryStamp::DictionaryStamp(Session &s, const QStringList &tables) : s_(s) {
    QStringList names;
    for (const QString &t : tables)
        names << stored(s, t).toUpper();
    names.sort();
    names.removeDuplicates();
    tables_ = names.join(u',');
}

// Defined here because the header only declares Query, and unique_ptr needs the complete type to
// delete it.
DictionaryStamp::~DictionaryStamp() = default;

QByteArray DictionaryStamp::read() {
    if (!q_) {
        // SQLite counts the changes of a file's schema in its header; PostgreSQL keeps no such
        // count, so its reading is the tables' column types themselves.
        q_ = std::make_unique<Query>(
            s_, isPg(s_) ? QStringLiteral(
                               "SELECT string_agg(c.relname || '.' || a.attname || ':' || "
                               "a.atttypid || ':' || a.atttypmod, ',' ORDER BY c.relname, "
                               "a.attnum) FROM pg_attribute a "
                               "JOIN pg_class c ON c.oid = a.attrelid "
                               "JOIN pg_namespace n ON n.oid = c.relnamespace "
                               "WHERE n.nspname = :S AND c.relname = ANY(string_to_array(:T, ',')) "
                               "AND a.attnum > 0 AND NOT a.attisdropped")
                         : QStringLiteral("PRAGMA %1.schema_version").arg(s_.schema()));
        if (isPg(s_)) {
            q_->bind(QStringLiteral("S"), pgSchema(s_));
            q_->bind(QStringLiteral("T"), tables_.toLower());
        }
    }
    q_->execute();
    // The blank keeps the two parts apart: generation 1 with version 23 and generation 12 with
    // version 3 would otherwise read the same.
    QByteArray out = QByteArray::number(s_.state().generation) + ' ';
    if (q_->next())
        out += q_->field(0).toString().toUtf8();
    // Steps the statement to its end, since a SQLite statement left standing on a row keeps its
    // read transaction open.
    while (q_->next()) {
    }
    return out;
}

} // namespace db
