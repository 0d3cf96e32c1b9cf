// The tokens of an SQL text as both databases read it: literals, quoted names, comments, words.
#include "sqllex.h"

#include <QStringList>

namespace {

// QChar::isLetter follows Unicode, so Cyrillic names start a word just as Latin ones do.
bool isWordStart(QChar c) {
    return c.isLetter() || c == u'_';
}

// Digits and $ count only after the first character: "t1$a" is one word, while "1a" gives the
// number 1 and then the word a.
bool isWordChar(QChar c) {
    return c.isLetterOrNumber() || c == u'_' || c == u'$';
}

} // namespace

// A single pass in which each branch consumes at least one character, so the loop ends on
// malformed text too. The branches only advance i and append; the positions are filled in once at
// the bottom.
QVector<SqlToken> SqlTokens(const QString &sql) {
    QVector<SqlToken> tokens;
    const qsizetype n = sql.size();
    qsizetype i = 0;
    while (i < n) {
        // A count of tokens, not a place in the text: it shows below whether this step added one.
        const qsizetype start = tokens.size();
        const qsizetype from = i;
        const QChar c = sql.at(i);
        const QChar next = i + 1 < n ? sql.at(i + 1) : QChar();
        if (c.isSpace()) {
            ++i;
        } else if ((c == u'-' && next == u'-') || (c == u'/' && next == u'*')) {
            const bool line = c == u'-';
            qsizetype end = line ? sql.indexOf(u'\n', i) : sql.indexOf(QLatin1String("*/"), i + 2);
            end = end < 0 ? n : end + (line ? 1 : 2);
            tokens.append({SqlToken::Comment, QString(c) + next});
            i = end;
        } else if (c == u'\'' || c == u'"') {
            qsizetype j = i + 1;
            QString text;
            bool closed = false;
            while (j < n) {
                if (sql.at(j) == c) {
                    // A doubled quote stands for one quote inside the literal: 'it''s' gives the
                    // text it's.
                    if (j + 1 < n && sql.at(j + 1) == c) {
                        text += c;
                        j += 2;
                        continue;
                    }
                    closed = true;
                    ++j;
                    break;
                }
                text += sql.at(j++);
            }
            // With no closing quote the scan has reached the end of the text, so all the rest
            // becomes one Bad token.
            if (!closed)
                tokens.append({SqlToken::Bad, sql.mid(i)});
            else
                tokens.append({c == u'"' ? SqlToken::Quoted : SqlToken::String, text});
            i = j;
        } else if (c.isDigit() || (c == u'.' && next.isDigit())) {
            qsizetype j = i;
            while (j < n && (sql.at(j).isDigit() || sql.at(j) == u'.'))
                ++j;
            if (j < n && (sql.at(j) == u'e' || sql.at(j) == u'E')) {
                // The exponent is taken only when a digit follows: "12e-3" is one number, while
                // "12em" gives the number 12 and the word em.
                qsizetype k = j + 1;
                if (k < n && (sql.at(k) == u'+' || sql.at(k) == u'-'))
                    ++k;
                if (k < n && sql.at(k).isDigit()) {
                    j = k;
                    while (j < n && sql.at(j).isDigit())
                        ++j;
                }
            }
            tokens.append({SqlToken::Number, sql.mid(i, j - i)});
            i = j;
        } else if (isWordStart(c)) {
            qsizetype j = i + 1;
            while (j < n && isWordChar(sql.at(j)))
                ++j;
            tokens.append({SqlToken::Word, sql.mid(i, j - i)});
            i = j;
        } else {
            static const QStringList pairs{QStringLiteral("<>"), QStringLiteral("!="),
                                           QStringLiteral("<="), QStringLiteral(">="),
                                           QStringLiteral("||"), QStringLiteral("::")};
            const QString two = sql.mid(i, 2);
            // Pairs are tried before single characters, or "<=" would fall into two symbols. At
            // the last character two holds just one, which matches no pair.
            if (pairs.contains(two)) {
                tokens.append({SqlToken::Symbol, two});
                i += 2;
            } else if (QStringLiteral("=<>+-*/%(),.").contains(c)) {
                tokens.append({SqlToken::Symbol, QString(c)});
                ++i;
            } else if (c == u':' && i + 1 < n && isWordStart(next)) {
                // "::" was taken as a pair above, so a colon before a name is a bind parameter
                // here; ":K" is refused as one piece.
                qsizetype j = i + 2;
                while (j < n && isWordChar(sql.at(j)))
                    ++j;
                tokens.append({SqlToken::Bad, sql.mid(i, j - i)});
                i = j;
            } else {
                tokens.append({SqlToken::Bad, QString(c)});
                ++i;
            }
        }
        // Blanks add no token, and without this test they would overwrite the positions of the
        // token before them.
        if (tokens.size() > start) {
            tokens.last().at = from;
            tokens.last().end = i;
        }
    }
    return tokens;
}

qsizetype SqlMarkerIndex(const QString &sql, QStringView marker, qsizetype from) {
    // The whole text is read even when from is greater than 0, since a literal or comment opened
    // earlier may still cover that place. The marker must equal the entire comment, blanks and
    // case included.
    for (const SqlToken &t : SqlTokens(sql))
        if (t.kind == SqlToken::Comment && t.at >= from &&
            QStringView(sql).mid(t.at, t.end - t.at) == marker)
            return t.at;
    return -1;
}

bool SqlHasOrderBy(const QString &sql) {
    const QVector<SqlToken> tokens = SqlTokens(sql);
    const SqlToken *last = nullptr; // the token before, comments aside
    for (const SqlToken &t : tokens) {
        if (t.kind == SqlToken::Comment)
            continue;
        if (last && last->kind == SqlToken::Word && t.kind == SqlToken::Word &&
            last->text.compare(QLatin1String("ORDER"), Qt::CaseInsensitive) == 0 &&
            t.text.compare(QLatin1String("BY"), Qt::CaseInsensitive) == 0)
            return true;
        last = &t;
    }
    return false;
}
