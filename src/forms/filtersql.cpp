// The conditions of list filters: the free SQL line checked against the list's columns, the
// operators of a condition and the few plain functions offered to filters; the frame's condition
// beside its host's in the filter slot.
#include "filtersql.h"

#include "queryslots.h"
#include "sqllex.h"

#include "db/dictionary.h"

#include <QVector>

namespace {

// Decides whether a filter condition may be used and writes conditions into a list's query. The
// work is done on the tokens of SqlTokens, so quoted text and comments are not mistaken for names
// or operators. FilterNamesOfList collects the names a list offers, and RefusedFilterLine checks a
// line against them after UnenclosedFilterText has looked at its quotes and brackets. Both checks
// return a null string for an accepted text and the message to show otherwise. ApplyGridFilterText
// checks nothing itself, so a condition has to be checked before it gets there.
bool isName(const SqlToken &t) {
    return t.kind == SqlToken::Word || t.kind == SqlToken::Quoted;
}

// False past the last token, so callers can look ahead without a range check of their own.
bool isSymbol(const QVector<SqlToken> &tokens, qsizetype i, const char *symbol) {
    return i < tokens.size() && tokens[i].kind == SqlToken::Symbol &&
           tokens[i].text == QLatin1String(symbol);
}

// Only unquoted words count: a quoted "ON" remains a name.
bool isKeyword(const QVector<SqlToken> &tokens, qsizetype i, const QStringList &words) {
    return i < tokens.size() && tokens[i].kind == SqlToken::Word &&
           words.contains(tokens[i].text, Qt::CaseInsensitive);
}

// A name and its qualifiers ("PAYM.AMOUNT") from tokens[i] on; i moves past it.
QStringList dottedName(const QVector<SqlToken> &tokens, qsizetype &i) {
    // The caller has made sure that tokens[i] is a name. For PAYM.AMOUNT = 5 the result is PAYM
    // and AMOUNT, with i left at the equals sign; a dot without a name after it is not consumed.
    QStringList parts{tokens[i].text};
    ++i;
    while (isSymbol(tokens, i, ".") && i + 1 < tokens.size() && isName(tokens[i + 1])) {
        parts << tokens[i + 1].text;
        i += 2;
    }
    return parts;
}

// The functions a filter may call: plain text and number functions, and the date functions
// that one SQL text calls by the same name on both backends (the database layer registers them
// on every SQLite connection).
QStringList allowedFunctionNames() {
    // refusedWordText prints this same list, so a name added here also appears in the message.
    return QStringList{QStringLiteral("upper"),      QStringLiteral("lower"),
                       QStringLiteral("trim"),       QStringLiteral("substr"),
                       QStringLiteral("length"),     QStringLiteral("coalesce"),
                       QStringLiteral("abs"),        QStringLiteral("round"),
                       QStringLiteral("date_trunc"), QStringLiteral("to_char")};
}

bool allowedFunction(const QString &name) {
    static const QStringList names = allowedFunctionNames();
    return names.contains(name, Qt::CaseInsensitive);
}

// Words accepted without being a column. One that is absent, such as SELECT, is taken for a name
// and refused unless the list has a column called that.
const QStringList ConditionWords{QStringLiteral("AND"),
                                 QStringLiteral("OR"),
                                 QStringLiteral("NOT"),
                                 QStringLiteral("LIKE"),
                                 QStringLiteral("ESCAPE"),
                                 QStringLiteral("IN"),
                                 QStringLiteral("BETWEEN"),
                                 QStringLiteral("IS"),
                                 QStringLiteral("NULL"),
                                 QStringLiteral("CURRENT_DATE"),
                                 QStringLiteral("CURRENT_TIMESTAMP")};

// Words that can follow a table in the outer query. Without them, LEFT in A LEFT JOIN B would be
// read as an alias of A.
const QStringList FromEnd{
    QStringLiteral("WHERE"), QStringLiteral("ON"),      QStringLiteral("USING"),
    QStringLiteral("LEFT"),  QStringLiteral("RIGHT"),   QStringLiteral("INNER"),
    QStringLiteral("OUTER"), QStringLiteral("FULL"),    QStringLiteral("CROSS"),
    QStringLiteral("JOIN"),  QStringLiteral("NATURAL"), QStringLiteral("GROUP"),
    QStringLiteral("ORDER"), QStringLiteral("HAVING"),  QStringLiteral("UNION"),
    QStringLiteral("LIMIT"), QStringLiteral("FOR"),     QStringLiteral("WINDOW")};

// The message that refuses a free SQL line for a word no condition of a filter may use.
QString refusedWordText(const QString &word) {
    return QStringLiteral("Выражение SQL фильтра не принято: недопустимо \"%1\". В выражении "
                          "можно использовать только столбцы списка, значения, операторы "
                          "сравнения, логические и арифметические операторы, LIKE, IN, BETWEEN, "
                          "IS NULL, скобки и функции %2.")
        .arg(word, allowedFunctionNames().join(QStringLiteral(", ")));
}

// The message that refuses a free SQL line whose literal or quoted name runs to its end.
QString unclosedQuoteText(QChar quote, qsizetype at) {
    // Token positions count from 0 and the message from 1, so a quote at the very start is
    // reported at position 1.
    return QStringLiteral("Выражение SQL фильтра не принято: кавычка %1 в позиции %2 не закрыта. "
                          "Текст в кавычках должен заканчиваться такой же кавычкой.")
        .arg(quote)
        .arg(at + 1);
}

} // namespace

