// Applying the schema scripts: a fresh schema, or only what an older installation lacks.
#include "server.h"
#include "serverutil.h"

#include "db/dberror.h"
#include "db/ddl.h"
#include "db/dialect.h"
#include "db/dictionary.h"
#include "db/query.h"
#include "db/session.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <optional>

namespace server {

namespace {

// The colon prefix makes this a Qt resource path, so the scripts are read from inside the program
// and not from the installation directory.
const QString ScriptDir = QStringLiteral(":/server/schema");

// A script that cannot be opened throws instead of reading as empty, so an installation never goes
// on without the tables it would have made. installSchema adds the script's name to the error.
QString readScript(const QString &name) {
    QFile f(ScriptDir + QLatin1Char('/') + name);
    if (!f.open(QIODevice::ReadOnly))
        throw db::DbError(db::DbError::Generic,
                          QStringLiteral("Не найден сценарий схемы %1").arg(name));
    return QString::fromUtf8(f.readAll());
}

// The statements of a script as the layer reads them: a statement ends with ';' at the end of
// a line, and lines starting with "--" are comments.
QStringList statementsOf(const QString &script) {
    QStringList statements;
    QString current;
    const QStringList lines = script.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const QString trimmed = line.trimmed();
        // A comment line is dropped even in the middle of a statement. Kept, one that ends with
        // ';' would close the statement early, and one in front would hide the CREATE that the
        // patterns in Upgrader::apply expect at the start.
        if (trimmed.startsWith(QLatin1String("--")))
            continue;
        // Blank lines are skipped only between statements; inside one they stay part of its text.
        if (trimmed.isEmpty() && current.isEmpty())
            continue;
        current += line + QLatin1Char('\n');
        if (trimmed.endsWith(QLatin1Char(';'))) {
            statements << current.trimmed();
            current.clear();
        }
    }
    // The last statement of a script may lack its ';'. It is kept here, and Upgrader::run puts the
    // ';' back.
    if (!current.trimmed().isEmpty())
        statements << current.trimmed();
    return statements;
}

// The form in which names are compared: "Name" with its quotes and name without them both give
// NAME. SQL is built from the name as written, not from this form.
QString unquoted(const QString &name) {
    QString n = name.trimmed();
    // The size check keeps a lone quote character, which both starts and ends with a quote, from
    // being taken for a quoted name.
    if (n.startsWith(QLatin1Char('"')) && n.endsWith(QLatin1Char('"')) && n.size() > 1)
        n = n.mid(1, n.size() - 2);
    return n.toUpper();
}

// Splits at the commas outside parentheses and quotes.
QStringList splitTopLevel(const QString &text) {
    QStringList parts;
    QString current;
    // Depth keeps the comma of a type or a constraint inside its part: "A NUMBER(15,2), B DATE"
    // gives two parts, because the first comma is met at depth 1 and the second at depth 0.
    int depth = 0;
    bool quoted = false;
    for (const QChar c : text) {
        // A doubled quote inside a literal switches the flag off and on again, so 'it''s, so'
        // stays one literal and its comma does not split.
        if (c == QLatin1Char('\''))
            quoted = !quoted;
        else if (!quoted && c == QLatin1Char('('))
            ++depth;
        else if (!quoted && c == QLatin1Char(')'))
            --depth;
        if (c == QLatin1Char(',') && depth == 0 && !quoted) {
            parts << current.trimmed();
            current.clear();
            continue;
        }
        current += c;
    }
    if (!current.trimmed().isEmpty())
        parts << current.trimmed();
    return parts;
}

struct ColumnDef {
    QString name; // as written (quotes kept)
    QString type; // Oracle type
    // The default as the script writes it, with the quotes of a text literal, so that it can go
    // straight into an ALTER TABLE. Empty when the column has no DEFAULT clause.
    QString defaultValue;
    bool notNull = false;
};

struct TableDef {
    QString name;
    QVector<ColumnDef> columns;
};

// Reads a CREATE TABLE statement into its columns, leaving table constraints out. Anything else
// gives nullopt, which apply uses to go on to the other kinds of statement.
std::optional<TableDef> parseCreateTable(const QString &statement) {
    // The body runs greedily to the last closing parenthesis, so the parentheses of types and
    // checks stay inside it. The dot has to match line ends because a table is written over
    // several lines.
    static const QRegularExpression head(
        QStringLiteral(R"(^\s*CREATE\s+TABLE\s+("?[A-Za-z0-9_$]+"?)\s*\((.*)\)\s*;?\s*$)"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    // For "AMOUNT NUMBER(15, 2) DEFAULT 0 NOT NULL" the first group is AMOUNT, the second
    // NUMBER(15, 2), and the fourth the rest, in which the default and NOT NULL are then looked
    // for.
    static const QRegularExpression column(
        QStringLiteral(R"(^("[^"]+"|[A-Za-z0-9_$]+)\s+([A-Za-z0-9_]+(\s*\([^)]*\))?)(.*)$)"),
        QRegularExpression::DotMatchesEverythingOption);
    // A quoted default is taken whole, blanks and doubled quotes included; any other ends at the
    // first blank, so "DEFAULT 0 NOT NULL" gives 0.
    static const QRegularExpression defaultClause(
        QStringLiteral(R"(\bDEFAULT\s+('(?:[^']|'')*'|\S+))"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression notNull(QStringLiteral(R"(\bNOT\s+NULL\b)"),
                                            QRegularExpression::CaseInsensitiveOption);
    // The word boundary tells a constraint from a column whose name merely begins with such a
    // word: CHECK (...) matches, CHECK_SUM does not, since the underscore counts as part of the
    // word.
    static const QRegularExpression constraint(
        QStringLiteral(R"(^(PRIMARY|FOREIGN|UNIQUE|CONSTRAINT|CHECK)\b)"),
        QRegularExpression::CaseInsensitiveOption);

    const auto m = head.match(statement);
    if (!m.hasMatch())
        return std::nullopt;
    TableDef table{unquoted(m.captured(1)), {}};
    for (const QString &item : splitTopLevel(m.captured(2))) {
        if (constraint.match(item).hasMatch())
            continue;
        const auto c = column.match(item);
        if (!c.hasMatch())
            continue;
        ColumnDef def;
        def.name = c.captured(1);
        def.type = c.captured(2).simplified();
        const QString rest = c.captured(4);
        if (const auto d = defaultClause.match(rest); d.hasMatch())
            def.defaultValue = d.captured(1);
        def.notNull = notNull.match(rest).hasMatch();
        table.columns << def;
    }
    return table;
}

// What an upgrade has to find out about the objects the scripts name.
class Catalog {
public:
    explicit Catalog(db::Session &s) : s_(s), dictionary_(s) {}

    bool tableExists(const QString &table) { return dictionary_.tableExists(table); }

    // The columns by upper-case name.
    QHash<QString, db::ColumnInfo> columnsOf(const QString &table) {
        QHash<QString, db::ColumnInfo> columns;
        for (const db::ColumnInfo &c : dictionary_.columns(table))
            columns.insert(c.name.toUpper(), c);
        // The keys are in capitals to match what unquoted makes of the script's names; the value
        // keeps the name as the database has it.
        return columns;
    }

    QStringList indexColumns(const QString &index) { return dictionary_.indexColumns(index); }
    bool sequenceExists(const QString &sequence) { return dictionary_.sequenceExists(sequence); }

private:
    db::Session &s_;
    db::Dictionary dictionary_;
};

// Applies one script statement by statement, skipping what exists: a table (its missing
// columns are added, longer texts widened, defaults the script dropped taken off), an index (made
// again when the script names other columns), a sequence, the comments of existing columns.
class Upgrader {
public:
    explicit Upgrader(db::Session &s) : s_(s), catalog_(s) {}

    // Tells the kind of statement by its beginning and runs it only when its object is lacking.
    // The statement of a table must come before those of its indexes and column comments, which
    // look at what that table's statement recorded.
    void apply(const QString &statement) {
        static const QRegularExpression sequence(
            QStringLiteral(R"(^CREATE\s+SEQUENCE\s+([A-Za-z0-9_$]+))"),
            QRegularExpression::CaseInsensitiveOption);
        static const QRegularExpression index(
            QStringLiteral(
                R"(^CREATE\s+(UNIQUE\s+)?INDEX\s+([A-Za-z0-9_$]+)\s+ON\s+("?[A-Za-z0-9_$]+"?))"
                R"(\s*\(([^)]*)\))"),
            QRegularExpression::CaseInsensitiveOption);
        static const QRegularExpression comment(
            QStringLiteral(
                R"(^COMMENT\s+ON\s+COLUMN\s+("?[A-Za-z0-9_$]+"?)\.("?[A-Za-z0-9_$]+"?))"),
            QRegularExpression::CaseInsensitiveOption);

        if (const auto table = parseCreateTable(statement)) {
            createOrComplete(*table, statement);
        } else if (const auto seq = sequence.match(statement); seq.hasMatch()) {
            if (!catalog_.sequenceExists(seq.captured(1)))
                run(statement);
        } else if (const auto idx = index.match(statement); idx.hasMatch()) {
            // The index of a table made in this run is created without asking the catalogue. For a
            // table that was there before, keepIndex decides, and may drop the old index first.
            if (newTables_.contains(unquoted(idx.captured(3))) ||
                !keepIndex(idx.captured(2), idx.captured(4)))
                run(statement);
        } else if (const auto com = comment.match(statement); com.hasMatch()) {
            // A column comment is applied only where this run made the table or the column;
            // comments on older columns stay as the installation has them.
            const QString name = unquoted(com.captured(1));
            if (newTables_.contains(name) ||
                newColumns_.contains(name + QLatin1Char('.') + unquoted(com.captured(2))))
                run(statement);
        } else {
            // Any other statement runs on every upgrade, so a script may hold only such others as
            // bear being repeated.
            run(statement);
        }
    }

private:
    void run(const QString &statement) {
        QString text = statement;
        if (!text.endsWith(QLatin1Char(';')))
            text += QLatin1Char(';');
        db::applyDdl(s_, text);
    }

    // True when the index is there on the columns the script names. An index of an older
    // installation on other columns is dropped, to be made again as the script has it.
    bool keepIndex(const QString &index, const QString &columnList) {
        // No columns means that there is no such index, so nothing has to be dropped before it is
        // made.
        const QStringList existing = catalog_.indexColumns(index);
        if (existing.isEmpty())
            return false;
        QStringList declared;
        for (const QString &c : splitTopLevel(columnList))
            declared << unquoted(c);
        // The order of the columns counts: an index on (A, B) does not serve for a declared (B, A)
        // and is made again.
        if (existing == declared)
            return true;
        db::Query(s_, QStringLiteral("DROP INDEX %1").arg(detail::qualified(s_, index))).execute();
        return false;
    }

    // Creates the table whole, or brings an existing one up to the script. Only columns the script
    // names are visited, so a column that only the database has is left alone.
    void createOrComplete(const TableDef &table, const QString &statement) {
        if (!catalog_.tableExists(table.name)) {
            run(statement);
            // Recorded only after the statement succeeded; the indexes and column comments that
            // follow in the scripts rely on it.
            newTables_.insert(table.name);
            return;
        }
        const QHash<QString, db::ColumnInfo> existing = catalog_.columnsOf(table.name);
        for (const ColumnDef &c : table.columns) {
            const auto it = existing.constFind(unquoted(c.name));
            if (it == existing.constEnd()) {
                addColumn(table.name, c);
                continue;
            }
            widenColumn(table.name, c, *it);
            // A default an older installation gave the column and the script no longer does (an
            // empty value is stored as none), the stored values kept.
            if (c.defaultValue.isEmpty() && !it->defaultValue.isEmpty())
                db::dropColumnDefault(s_, table.name, it->name);
        }
    }

    // A text column the script now declares longer. SQLite keeps any length in a column, so
    // only PostgreSQL changes.
    void widenColumn(const QString &table, const ColumnDef &c, const db::ColumnInfo &old) {
        static const QRegularExpression text(QStringLiteral(R"(^VARCHAR2\s*\(\s*(\d+)\s*\)$)"),
                                             QRegularExpression::CaseInsensitiveOption);
        const auto m = text.match(c.type);
        // Columns only grow: VARCHAR2(100) widens a column of 50 and leaves one of 200 as it is,
        // so no stored text can fail to fit.
        if (!m.hasMatch() || old.type != u"VARCHAR2" || old.length <= 0 ||
            old.length >= m.captured(1).toInt() || s_.backend() != db::Backend::PostgreSQL)
            return;
        db::Query(s_,
                  QStringLiteral("ALTER TABLE %1 ALTER COLUMN %2 TYPE %3")
                      .arg(detail::qualified(s_, table), c.name, s_.dialect().columnType(c.type)))
            .execute();
    }

    void addColumn(const QString &table, const ColumnDef &c) {
        // A column whose default draws from a sequence is refused before any SQL is sent, and the
        // error ends the upgrade.
        if (c.defaultValue.contains(QLatin1String("NEXTVAL"), Qt::CaseInsensitive))
            throw db::DbError(db::DbError::Generic,
                              QStringLiteral("Нельзя добавить ключевой столбец %1.%2 в "
                                             "существующую таблицу")
                                  .arg(table, unquoted(c.name)));
        QString sql =
            QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3")
                .arg(detail::qualified(s_, table), c.name, s_.dialect().columnType(c.type));
        if (!c.defaultValue.isEmpty()) {
            sql += QStringLiteral(" DEFAULT ") + c.defaultValue;
            // NOT NULL goes along only with a default, because the rows already in the table need
            // a value for the new column. Without a default the column is added nullable, whatever
            // the script declares.
            if (c.notNull)
                sql += QStringLiteral(" NOT NULL");
        }
        db::Query(s_, sql).execute();
        // Kept as TABLE.COLUMN in capitals, the same key that apply builds for a COMMENT ON COLUMN
        // statement.
        newColumns_.insert(table + QLatin1Char('.') + unquoted(c.name));
    }

    db::Session &s_;
    Catalog catalog_;
    // Tables made in this run, in capitals without quotes.
    QSet<QString> newTables_;
    QSet<QString> newColumns_;
};

} // namespace

QStringList schemaScripts() {
    return QDir(ScriptDir).entryList({QStringLiteral("*.sql")}, QDir::Files, QDir::Name);
}

bool isInstalled(db::Session &s) {
    return db::Dictionary(s).tableExists(QStringLiteral("SETUP"));
}

// A fresh installation hands each script whole to the DDL layer; an upgrade cuts it into
// statements and lets Upgrader decide on each one.
void installSchema(db::Session &s, bool upgrade) {
    const QStringList scripts = schemaScripts();
    if (scripts.isEmpty())
        throw db::DbError(db::DbError::Generic, QStringLiteral("Нет сценариев схемы"));
    // One upgrader serves all the scripts, so an index or comment in a later script still finds
    // the tables and columns that an earlier one made.
    Upgrader upgrader(s);
    for (const QString &name : scripts) {
        try {
            const QString script = readScript(name);
            if (!upgrade) {
                db::applyDdl(s, script, false);
                continue;
            }
            for (const QString &statement : statementsOf(script))
                upgrader.apply(statement);
        } catch (const db::DbError &e) {
            // The error is thrown again with the script's name in front, its code and SQL kept for
            // the caller.
            throw db::DbError(
                e.code(), QStringLiteral("Сценарий схемы %1: %2").arg(name, e.message()), e.sql());
        }
    }
    // Tables of an older SQLite installation, made before number and date columns had their
    // checks, refuse such values through triggers.
    if (upgrade)
        db::addValueTriggers(s);
}

} // namespace server
