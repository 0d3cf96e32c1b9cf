// Splitting a schema script into statements and rewriting each one for the session's backend.
#include "ddl.h"

#include <algorithm>
#include <optional>

#include "dialect.h"
#include "dictionary.h"
#include "query.h"
#include "sessionstate.h"

#include <QRegularExpression>
#include <QSet>
#include <sqlite3.h>

namespace db {

namespace {

// 1 when SQLite puts value checks on a temporary table's number and date columns.
const QString TempTableChecksColumn = QStringLiteral("VALUE_CHECKS NUMERIC(1) DEFAULT 1 NOT NULL");

// One piece of the script: its trimmed text and the 1-based line where its first non-space
// character outside a comment stands. applyDdl quotes that line when the statement fails.
struct ScriptStatement {
    QString text;
    int line = 0;
};

// Statements end at a ';' that closes a line outside quotes; '--' comments are dropped.
QVector<ScriptStatement> splitScript(const QString &script) {
    // The script is read in one pass that carries the open quote, the text gathered so far and the
    // line of its first character. Line breaks are counted before the quote test, so a literal
    // spanning lines does not shift the numbers of later statements.
    QVector<ScriptStatement> out;
    QString cur;
    int line = 1, startLine = 1;
    QChar quote;
    const qsizetype n = script.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = script.at(i);
        if (c == u'\n')
            ++line;
        // Inside quotes a ';' or '--' is plain text. A doubled quote needs no case of its own: the
        // first one closes the literal and the second opens it again at once, with both copied.
        if (!quote.isNull()) {
            cur += c;
            if (c == quote)
                quote = QChar();
            continue;
        }
        // The skip stops before the line break, so the next turn of the loop still counts it and
        // copies it, which keeps the words on either side of the comment apart.
        if (c == u'-' && i + 1 < n && script.at(i + 1) == u'-') {
            while (i + 1 < n && script.at(i + 1) != u'\n')
                ++i;
            continue;
        }
        if (c == u'\'' || c == u'"')
            quote = c;
        // Blanks after the ';' are passed over to see whether the line ends there. In "A; B" the
        // ';' stays part of the statement, while "A;" followed by a line break, the end of the
        // script or a '--' comment ends it.
        if (c == u';') {
            qsizetype j = i + 1;
            while (j < n && script.at(j) != u'\n' && script.at(j).isSpace())
                ++j;
            if (j >= n || script.at(j) == u'\n' ||
                (j + 1 < n && script.at(j) == u'-' && script.at(j + 1) == u'-')) {
                if (!cur.trimmed().isEmpty())
                    out.append({cur.trimmed(), startLine});
                cur.clear();
                continue;
            }
        }
        if (cur.trimmed().isEmpty() && !c.isSpace())
            startLine = line;
        cur += c;
    }
    // The last statement may go without its ';'.
    if (!cur.trimmed().isEmpty())
        out.append({cur.trimmed(), startLine});
    return out;
}

// Top-level pieces of a comma-separated list.
QStringList splitTopLevel(const QString &text) {
    // Commas inside parentheses or quotes do not split: "A NUMBER(10,2), B DATE" gives "A
    // NUMBER(10,2)" and "B DATE". The parentheses themselves stay in the pieces.
    QStringList items;
    int depth = 0;
    QChar quote;
    QString cur;
    for (QChar c : text) {
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
        } else if (c == u'\'' || c == u'"') {
            quote = c;
        } else if (c == u'(') {
            ++depth;
        } else if (c == u')') {
            --depth;
        } else if (c == u',' && depth == 0) {
            items << cur.trimmed();
            cur.clear();
            continue;
        }
        cur += c;
    }
    // An empty last piece is dropped, so an empty text gives an empty list; an empty piece between
    // two commas is kept.
    if (!cur.trimmed().isEmpty())
        items << cur.trimmed();
    return items;
}

// Index of the ')' closing the '(' at open, or -1.
qsizetype closingParen(const QString &s, qsizetype open) {
    // The scan begins on the opening parenthesis itself, which raises the depth to 1, so open must
    // be the index of a '('. Parentheses within quotes are not counted, and -1 also results when
    // the text ends inside a quote.
    int depth = 0;
    QChar quote;
    for (qsizetype i = open; i < s.size(); ++i) {
        const QChar c = s.at(i);
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
        } else if (c == u'\'' || c == u'"') {
            quote = c;
        } else if (c == u'(') {
            ++depth;
        } else if (c == u')' && --depth == 0) {
            return i;
        }
    }
    return -1;
}

// The patterns of this unit run over definitions that span several lines, hence '.' matches line
// breaks too. Case is ignored, since scripts may write keywords either way.
QRegularExpression rx(const char *pattern) {
    return QRegularExpression(QString::fromLatin1(pattern),
                              QRegularExpression::CaseInsensitiveOption |
                                  QRegularExpression::DotMatchesEverythingOption);
}

// The form in which names are compared and stored here: without schema, without quotes, upper
// case. For example app."Order" becomes ORDER.
QString bareName(const QString &name) {
    QString n = name.trimmed();
    const qsizetype dot = n.lastIndexOf(u'.');
    if (dot >= 0)
        n = n.mid(dot + 1);
    if (n.startsWith(u'"') && n.endsWith(u'"'))
        n = n.mid(1, n.size() - 2);
    return n.toUpper();
}