// Without a filter slot the result columns are the only names, and none is qualified or ambiguous.
// With a slot the names come from the tables of the query. All are stored in upper case, because
// RefusedFilterLine looks them up that way.
FilterNames FilterNamesOfList(db::Session &s, const QString &sql,
                              const QStringList &resultColumns) {
    FilterNames names;
    if (!HasFilterSlot(sql)) {
        for (const QString &c : resultColumns)
            names.columns.insert(c.toUpper());
        return names;
    }
    db::Dictionary dictionary(s);
    QHash<QString, QSet<QString>> columnsOf;
    // Reads each table from the dictionary once, even when it is joined several times. The
    // returned reference points into the hash and may not survive the next insertion, so it is
    // used up before another table is asked for.
    auto tableColumns = [&](const QString &table) -> const QSet<QString> & {
        if (!columnsOf.contains(table)) {
            QSet<QString> set;
            for (const db::ColumnInfo &c : dictionary.columns(table))
                set.insert(c.name.toUpper());
            columnsOf.insert(table, set);
        }
        return columnsOf[table];
    };
    QVector<SqlToken> tokens = SqlTokens(sql);
    // A comment between FROM and a table, or between a table and its alias, would otherwise stop
    // the look-ahead.
    tokens.removeIf([](const SqlToken &t) { return t.kind == SqlToken::Comment; });
    // Only the tables of the outer query: those of a subquery are not names of the list's rows.
    int depth = 0;
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        if (isSymbol(tokens, i, "("))
            ++depth;
        else if (isSymbol(tokens, i, ")"))
            --depth;
        const bool from = isKeyword(tokens, i, {QStringLiteral("FROM")});
        if (depth != 0 || (!from && !isKeyword(tokens, i, {QStringLiteral("JOIN")})))
            continue;
        qsizetype at = i + 1;
        // FROM may list several tables with commas, while JOIN takes one. FROM PAYM P, ACC goes
        // round twice; a bracket in place of a table ends the loop.
        for (;;) {
            if (at >= tokens.size() || !isName(tokens[at]) || isKeyword(tokens, at, FromEnd))
                break;
            // Only the last part names the table, so a schema before it is dropped.
            const QString table = dottedName(tokens, at).last().toUpper();
            const QSet<QString> &columns = tableColumns(table);
            names.qualified[table] += columns;
            // A column seen before, in another table or in the same one joined again, becomes
            // ambiguous but stays in columns; with a qualifier it can still be used.
            for (const QString &c : columns) {
                if (names.columns.contains(c))
                    names.ambiguous.insert(c);
                names.columns.insert(c);
            }
            if (isKeyword(tokens, at, {QStringLiteral("AS")}))
                ++at;
            // An alias gets the columns of its table: after PAYM P the line may say P.AMOUNT.
            if (at < tokens.size() && isName(tokens[at]) && !isKeyword(tokens, at, FromEnd))
                names.qualified[tokens[at++].text.toUpper()] += columns;
            if (!from || !isSymbol(tokens, at, ","))
                break;
            ++at;
        }
    }
    return names;
}

