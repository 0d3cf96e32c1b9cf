// The tokens of an SQL text as both databases read it: the one reading of literals, quoted names
// and comments by which list filters are checked and list queries are rewritten.
#pragma once

#include <QString>
#include <QStringView>
#include <QVector>

struct SqlToken {
    enum Kind { Word, Quoted, Number, String, Symbol, Comment, Bad };
    Kind kind;
    QString text;      // a word or a quoted name as written, a symbol, a comment's opening two
                       // characters, or the refused text
    qsizetype at = 0;  // where it starts in the text
    qsizetype end = 0; // where it ends: the index just after it
};

// The tokens of an SQL text. A comment, an unterminated literal or any character that no
// condition needs becomes a token of its own kind; nothing is skipped but blanks.
QVector<SqlToken> SqlTokens(const QString &sql);

// Where a comment marker ("/*STARTFLTHINT*/") stands in the text at or after from as a comment of
// its own: never inside a literal, a quoted name or another comment; -1 when it stands nowhere.
qsizetype SqlMarkerIndex(const QString &sql, QStringView marker, qsizetype from = 0);

// True when the words ORDER BY stand in the text outside literals, quoted names and comments.
bool SqlHasOrderBy(const QString &sql);