// The kind of value SQLite must check in a column of the Oracle type: detail::NumberCheck,
// detail::DateCheck, or none.
const char *checkedKind(const QString &oracleType) {
    // Just the leading word is taken, so NUMBER(10,2) counts as NUMBER and TIMESTAMP(6) as
    // TIMESTAMP. Both the script's types (valueCheck) and the types read back from the database
    // (addValueTriggers) come through here.
    static const QRegularExpression typeName = rx(R"(^\s*([A-Za-z_]+))");
    const QString type = typeName.match(oracleType).captured(1).toUpper();
    static const QSet<QString> numbers{QStringLiteral("NUMBER"),  QStringLiteral("NUMERIC"),
                                       QStringLiteral("DECIMAL"), QStringLiteral("INTEGER"),
                                       QStringLiteral("INT"),     QStringLiteral("SMALLINT"),
                                       QStringLiteral("FLOAT"),   QStringLiteral("BINARY_DOUBLE")};
    if (numbers.contains(type))
        return detail::NumberCheck;
    if (type == u"DATE" || type == u"TIMESTAMP")
        return detail::DateCheck;
    // Null tells the callers to leave the column without a check.
    return nullptr;
}

// The condition a value of the kind meets in SQLite (column: how the SQL names it). The '+0
// days' makes SQLite work a date out (31 February becomes 3 March) instead of echoing it; the
// text's length picks the one form to compare with, so that a bulk write pays one call. A
// number's type is told by a CASE: in a CHECK, SQLite builds the table of an IN list of
// constants again for every row it tests (three times slower for a write of number columns).
QString valueCondition(const char *kind, const QString &column) {
    if (kind == detail::NumberCheck)
        return QStringLiteral("CASE typeof(%1) WHEN 'integer' THEN 1 WHEN 'real' THEN 1 WHEN "
                              "'null' THEN 1 ELSE 0 END")
            .arg(column);
    // A text of any other length matches no WHEN, and the CASE gives NULL. Without coalesce that
    // NULL would let the value through, because a CHECK passes on NULL and the triggers' WHERE NOT
    // (...) would not fire. For '2023-02-31' the date works out as '2023-03-03', which differs
    // from the text, so it is refused.
    return QStringLiteral("%1 IS NULL OR (typeof(%1) = 'text' AND "
                          "coalesce(CASE length(%1) WHEN 19 THEN %1 = datetime(%1, '+0 days') "
                          "WHEN 10 THEN %1 = date(%1, '+0 days') "
                          "WHEN 23 THEN %1 = strftime('%Y-%m-%d %H:%M:%f', %1, '+0 days') END, "
                          "0))")
        .arg(column);
}

// Rewrites the inside of a CREATE TABLE, and the names and column lists of other statements, for
// the session's backend; it builds text and runs nothing. A body goes through items() to item(),
// which hands each piece to column() or tableConstraint(), and both pass foreign keys to
// references(). It keeps references to the session and its state, so it must not outlive them.
class DdlWriter {
public:
    explicit DdlWriter(Session &s, bool valueChecks = true)
        : s_(s), st_(s.state()), pg_(s.backend() == Backend::PostgreSQL),
          valueChecks_(valueChecks) {}

    // A schema written in the script is cut off first, so the qualified name depends on the
    // session and not on the script.
    QString table(const QString &name) const { return st_.qualified(bareName(name)); }