// Refuses a text that would not stay within brackets put round it: one with a comment, an open
// quote or unpaired brackets. Names and operators are not judged here, and binds are let through.
QString UnenclosedFilterText(const QString &condition) {
    const QVector<SqlToken> tokens = SqlTokens(condition);
    int depth = 0;
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        const SqlToken &t = tokens[i];
        switch (t.kind) {
        case SqlToken::Comment:
            // A line comment would swallow whatever is written after the condition, including a
            // closing bracket.
            return refusedWordText(t.text);
        case SqlToken::Bad:
            // A bind (":FILTERVAR0") is the one character a condition may hold beyond these.
            if (t.text.size() > 1 && t.text.startsWith(QLatin1Char(':')))
                continue;
            if (t.text.startsWith(u'\'') || t.text.startsWith(u'"'))
                return unclosedQuoteText(t.text.at(0), t.at);
            return refusedWordText(t.text);
        // Only a word touching the quote is refused: LIKE 'a' with its space passes, E'a' does
        // not.
        case SqlToken::String:
        case SqlToken::Quoted:
            // E'…', U&"…" and the like read their text otherwise than written.
            if (i > 0 && tokens[i - 1].end == t.at && tokens[i - 1].kind == SqlToken::Word)
                return refusedWordText(tokens[i - 1].text + condition.at(t.at));
            continue;
        case SqlToken::Symbol:
            if (t.text == QLatin1String("("))
                ++depth;
            else if (t.text == QLatin1String(")") && --depth < 0)
                break;
            continue;
        default:
            continue;
        }
        // Reached only when a closing bracket takes the depth below 0. Stopping keeps it at -1;
        // counted to the end, ") OR (" would come back to 0 and pass.
        break;
    }
    if (depth == 0)
        return {};
    return QStringLiteral("Выражение SQL фильтра не принято: скобки не парные. Каждой "
                          "открывающей скобке \"(\" должна соответствовать закрывающая \")\" "
                          "после неё.");
}