    // For the lists of keys and indexes: the leading name of each piece is quoted when it is
    // reserved, and what follows it, such as DESC, is kept. An expression such as UPPER(NAME)
    // matches with UPPER as its name and passes unchanged, UPPER being no reserved word.
    QString columnList(const QString &cols) const {
        QStringList out;
        for (const QString &c : splitTopLevel(cols)) {
            static const QRegularExpression re = rx(R"(^("[^"]+"|[\w$#]+)(.*)$)");
            const auto m = re.match(c);
            out << (m.hasMatch() ? quoteName(m.captured(1)) + m.captured(2) : c);
        }
        return out.join(QStringLiteral(", "));
    }

    // A named constraint is tried first: its name is kept as written and the rest is rewritten
    // like an unnamed one.
    QString item(const QString &text) const {
        static const QRegularExpression constraint = rx(R"(^CONSTRAINT\s+(\S+)\s+(.*)$)");
        const auto m = constraint.match(text);
        if (m.hasMatch())
            return QStringLiteral("CONSTRAINT ") + m.captured(1) + u' ' +
                   tableConstraint(m.captured(2));
        // The word boundary keeps a column such as UNIQUE_ID or CHECKED from being taken for a
        // constraint, since '_' and letters continue the word.
        static const QRegularExpression keyword = rx(R"(^(PRIMARY|UNIQUE|FOREIGN|CHECK)\b)");
        if (keyword.match(text).hasMatch())
            return tableConstraint(text);
        return column(text);
    }

    QString items(const QString &body) const {
        QStringList out;
        for (const QString &i : splitTopLevel(body))
            out << item(i);
        return out.join(QStringLiteral(",\n    "));
    }

    QString tableConstraint(const QString &text) const {
        // The list is matched up to the first ')', and what follows it is appended unchanged.
        static const QRegularExpression keyRe = rx(R"(^(PRIMARY\s+KEY|UNIQUE)\s*\((.*?)\)(.*)$)");
        auto m = keyRe.match(text);
        if (m.hasMatch())
            return m.captured(1).toUpper() + QStringLiteral(" (") + columnList(m.captured(2)) +
                   u')' + m.captured(3);
        static const QRegularExpression fkRe =
            rx(R"(^FOREIGN\s+KEY\s*\((.*?)\)\s*(REFERENCES.*)$)");
        m = fkRe.match(text);
        if (m.hasMatch())
            return QStringLiteral("FOREIGN KEY (") + columnList(m.captured(1)) +
                   QStringLiteral(") ") + references(m.captured(2));
        // A CHECK condition goes to both backends as written, so its expression has to be valid on
        // each one in use.
        return text;
    }

    QString references(const QString &text) const {
        // The column list is optional; without one the reference points at the primary key of the
        // other table, and none is added.
        static const QRegularExpression re = rx(R"(REFERENCES\s+([\w$#."]+)\s*(?:\((.*?)\))?)");
        QString out = text;
        const auto m = re.match(text);
        if (!m.hasMatch())
            return out;
        // SQLite's syntax takes no schema name after REFERENCES and looks for the table in the
        // schema of the referring one; PostgreSQL gets the qualified name.
        const QString target = pg_ ? table(m.captured(1)) : bareName(m.captured(1));
        QString repl = QStringLiteral("REFERENCES ") + target;
        if (m.capturedLength(2))
            repl += QStringLiteral(" (") + columnList(m.captured(2)) + u')';
        // Just the matched part is replaced, so text before it and clauses after it, such as ON
        // DELETE CASCADE, stay in place.
        out.replace(m.capturedStart(), m.capturedLength(), repl);
        return out;
    }

    QString column(const QString &text) const {
        // Splits a definition into name, type and rest: "AMOUNT NUMBER(10,2) DEFAULT 0 NOT NULL"
        // gives AMOUNT, NUMBER(10,2) and " DEFAULT 0 NOT NULL". LONG RAW is listed apart because
        // it is a type of two words; otherwise RAW would fall into the rest.
        static const QRegularExpression re =
            rx(R"(^("[^"]+"|[\w$#]+)\s+((?:LONG\s+RAW|[A-Za-z][\w]*)(?:\s*\([^)]*\))?)(.*)$)");
        const auto m = re.match(text);
        if (!m.hasMatch())
            return text;
        const QString name = quoteName(m.captured(1));
        QString out =
            name + u' ' + s_.dialect().columnType(m.captured(2)) + columnRest(m.captured(3));
        // The kind of check is chosen from the type in the script, not from the mapped one. The
        // constraint goes last, after the column's own default and constraints.
        if (!pg_ && valueChecks_)
            out += valueCheck(name, m.captured(2));
        return out;
    }

    // SQLite keeps any value in any column: a number or date column refuses a text that is
    // no number or no date of the layer's form, as PostgreSQL refuses it on input. The
    // constraint's name tells the error which column and what kind of value.
    static QString valueCheck(const QString &name, const QString &oracleType) {
        const char *kind = checkedKind(oracleType);
        if (!kind)
            return {};
        // addValueTriggers looks for this same quoted "kind COLUMN" name in the stored table text
        // to see whether a column is already checked, so the two forms must change together.
        return QStringLiteral(" CONSTRAINT \"%1 %2\" CHECK (%3)")
            .arg(QLatin1String(kind), bareName(name), valueCondition(kind, name));
    }

    QString columnRest(const QString &rest) const {
        QString out = rest;
        static const QRegularExpression now = rx(R"(\b(SYSDATE|SYSTIMESTAMP|CURRENT_TIMESTAMP)\b)");
        const QString ts = s_.dialect().currentTimestamp();
        // SQLite accepts an expression as a default only in parentheses; PostgreSQL takes it bare.
        out.replace(now, pg_ ? ts : u'(' + ts + u')');
        // A key given by the database: the next value of its sequence (SQLite: our nextval).
        static const QRegularExpression nextval = rx(R"(\bDEFAULT\s+([\w$#."]+)\.NEXTVAL\b)");
        // A schema before the sequence is dropped: on SQLite DEFAULT APP.SEQ_X.NEXTVAL becomes
        // DEFAULT (nextval('SEQ_X')), again in parentheses as an expression, while PostgreSQL gets
        // the name qualified for the session.
        const auto seq = nextval.match(out);
        if (seq.hasMatch()) {
            const QString name = bareName(seq.captured(1));
            out.replace(seq.capturedStart(), seq.capturedLength(),
                        pg_ ? QStringLiteral("DEFAULT nextval('%1')").arg(st_.qualified(name))
                            : QStringLiteral("DEFAULT (nextval('%1'))").arg(name));
        }
        // A foreign key written within the column's own definition is rewritten the same way as
        // one written as a table constraint.
        if (out.contains(QLatin1String("REFERENCES"), Qt::CaseInsensitive))
            out = references(out);
        return out;
    }

private:
    Session &s_;
    detail::SessionState &st_;
    bool pg_;
    // Read on SQLite only; on PostgreSQL the flag changes nothing in the text.
    bool valueChecks_;
};

void exec(Session &s, const QString &sql) {
    Query q(s);
    q.execute(sql);
}

// A permanent table is created at once. A temporary one is first recorded in DBL_TEMPTABLES, from
// which createDeclaredTemporaryTable can make it again in another session, and is then created in
// this one.
void createTable(Session &s, const DdlWriter &w, const QString &stmt, bool temporary) {
    const qsizetype open = stmt.indexOf(u'(');
    const qsizetype close = open < 0 ? -1 : closingParen(stmt, open);
    if (close < 0)
        throw DbError(DbError::Generic, QStringLiteral("Нет списка столбцов"), stmt);
    static const QRegularExpression nameRe = rx(R"(TABLE\s+([\w$#."]+)\s*$)");
    // The name has to stand right before the first '(', so the pattern is anchored to the end of
    // the text before it.
    const auto m = nameRe.match(stmt.left(open));
    if (!m.hasMatch())
        throw DbError(DbError::Generic, QStringLiteral("Нет имени таблицы"), stmt);
    const QString name = bareName(m.captured(1));
    const QString body = stmt.mid(open + 1, close - open - 1);
    if (!temporary) {
        // The statement is built anew from name and body, so whatever the script writes after the
        // closing parenthesis of a permanent table is left out.
        exec(s, QStringLiteral("CREATE TABLE %1 (\n    %2\n)").arg(w.table(name), w.items(body)));
        return;
    }
    // A schema made before temporary tables could go without value checks gets the column.
    const QVector<ColumnInfo> columns = Dictionary(s).columns(QStringLiteral("DBL_TEMPTABLES"));
    if (std::none_of(columns.begin(), columns.end(),
                     [](const ColumnInfo &c) { return c.name == u"VALUE_CHECKS"; }))
        exec(s, QStringLiteral("ALTER TABLE %1 ADD COLUMN %2")
                    .arg(w.table("DBL_TEMPTABLES"), TempTableChecksColumn));
    // The clauses of a temporary table are looked for after its column list, so a column whose
    // name holds PRESERVE does not count.
    const QString tail = stmt.mid(close);
    // Rows go at commit unless the script asks to preserve them, which is also Oracle's default
    // for a global temporary table.
    const bool deleteRows = !tail.contains(QLatin1String("PRESERVE"), Qt::CaseInsensitive);
    static const QRegularExpression unchecked = rx(R"(\bWITHOUT\s+VALUE\s+CHECKS\b)");
    const bool valueChecks = !unchecked.match(tail).hasMatch();
    // NAME is the primary key of the list, so the former entry is removed first; running the
    // script again replaces the declaration instead of violating the key.
    Query del(s,
              QStringLiteral("DELETE FROM %1 WHERE NAME = :NAME").arg(w.table("DBL_TEMPTABLES")));
    del.bind(QStringLiteral("NAME"), name);
    del.execute();
    Query ins(s, QStringLiteral("INSERT INTO %1 (NAME, COLUMNS, DELETE_ON_COMMIT, VALUE_CHECKS) "
                                "VALUES (:NAME, :COLUMNS, :DEL, :CHECKS)")
                     .arg(w.table("DBL_TEMPTABLES")));
    ins.bind(QStringLiteral("NAME"), name);
    // The columns are stored as the script writes them, not as rewritten for the backend.
    // detail::createTemporaryTable below gets the same raw text, as it does later from
    // createDeclaredTemporaryTable.
    ins.bind(QStringLiteral("COLUMNS"), body.trimmed());
    ins.bind(QStringLiteral("DEL"), deleteRows ? 1 : 0);
    ins.bind(QStringLiteral("CHECKS"), valueChecks ? 1 : 0);
    ins.execute();
    detail::createTemporaryTable(s, name, body, deleteRows, valueChecks);
}

void comment(Session &s, const DdlWriter &w, const QRegularExpressionMatch &m) {
    const bool onColumn = m.captured(1).compare(QLatin1String("COLUMN"), Qt::CaseInsensitive) == 0;
    QString target = m.captured(2);
    QString text = m.captured(3);
    // The literal's doubled quotes are undone once here, because the text is then either quoted
    // afresh for PostgreSQL or bound as a plain value for SQLite.
    text.replace(QLatin1String("''"), QLatin1String("'"));
    QString table = target, column;
    if (onColumn) {
        // The last dot parts the column from its table: for APP.ORDERS.NAME the column is NAME,
        // and bareName then cuts APP.ORDERS down to ORDERS.
        const qsizetype dot = target.lastIndexOf(u'.');
        table = target.left(dot);
        column = bareName(target.mid(dot + 1));
    }
    table = bareName(table);
    if (s.backend() == Backend::PostgreSQL) {
        const QString what =
            onColumn ? QStringLiteral("COLUMN %1.%2").arg(w.table(table), quoteName(column))
                     : QStringLiteral("TABLE %1").arg(w.table(table));
        exec(s, QStringLiteral("COMMENT ON %1 IS %2").arg(what, detail::quoteLiteral(text)));
        return;
    }
    // SQLite has no COMMENT ON, so the text goes into DBL_COMMENTS. The key is table and column,
    // hence a second comment on the same target replaces the first.
    Query q(s, QStringLiteral("INSERT OR REPLACE INTO %1 (TABLE_NAME, COLUMN_NAME, COMMENTS) "
                              "VALUES (:T, :C, :TEXT)")
                   .arg(w.table("DBL_COMMENTS")));
    q.bind(QStringLiteral("T"), table);
    // COLUMN_NAME is part of the key and may not be null, so '*', which is no column's plain name,
    // marks the comment of the table itself.
    q.bind(QStringLiteral("C"), onColumn ? column : QStringLiteral("*"));
    q.bind(QStringLiteral("TEXT"), text);
    q.execute();
}