// Accepts only what is listed: literals, the operators below, condition words, allowed functions
// and known columns. An empty line has no tokens and is accepted.
QString RefusedFilterLine(const QString &condition, const FilterNames &names) {
    const QString unenclosed = UnenclosedFilterText(condition);
    if (!unenclosed.isNull())
        return unenclosed;
    // A semicolon or a dot outside a qualified name is not listed and so leads to a refusal.
    static const QStringList Operators{
        QStringLiteral("="),  QStringLiteral("<>"), QStringLiteral("!="), QStringLiteral("<"),
        QStringLiteral(">"),  QStringLiteral("<="), QStringLiteral(">="), QStringLiteral("+"),
        QStringLiteral("-"),  QStringLiteral("*"),  QStringLiteral("/"),  QStringLiteral("%"),
        QStringLiteral("||"), QStringLiteral("("),  QStringLiteral(")"),  QStringLiteral(",")};
    const QVector<SqlToken> tokens = SqlTokens(condition);
    // The loop has no step of its own: each branch that goes on must move i, and for names
    // dottedName does it.
    for (qsizetype i = 0; i < tokens.size();) {
        const SqlToken &t = tokens[i];
        switch (t.kind) {
        case SqlToken::Number:
        case SqlToken::String:
            ++i;
            continue;
        case SqlToken::Symbol:
            if (!Operators.contains(t.text))
                return refusedWordText(t.text);
            ++i;
            continue;
        // Binds that UnenclosedFilterText lets through end here, so a free line cannot contain
        // any.
        case SqlToken::Comment:
        case SqlToken::Bad:
            return refusedWordText(t.text);
        case SqlToken::Word:
        case SqlToken::Quoted:
            break;
        }
        // dottedName moves i past the name, but the keyword test needs the position of its first
        // token.
        const qsizetype start = i;
        const QStringList parts = dottedName(tokens, i);
        const QString written = parts.join(QLatin1Char('.'));
        if (parts.size() == 1 && t.kind == SqlToken::Word &&
            isKeyword(tokens, start, ConditionWords))
            continue;
        // A name before a bracket is a call and must be a plain, unquoted, allowed function.
        // Condition words were passed over above, so IN ( is not taken for a call.
        if (isSymbol(tokens, i, "(")) {
            if (parts.size() != 1 || t.kind != SqlToken::Word || !allowedFunction(parts.first()))
                return refusedWordText(written);
            continue;
        }
        const QString column = parts.last().toUpper();
        // Tested before the lookup, because an ambiguous column is also in names.columns and would
        // be found there.
        if (parts.size() == 1 && names.ambiguous.contains(column))
            return QStringLiteral("Выражение SQL фильтра не принято: столбец \"%1\" есть в "
                                  "нескольких таблицах списка. Укажите перед ним таблицу "
                                  "через точку.")
                .arg(written);
        // P.AMOUNT is looked up among the columns of P, and an unknown qualifier gives an empty
        // set. Three parts, as in schema.table.column, are never known.
        const bool known =
            parts.size() == 1 ? names.columns.contains(column)
                              : parts.size() == 2 &&
                                    names.qualified.value(parts.first().toUpper()).contains(column);
        if (!known)
            return QStringLiteral("Выражение SQL фильтра не принято: в списке нет столбца "
                                  "\"%1\". В выражении можно использовать только столбцы "
                                  "списка.")
                .arg(written);
    }
    return {};
}

// Within the slot the host's condition comes first, then the grid marker and the frame's own part.
// Only the stretch from the marker on is replaced, so repeated calls do not pile up conditions.
QString ApplyGridFilterText(const QString &sql, const QString &condition) {
    if (SqlMarkerIndex(sql, FltWrapMarker) >= 0 || !HasFilterSlot(sql))
        return ApplyFilterText(sql, condition);
    const QString start = QString::fromUtf16(FltStartMarker);
    const QString finish = QString::fromUtf16(FltFinishMarker);
    const QString marker = QString::fromUtf16(FltGridMarker);
    const qsizetype startAt = SqlMarkerIndex(sql, start);
    const qsizetype finishAt = SqlMarkerIndex(sql, finish, startAt + start.size());
    const qsizetype markerAt = SqlMarkerIndex(sql, marker, startAt + start.size());
    // Without a grid marker before the slot's end, the whole slot content belongs to the host and
    // is kept.
    const qsizetype hostEnd = markerAt >= 0 && markerAt < finishAt ? markerAt : finishAt;
    if (condition.isEmpty())
        return sql.left(hostEnd) + sql.mid(finishAt);
    // The frame's part as ApplyFilterText writes a condition into an empty slot.
    const QString slot = ApplyFilterText(FilterSlotLine(), condition);
    // Cuts out what stands between the start and finish markers of the helper slot, since the
    // query already has its own pair.
    const QString own = slot.mid(start.size(), SqlMarkerIndex(slot, finish) - start.size());
    return sql.left(hostEnd) + marker + own + sql.mid(finishAt);
}