// Tries the known forms in turn and rewrites the one that matches. A statement that matches none
// runs exactly as written, without mapping of types or names.
void applyStatement(Session &s, const DdlWriter &w, const QString &stmt) {
    static const QRegularExpression gtt = rx(R"(^CREATE\s+GLOBAL\s+TEMPORARY\s+TABLE\b)");
    static const QRegularExpression table = rx(R"(^CREATE\s+TABLE\b)");
    // The column group runs to the last ')' and nothing but blanks may follow it, so an expression
    // with parentheses of its own stays whole. An index statement with further clauses does not
    // match and runs as written.
    static const QRegularExpression index =
        rx(R"(^CREATE\s+(UNIQUE\s+)?INDEX\s+([\w$#."]+)\s+ON\s+([\w$#."]+)\s*\((.*)\)\s*$)");
    static const QRegularExpression sequence = rx(R"(^CREATE\s+SEQUENCE\s+([\w$#."]+)(.*)$)");
    static const QRegularExpression startWith = rx(R"(START\s+WITH\s+(-?\d+))");
    static const QRegularExpression commentRe =
        rx(R"(^COMMENT\s+ON\s+(COLUMN|TABLE)\s+([\w$#."]+)\s+IS\s+'(.*)'\s*$)");
    static const QRegularExpression view =
        rx(R"(^CREATE\s+(?:OR\s+REPLACE\s+)?VIEW\s+([\w$#."]+)\s+AS\s+(.*)$)");
    const bool pg = s.backend() == Backend::PostgreSQL;
    if (gtt.match(stmt).hasMatch())
        return createTable(s, w, stmt, true);
    if (table.match(stmt).hasMatch())
        return createTable(s, w, stmt, false);
    QRegularExpressionMatch m = index.match(stmt);
    if (m.hasMatch()) {
        const QString name = bareName(m.captured(2));
        const QString on = bareName(m.captured(3));
        const QString unique = m.capturedLength(1) ? QStringLiteral("UNIQUE ") : QString();
        const QString cols = w.columnList(m.captured(4));
        // The schema stands in different places: PostgreSQL puts an index in the schema of its
        // table and allows none on the index name, while SQLite wants it on the index name and
        // none on the table.
        exec(
            s,
            pg ? QStringLiteral("CREATE %1INDEX %2 ON %3 (%4)").arg(unique, name, w.table(on), cols)
               : QStringLiteral("CREATE %1INDEX %2 ON %3 (%4)")
                     .arg(unique, w.table(name), on, cols));
        return;
    }
    m = sequence.match(stmt);
    if (m.hasMatch()) {
        // Of the sequence's options just START WITH is read, a negative number included; without
        // it the sequence starts at 1.
        const auto start = startWith.match(m.captured(2));
        s.dialect().createSequence(s, bareName(m.captured(1)),
                                   start.hasMatch() ? start.captured(1).toLongLong() : 1);
        return;
    }
    m = commentRe.match(stmt);
    if (m.hasMatch())
        return comment(s, w, m);
    m = view.match(stmt);
    if (m.hasMatch()) {
        const QString name = w.table(m.captured(1));
        // SQLite knows no CREATE OR REPLACE VIEW, so the old view is dropped first to let the
        // script run again.
        if (!pg)
            exec(s, QStringLiteral("DROP VIEW IF EXISTS ") + name);
        // The three parts go in by one arg() call, so a "%1" inside the view's own text is not
        // taken for a place to fill.
        exec(s, QStringLiteral("CREATE %1VIEW %2 AS %3")
                    .arg(pg ? QStringLiteral("OR REPLACE ") : QString(), name, m.captured(2)));
        return;
    }
    exec(s, stmt);
}

// One list serves both backends, so a name is quoted alike on either. The words must be in upper
// case, as isReservedWord looks them up that way, and each line of the literal but the last must
// end in a space, or two words would run together.
const QSet<QString> &reservedWords() {
    static const QSet<QString> words = [] {
        QSet<QString> w;
        const char *list =
            "ADD ALL ALTER ANALYSE ANALYZE AND ANY ARRAY AS ASC ASYMMETRIC AUTHORIZATION "
            "AUTOINCREMENT BETWEEN BINARY BOTH CASE CAST CHECK COLLATE COLLATION COLUMN COMMIT "
            "CONCURRENTLY CONSTRAINT CREATE CROSS CURRENT_CATALOG CURRENT_DATE CURRENT_ROLE "
            "CURRENT_SCHEMA CURRENT_TIME CURRENT_TIMESTAMP CURRENT_USER DEFAULT DEFERRABLE "
            "DELETE DESC DISTINCT DO DROP ELSE END ESCAPE EXCEPT EXISTS FALSE FETCH FOR FOREIGN "
            "FREEZE FROM FULL GRANT GROUP HAVING ILIKE IN INDEX INITIALLY INNER INSERT INTERSECT "
            "INTO IS ISNULL JOIN LATERAL LEADING LEFT LIKE LIMIT LOCALTIME LOCALTIMESTAMP "
            "NATURAL NOT NOTHING NOTNULL NULL OFFSET ON ONLY OR ORDER OUTER OVERLAPS PLACING "
            "PRIMARY REFERENCES RETURNING RIGHT SELECT SESSION_USER SET SIMILAR SOME SYMMETRIC "
            "TABLE TABLESAMPLE THEN TO TRAILING TRANSACTION TRUE UNION UNIQUE UPDATE USER USING "
            "VALUES VARIADIC VERBOSE WHEN WHERE WINDOW WITH";
        for (const QString &word : QString::fromLatin1(list).split(u' '))
            w.insert(word);
        return w;
    }();
    return words;
}

} // namespace

bool isReservedWord(const QString &name) {
    return reservedWords().contains(name.toUpper());
}

// Reserved names come back quoted in upper case (order gives "ORDER"), others unchanged.
// PostgreSQL folds unquoted names to lower case but keeps quoted ones, so such a column must be
// named in this same form wherever SQL refers to it.
QString quoteName(const QString &name) {
    if (name.startsWith(u'"'))
        return name.toUpper();
    return isReservedWord(name) ? u'"' + name.toUpper() + u'"' : name;
}

// The rewriting of a bare column list, without the parentheses around it, for code that builds its
// own CREATE statement. Turning valueChecks off leaves out the CHECKs that SQLite columns would
// get.
QString mapColumnList(Session &s, const QString &columnsDdl, bool valueChecks) {
    return DdlWriter(s, valueChecks).items(columnsDdl);
}

// Creates the layer's own tables where they do not exist yet, so it may run before each script.
// Sequences and comments need tables on SQLite alone, PostgreSQL having both itself; the list of
// temporary tables is kept on either.
void ensureLayerTables(Session &s) {
    const QString schema = s.schema();
    QStringList ddl;
    if (s.backend() == Backend::SQLite) {
        ddl << QStringLiteral("CREATE TABLE IF NOT EXISTS %1.DBL_SEQUENCES ("
                              "NAME VARCHAR2(128) PRIMARY KEY, VALUE NUMBER NOT NULL)")
            << QStringLiteral(
                   "CREATE TABLE IF NOT EXISTS %1.DBL_COMMENTS ("
                   "TABLE_NAME VARCHAR2(128) NOT NULL, COLUMN_NAME VARCHAR2(128) NOT NULL, "
                   "COMMENTS CLOB, PRIMARY KEY (TABLE_NAME, COLUMN_NAME))");
    }
    // The first argument puts "%1" back in its own place, so that this text, like the other two,
    // still has the schema to be filled in by the loop below.
    ddl << QStringLiteral(
               "CREATE TABLE IF NOT EXISTS %1.DBL_TEMPTABLES (NAME VARCHAR(128) PRIMARY KEY, "
               "COLUMNS %2 NOT NULL, DELETE_ON_COMMIT NUMERIC(1) NOT NULL, %3)")
               .arg(QStringLiteral("%1"),
                    s.backend() == Backend::SQLite ? QStringLiteral("CLOB")
                                                   : QStringLiteral("text"),
                    TempTableChecksColumn);
    // On PostgreSQL the schema goes in lower case, the form in which applyDdl creates it.
    for (const QString &sql : std::as_const(ddl))
        exec(s, sql.arg(s.backend() == Backend::SQLite ? schema : schema.toLower()));
}

namespace {

using detail::DeclaredTemporaryTable;

// The temporary tables of DBL_TEMPTABLES, all of them or the one named; none when the schema has
// no such list.
QVector<DeclaredTemporaryTable> declaredTemporaryTables(Session &s, const QString &name = {}) {
    const bool pg = s.backend() == Backend::PostgreSQL;
    Query q(s);
    // Asking first avoids a failed SELECT, which on PostgreSQL would abort the running
    // transaction; to_regclass gives NULL for a missing table instead of an error.
    const QVariant found =
        pg ? q.scalar(QStringLiteral("SELECT to_regclass('%1') IS NOT NULL")
                          .arg(s.state().qualified(QStringLiteral("DBL_TEMPTABLES"))))
           : q.scalar(QStringLiteral("SELECT count(*) FROM %1.sqlite_master "
                                     "WHERE type = 'table' AND name = 'DBL_TEMPTABLES'")
                          .arg(s.schema()));
    if (!found.toBool())
        return {};
    // A schema not yet upgraded has no VALUE_CHECKS column: its tables keep their checks.
    QString sql = QStringLiteral("SELECT * FROM %1")
                      .arg(s.state().qualified(QStringLiteral("DBL_TEMPTABLES")));
    // The stored names come from bareName and so are in upper case; the name passed in has to be
    // so as well.
    if (!name.isEmpty()) {
        sql += QStringLiteral(" WHERE NAME = :NAME");
        q.setSql(sql);
        q.bind(QStringLiteral("NAME"), name);
        q.execute();
    } else {
        q.execute(sql);
    }
    const int checks = q.fieldIndex(QStringLiteral("VALUE_CHECKS"));
    QVector<DeclaredTemporaryTable> tables;
    // A missing VALUE_CHECKS column shows as a negative field index and counts as checks on. Names
    // are trimmed and put in upper case to match the keys under which the session state holds
    // them.
    while (q.next())
        tables.append({q.field(QStringLiteral("NAME")).toString().trimmed().toUpper(),
                       q.field(QStringLiteral("COLUMNS")).toString(),
                       q.field(QStringLiteral("DELETE_ON_COMMIT")).toInt() != 0,
                       checks < 0 || q.field(checks).toInt() != 0});
    return tables;
}

} // namespace

// Reads the declarations into the session state in place of the former ones. No temporary table is
// created here; createDeclaredTemporaryTable does that from this list.
void readDeclaredTemporaryTables(Session &s) {
    detail::SessionState &st = s.state();
    st.declaredTemp.clear();
    for (const DeclaredTemporaryTable &t : declaredTemporaryTables(s))
        st.declaredTemp.insert(t.name, t);
}

// Creates in this session a temporary table that some script declared; false when the name is not
// declared, so the caller can treat it as an unknown table.
bool createDeclaredTemporaryTable(Session &s, const QString &name) {
    detail::SessionState &st = s.state();
    const QString key = name.toUpper();
    // value() gives an empty declaration for an unknown key, and its empty name is the sign that
    // the list has to be read from the database.
    DeclaredTemporaryTable t = st.declaredTemp.value(key);
    if (t.name.isEmpty()) { // not read yet, or declared since the session read the list
        const QVector<DeclaredTemporaryTable> found = declaredTemporaryTables(s, key);
        if (found.isEmpty())
            return false;
        t = found.first();
        // On SQLite the declaration found is not kept in the state, so a later call that misses
        // reads DBL_TEMPTABLES again.
        if (s.backend() == Backend::PostgreSQL)
            st.declaredTemp.insert(t.name, t);
    }
    detail::createTemporaryTable(s, t.name, t.columns, t.deleteOnCommit, t.valueChecks);
    return true;
}

// A statement with statements inside it (a trigger's body), which a query refuses as several;
// SQLite only.
static void execCompound(Session &s, const QString &sql) {
    // Goes to the SQLite handle directly, past Query, so there are no binds: values must already
    // stand in the text as quoted literals. A failure is turned into the layer's error with the
    // statement attached.
    sqlite3 *lite = s.state().lite;
    const QByteArray text = sql.toUtf8();
    const int rc = sqlite3_exec(lite, text.constData(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        throw detail::sqliteError(lite, rc, sql);
}

// Gives existing SQLite tables the value checks that new ones get as CHECK constraints: for
// columns without the named constraint, triggers refuse a bad value before the write. Rows already
// stored are not tested.
void addValueTriggers(Session &s) {
    if (s.backend() != Backend::SQLite)
        return;
    const QString schema = s.schema();
    // The list of tables is read to its end and its query closed by the block before any trigger
    // is created, so the schema does not change under an open cursor on it.
    QList<std::pair<QString, QString>> tables;
    {
        Query q(s, QStringLiteral("SELECT name, sql FROM %1.sqlite_master WHERE type = 'table' "
                                  "AND sql IS NOT NULL AND upper(name) NOT LIKE 'SQLITE%' AND "
                                  "upper(name) NOT LIKE 'DBL%'")
                       .arg(schema));
        q.execute();
        while (q.next())
            tables.append({q.field(0).toString(), q.field(1).toString()});
    }
    for (const auto &[table, sql] : std::as_const(tables)) {
        QString body;
        Query columns(s, QStringLiteral("SELECT name, type FROM pragma_table_info(:T, :S)"));
        columns.bind(QStringLiteral("T"), table);
        columns.bind(QStringLiteral("S"), schema);
        columns.execute();
        while (columns.next()) {
            const QString column = columns.field(0).toString().toUpper();
            const char *kind = checkedKind(columns.field(1).toString());
            // Skips columns of kinds that need no check and those whose CHECK, named by
            // DdlWriter::valueCheck, is already in the table's text.
            if (!kind || sql.contains(QStringLiteral("\"%1 %2\"").arg(QLatin1String(kind), column),
                                      Qt::CaseInsensitive))
                continue;
            QString text = detail::badValueText(kind == detail::DateCheck,
                                                QStringLiteral("столбца ") + column);
            // The message becomes a literal inside the trigger, so its quotes are doubled.
            text.replace(u'\'', QStringLiteral("''"));
            // One SELECT for each unchecked column: it yields a row, and so raises the error, when
            // the condition on the new value is false. ABORT undoes the statement that wrote the
            // value and leaves the transaction open.
            body += QStringLiteral("SELECT RAISE(ABORT, '%1') WHERE NOT (%2);\n")
                        .arg(text, valueCondition(kind, QStringLiteral("NEW.\"%1\"").arg(column)));
        }
        if (body.isEmpty())
            continue;
        // A SQLite trigger answers one kind of event, hence two for a table, named for example
        // "ORDERS INSERT VALUES" and "ORDERS UPDATE VALUES". A trigger that already has the name
        // is kept as it stands, even if the table has gained columns since.
        for (const char *verb : {"INSERT", "UPDATE"})
            execCompound(
                s, QStringLiteral("CREATE TRIGGER IF NOT EXISTS %1.\"%2 %3 VALUES\" BEFORE %3 ON "
                                  "\"%2\" BEGIN\n%4END")
                       .arg(schema, table, QLatin1String(verb), body));
    }
}

namespace {

// The column's definition inside a CREATE TABLE text: its start and end, or {-1, -1}.
std::pair<qsizetype, qsizetype> columnDefinition(const QString &create, const QString &column) {
    // Walks the top level of the column list and tests the name at the head of each piece. The
    // range returned starts right after the preceding '(' or ',', blanks included, and its end is
    // the index of the closing ',' or ')', not part of the definition.
    const qsizetype open = create.indexOf(u'(');
    const qsizetype close = open < 0 ? -1 : closingParen(create, open);
    if (close < 0)
        return {-1, -1};
    int depth = 0;
    QChar quote;
    qsizetype start = open + 1;
    // The loop includes the closing parenthesis of the list, which ends the last column; stopping
    // before it would never test that one.
    for (qsizetype i = open + 1; i <= close; ++i) {
        const QChar c = create.at(i);
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
            continue;
        }
        if (c == u'\'' || c == u'"') {
            quote = c;
        } else if (c == u'(') {
            // The decrement happens for each ')': one inside a definition, as in NUMERIC(10),
            // lowers the depth from 1 to 0 and goes on, and the one met at depth 0 is the end of
            // the list.
            ++depth;
        } else if ((c == u')' && depth-- == 0) || (c == u',' && depth == 0)) {
            static const QRegularExpression head = rx(R"(^\s*("[^"]+"|[\w$#]+))");
            const QString name = head.match(create.mid(start, i - start)).captured(1);
            if (!name.isEmpty() && bareName(name) == column.toUpper())
                return {start, i};
            start = i + 1;
        }
    }
    return {-1, -1};
}

// Takes the default out of the table's stored text. The order matters: values are written into the
// rows first, then the text is changed, then the schema version is raised.
void dropSqliteDefault(Session &s, const QString &table, const ColumnInfo &c) {
    const QString schema = s.schema();
    const QString name = bareName(table);
    // SQLite adds a column with a default without touching the rows already there and supplies the
    // default when they are read. Setting the column to itself stores that value in them;
    // otherwise they would read as NULL once the default is gone.
    exec(s, QStringLiteral("UPDATE %1.\"%2\" SET \"%3\" = \"%3\" WHERE \"%3\" IS NOT NULL")
                .arg(schema, name, c.name));
    Query read(s, QStringLiteral("SELECT name, sql FROM %1.sqlite_master WHERE type = 'table' AND "
                                 "upper(name) = :T")
                      .arg(schema));
    read.bind(QStringLiteral("T"), name);
    read.execute();
    // The name is kept as the schema spells it, since the write below compares it exactly, whereas
    // the search here ignores case.
    const QString stored = read.next() ? read.field(0).toString() : QString();
    QString create = read.field(1).toString();
    // Reads the query to its end, so that no statement is still reading sqlite_master when it is
    // changed.
    while (read.next()) {
    }
    const auto [start, end] = columnDefinition(create, c.name);
    // The default is matched literally, and a blank or the end must follow it, so 1 does not match
    // the start of 10. The blanks before DEFAULT belong to the match and those after do not: "A
    // NUMERIC DEFAULT 1 NOT NULL" becomes "A NUMERIC NOT NULL".
    const QRegularExpression clause(QStringLiteral(R"(\s+DEFAULT\s+)") +
                                        QRegularExpression::escape(c.defaultValue) +
                                        QStringLiteral(R"((?=\s|$))"),
                                    QRegularExpression::CaseInsensitiveOption);
    // Searches just this column's definition, since another column may have the same default. A
    // definition not found gives an empty match and ends in the same error, before the schema is
    // touched.
    const QRegularExpressionMatch m =
        start < 0 ? QRegularExpressionMatch() : clause.match(create.mid(start, end - start));
    if (!m.hasMatch())
        throw DbError(DbError::Generic,
                      QStringLiteral("Не удалось снять значение по умолчанию столбца %1.%2")
                          .arg(name, c.name));
    // The match counts from the start of the definition, so that offset is added to reach the
    // place in the whole text.
    create.remove(start + m.capturedStart(), m.capturedLength());
    // SQLite changes no column in place: the table's text in the schema is written anew, which
    // leaves its rows as they are, and the schema's version moves on so that every connection
    // reads the definition again.
    const qint64 version =
        Query(s).scalar(QStringLiteral("PRAGMA %1.schema_version").arg(schema)).toLongLong();
    // SQLite refuses writes to sqlite_master without this setting. It belongs to the connection,
    // so it is switched off again on success and on failure alike.
    exec(s, QStringLiteral("PRAGMA writable_schema = ON"));
    try {
        Query write(s, QStringLiteral("UPDATE %1.sqlite_master SET sql = :SQL WHERE type = "
                                      "'table' AND name = :T")
                           .arg(schema));
        write.bind(QStringLiteral("SQL"), create);
        write.bind(QStringLiteral("T"), stored);
        write.execute();
        exec(s, QStringLiteral("PRAGMA %1.schema_version = %2").arg(schema).arg(version + 1));
    } catch (...) {
        exec(s, QStringLiteral("PRAGMA writable_schema = OFF"));
        throw;
    }
    exec(s, QStringLiteral("PRAGMA writable_schema = OFF"));
}

} // namespace

// Does nothing when the column is missing or has no default, so a repeated call does no harm. The
// change is made in the session's transaction, begun here if need be, and is left for the caller
// to commit.
void dropColumnDefault(Session &s, const QString &table, const QString &column) {
    const QVector<ColumnInfo> columns = Dictionary(s).columns(table);
    const auto c = std::find_if(columns.begin(), columns.end(), [&](const ColumnInfo &info) {
        return info.name == column.toUpper();
    });
    if (c == columns.end() || c->defaultValue.isEmpty())
        return;
    s.beginIfNeeded();
    if (s.backend() == Backend::PostgreSQL) {
        exec(s, QStringLiteral("ALTER TABLE %1 ALTER COLUMN %2 DROP DEFAULT")
                    .arg(s.state().qualified(bareName(table)), quoteName(c->name)));
        return;
    }
    dropSqliteDefault(s, table, *c);
}

// With commit the whole script runs in one transaction, committed after its last statement;
// without it the script joins the session's transaction, or begins one, and the caller has to
// commit.
void applyDdl(Session &s, const QString &script, bool commit) {
    std::optional<Transaction> tx;
    if (commit)
        tx.emplace(s);
    else
        s.beginIfNeeded();
    // Has to come before ensureLayerTables, which creates its tables in this schema.
    if (s.backend() == Backend::PostgreSQL)
        exec(s, QStringLiteral("CREATE SCHEMA IF NOT EXISTS ") + s.schema().toLower());
    // Statements of the script write to these tables (comments on SQLite, temporary tables on both
    // backends), so they must exist before the first one runs.
    ensureLayerTables(s);
    const DdlWriter w(s);
    for (const ScriptStatement &st : splitScript(script)) {
        try {
            applyStatement(s, w, st.text);
        } catch (const DbError &e) {
            // Keeps the error code, so callers can still tell the kinds of failure apart, and adds
            // the line where the statement begins, not the line within it that failed. The SQL
            // attached is the script's own text rather than the rewritten one.
            throw DbError(e.code(),
                          QStringLiteral("Ошибка в скрипте схемы, строка %1: %2")
                              .arg(st.line)
                              .arg(e.message()),
                          st.text);
        }
    }
    if (tx)
        tx->commit();
}

} // namespace db
