// The visa rule language: tokenizer, recursive-descent parser and evaluation over one row.
#include "visarule.h"

#include <QDate>
#include <QDateTime>
#include <QRegularExpression>
#include <optional>
#include <vector>

namespace server {

namespace {

// Turns rule text into a tree of shared, read-only nodes and answers for one row whether the
// condition is true. VisaRule::parse has the text split into tokens, then Parser walks them once
// and checks column names as it builds the tree under root_. VisaRule::holds passes that tree to
// eval, which recurses through the conditions and gets its operands from valueOf. A result has
// three states, true, false or unknown, and unknown travels up the tree until holds turns it into
// false. Syntax errors leave as RuleError, while evaluation reports values it cannot compare as
// unknown.
enum class Tok { Word, Number, Text, Op, LParen, RParen, Comma, End };

struct Token {
    Tok kind;
    QString text;
    // Zero-based offset of the token's first character in the rule; error messages add 1 to it.
    int pos;
};

std::vector<Token> tokenize(const QString &s) {
    std::vector<Token> out;
    int i = 0;
    const int n = int(s.size());
    while (i < n) {
        const QChar ch = s[i];
        if (ch.isSpace()) {
            ++i;
            continue;
        }
        const int start = i;
        if (ch == QLatin1Char('\'')) {
            QString text;
            ++i;
            // A doubled quote stands for one quote inside the text, so 'it''s' yields it's. Only a
            // quote not followed by another ends the text, and running out of input first is an
            // error.
            for (;;) {
                if (i >= n)
                    throw RuleError(
                        QStringLiteral("не закрыта кавычка в позиции %1").arg(start + 1));
                if (s[i] == QLatin1Char('\'')) {
                    if (i + 1 < n && s[i + 1] == QLatin1Char('\'')) {
                        text += QLatin1Char('\'');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                text += s[i++];
            }
            out.push_back({Tok::Text, text, start});
        } else if (ch.isDigit() || (ch == QLatin1Char('-') && i + 1 < n && s[i + 1].isDigit())) {
            ++i;
            // Digits and dots are taken greedily without checking the shape: 1.2.3 becomes one
            // Number token, and the conversion in value() is what rejects it.
            while (i < n && (s[i].isDigit() || s[i] == QLatin1Char('.')))
                ++i;
            out.push_back({Tok::Number, s.mid(start, i - start), start});
        } else if (ch.isLetter() || ch == QLatin1Char('_')) {
            while (i < n && (s[i].isLetterOrNumber() || s[i] == QLatin1Char('_')))
                ++i;
            // Upper-casing here lets keywords and column names be written in any case, since the
            // parser compares against upper-case names. Quoted texts keep their case.
            out.push_back({Tok::Word, s.mid(start, i - start).toUpper(), start});
        } else if (ch == QLatin1Char('(')) {
            out.push_back({Tok::LParen, QStringLiteral("("), i++});
        } else if (ch == QLatin1Char(')')) {
            out.push_back({Tok::RParen, QStringLiteral(")"), i++});
        } else if (ch == QLatin1Char(',')) {
            out.push_back({Tok::Comma, QStringLiteral(","), i++});
        } else if (ch == QLatin1Char('=')) {
            out.push_back({Tok::Op, QStringLiteral("="), i++});
        } else if (ch == QLatin1Char('<') || ch == QLatin1Char('>')) {
            ++i;
            // After '<' either '=' or '>' joins the operator, after '>' only '='. So "<>" is one
            // token, while "=>" gives two and fails when value() meets the second.
            if (i < n &&
                (s[i] == QLatin1Char('=') || (ch == QLatin1Char('<') && s[i] == QLatin1Char('>'))))
                ++i;
            out.push_back({Tok::Op, s.mid(start, i - start), start});
        } else {
            throw RuleError(
                QStringLiteral("недопустимый символ '%1' в позиции %2").arg(ch).arg(i + 1));
        }
    }
    // The closing End token lets the parser look at the current token without a bounds check. Its
    // position is the text length, so an error at the end of a 3-character rule reports position
    // 4.
    out.push_back({Tok::End, QString(), int(n)});
    return out;
}

} // namespace

// make() calls fill this aggregate by position, so the order of the fields must match those
// initializer lists.
struct VisaRule::Node {
    enum Kind { Or, And, Not, Compare, Like, In, IsNull, Column, Literal } kind;
    QString op;           // Compare: the operator
    bool negated = false; // Like, In, IsNull
    QString column;       // Column
    QVariant value;       // Literal
    // Operands by kind: two conditions for Or and And, one for Not, two values for Compare and
    // Like, one value for IsNull. In keeps the tested value at index 0 and its list from index 1.
    // Column and Literal have none.
    std::vector<std::shared_ptr<const Node>> args;
};

namespace {

using NodeP = std::shared_ptr<const VisaRule::Node>;
using N = VisaRule::Node;

class Parser {
public:
    Parser(const QString &text, const QStringList &columns)
        : toks_(tokenize(text)), columns_(columns) {}

    // Consumes the token list, so a Parser serves one call. The End check rejects leftovers: in A
    // = 1 = 2 the first comparison is complete and the second '=' is reported as extra text.
    NodeP rule() {
        NodeP r = orExpr();
        if (peek().kind != Tok::End)
            fail(QStringLiteral("лишний текст"));
        return r;
    }

private:
    // Stays in range because pos_ moves only past a token already seen to be something other than
    // End.
    const Token &peek() const { return toks_[pos_]; }
    bool word(const char *w) const {
        return peek().kind == Tok::Word && peek().text == QLatin1String(w);
    }
    [[noreturn]] void fail(const QString &what) const {
        const Token &t = peek();
        throw RuleError(QStringLiteral("%1 в позиции %2%3")
                            .arg(what)
                            .arg(t.pos + 1)
                            .arg(t.kind == Tok::End ? QStringLiteral(" (конец правила)")
                                                    : QStringLiteral(" ('%1')").arg(t.text)));
    }
    static NodeP make(N n) { return std::make_shared<const N>(std::move(n)); }

    // Each precedence level calls the next tighter one for its operands, so A = 1 OR B = 2 AND C =
    // 3 groups the last two tests under the OR. The loop nests repeated operators to the left.
    NodeP orExpr() {
        NodeP left = andExpr();
        while (word("OR")) {
            ++pos_;
            left = make({N::Or, {}, false, {}, {}, {left, andExpr()}});
        }
        return left;
    }
    NodeP andExpr() {
        NodeP left = notExpr();
        while (word("AND")) {
            ++pos_;
            left = make({N::And, {}, false, {}, {}, {left, notExpr()}});
        }
        return left;
    }
    // NOT binds tighter than AND: NOT A = 1 AND B = 2 negates only the first test. Parentheses
    // enclose a whole condition, not a value, so (A) = 1 is rejected.
    NodeP notExpr() {
        if (word("NOT")) {
            ++pos_;
            return make({N::Not, {}, false, {}, {}, {notExpr()}});
        }
        if (peek().kind == Tok::LParen) {
            ++pos_;
            NodeP inner = orExpr();
            if (peek().kind != Tok::RParen)
                fail(QStringLiteral("ожидается ')'"));
            ++pos_;
            return inner;
        }
        return test();
    }
    NodeP test() {
        NodeP left = value();
        if (peek().kind == Tok::Op) {
            const QString op = peek().text;
            ++pos_;
            return make({N::Compare, op, false, {}, {}, {left, value()}});
        }
        bool negated = false;
        // This NOT stands after the value and belongs to LIKE or IN; followed by anything else, it
        // ends in the error at the bottom. IS takes its own NOT after the keyword.
        if (word("NOT")) {
            negated = true;
            ++pos_;
        }
        if (word("LIKE")) {
            ++pos_;
            return make({N::Like, {}, negated, {}, {}, {left, value()}});
        }
        if (word("IN")) {
            ++pos_;
            if (peek().kind != Tok::LParen)
                fail(QStringLiteral("ожидается '(' после IN"));
            ++pos_;
            // The list needs at least one value: for an empty pair of parentheses value() meets
            // ')' and fails.
            std::vector<NodeP> args{left, value()};
            while (peek().kind == Tok::Comma) {
                ++pos_;
                args.push_back(value());
            }
            if (peek().kind != Tok::RParen)
                fail(QStringLiteral("ожидается ')'"));
            ++pos_;
            return make({N::In, {}, negated, {}, {}, std::move(args)});
        }
        if (!negated && word("IS")) {
            ++pos_;
            if (word("NOT")) {
                negated = true;
                ++pos_;
            }
            if (!word("NULL"))
                fail(QStringLiteral("ожидается NULL"));
            ++pos_;
            return make({N::IsNull, {}, negated, {}, {}, {left}});
        }
        fail(QStringLiteral("ожидается оператор сравнения"));
    }
    NodeP value() {
        const Token t = peek();
        switch (t.kind) {
        case Tok::Number: {
            ++pos_;
            bool ok = false;
            const double d = t.text.toDouble(&ok);
            if (!ok)
                fail(QStringLiteral("неверное число"));
            return make({N::Literal, {}, false, {}, d, {}});
        }
        case Tok::Text:
            ++pos_;
            return make({N::Literal, {}, false, {}, t.text, {}});
        case Tok::Word:
            // Checked while parsing, so a misspelt column fails here instead of reading as null in
            // every row.
            if (!columns_.contains(t.text))
                fail(QStringLiteral("неизвестный столбец"));
            ++pos_;
            return make({N::Column, {}, false, t.text, {}, {}});
        default:
            fail(QStringLiteral("ожидается столбец, число или текст"));
        }
    }

    std::vector<Token> toks_;
    // Held by reference: the caller's list must outlive the parser. In parse() the parser is a
    // temporary that ends within the statement.
    const QStringList &columns_;
    size_t pos_ = 0;
};

using Tri = std::optional<bool>;

bool isDateLike(const QVariant &v) {
    return v.typeId() == QMetaType::QDate || v.typeId() == QMetaType::QDateTime;
}

// Drops the time of day, so 05.03.2024 14:30 equals the text '05.03.2024'. A text in another form
// gives an invalid date, which compare() turns into unknown.
QDate dateOf(const QVariant &v) {
    if (v.typeId() == QMetaType::QDateTime)
        return v.toDateTime().date();
    if (v.typeId() == QMetaType::QDate)
        return v.toDate();
    return QDate::fromString(v.toString().trimmed(), QStringLiteral("dd.MM.yyyy"));
}

bool isNumber(const QVariant &v) {
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Bool:
        return true;
    default:
        return false;
    }
}

// -1, 0, 1; nothing when either side is null or they cannot be compared.
std::optional<int> compare(const QVariant &a, const QVariant &b) {
    if (a.isNull() || b.isNull())
        return std::nullopt;
    // One date side is enough to compare both as dates. Two texts that merely look like dates fall
    // through to text order, where '01.02.2024' sorts before '15.01.2024'.
    if (isDateLike(a) || isDateLike(b)) {
        const QDate x = dateOf(a), y = dateOf(b);
        if (!x.isValid() || !y.isValid())
            return std::nullopt;
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    // One numeric side makes the comparison numeric: a column holding the text '10' is greater
    // than the literal 9, though as two texts '10' sorts before '9'. A text that is no number
    // gives unknown.
    if (isNumber(a) || isNumber(b)) {
        bool okA = false, okB = false;
        const double x = a.toString().toDouble(&okA), y = b.toString().toDouble(&okB);
        if (!okA || !okB)
            return std::nullopt;
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    const int c = QString::compare(a.toString(), b.toString());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Expects a Column or Literal node, the two kinds value() builds. A column absent from the row
// yields an invalid QVariant, which counts as null.
QVariant valueOf(const N &n, const QHash<QString, QVariant> &row) {
    return n.kind == N::Column ? row.value(n.column) : n.value;
}

} // namespace

// Translates the pattern character by character into an anchored regular expression, escaping
// everything but the two wildcards. Pattern 10%_ becomes 10.*. and matches 10x but not 10. The dot
// also has to match line breaks, hence the option.
bool likeMatches(const QString &text, const QString &pattern) {
    QString rx;
    for (const QChar ch : pattern) {
        if (ch == QLatin1Char('%'))
            rx += QStringLiteral(".*");
        else if (ch == QLatin1Char('_'))
            rx += QLatin1Char('.');
        else
            rx += QRegularExpression::escape(QString(ch));
    }
    return QRegularExpression(QRegularExpression::anchoredPattern(rx),
                              QRegularExpression::DotMatchesEverythingOption)
        .match(text)
        .hasMatch();
}

namespace {

Tri eval(const N &n, const QHash<QString, QVariant> &row) {
    switch (n.kind) {
    case N::Or: {
        const Tri a = eval(*n.args[0], row), b = eval(*n.args[1], row);
        // One true side decides even when the other is unknown; false needs both sides known.
        if ((a && *a) || (b && *b))
            return true;
        if (!a || !b)
            return std::nullopt;
        return false;
    }
    case N::And: {
        const Tri a = eval(*n.args[0], row), b = eval(*n.args[1], row);
        // Mirror of Or: one false side decides, even beside an unknown one.
        if ((a && !*a) || (b && !*b))
            return false;
        if (!a || !b)
            return std::nullopt;
        return true;
    }
    case N::Not: {
        const Tri a = eval(*n.args[0], row);
        return a ? Tri(!*a) : std::nullopt;
    }
    case N::Compare: {
        const auto c = compare(valueOf(*n.args[0], row), valueOf(*n.args[1], row));
        if (!c)
            return std::nullopt;
        if (n.op == QLatin1String("="))
            return *c == 0;
        if (n.op == QLatin1String("<>"))
            return *c != 0;
        if (n.op == QLatin1String("<"))
            return *c < 0;
        if (n.op == QLatin1String("<="))
            return *c <= 0;
        if (n.op == QLatin1String(">"))
            return *c > 0;
        // Only ">=" is left here, as the tokenizer produces no other operators.
        return *c >= 0;
    }
    case N::Like: {
        const QVariant a = valueOf(*n.args[0], row), b = valueOf(*n.args[1], row);
        if (a.isNull() || b.isNull())
            return std::nullopt;
        return likeMatches(a.toString(), b.toString()) != n.negated;
    }
    case N::In: {
        const QVariant a = valueOf(*n.args[0], row);
        if (a.isNull())
            return std::nullopt;
        // An element that cannot be compared does not stop the search, since a later match still
        // decides. Without a match it leaves the answer open: 2 IN (1, X) with X null is unknown,
        // and so is 2 NOT IN (1, X).
        bool unknown = false;
        for (size_t i = 1; i < n.args.size(); ++i) {
            const auto c = compare(a, valueOf(*n.args[i], row));
            if (!c)
                unknown = true;
            else if (*c == 0)
                return !n.negated;
        }
        if (unknown)
            return std::nullopt;
        return n.negated;
    }
    case N::IsNull:
        // Always true or false, which makes it the test to use for catching null columns.
        return valueOf(*n.args[0], row).isNull() != n.negated;
    case N::Column:
    case N::Literal:
        break;
    }
    return std::nullopt;
}

} // namespace

VisaRule::VisaRule() = default;
VisaRule::~VisaRule() = default;
// Declaring the moves leaves the class without copies. A moved-from rule has an empty root_, like
// a default-constructed one: it holds for no row and lists no columns.
VisaRule::VisaRule(VisaRule &&) noexcept = default;
VisaRule &VisaRule::operator=(VisaRule &&) noexcept = default;

VisaRule VisaRule::parse(const QString &text, const QStringList &columns) {
    if (text.trimmed().isEmpty())
        throw RuleError(QStringLiteral("пустое правило"));
    VisaRule r;
    r.root_ = Parser(text, columns).rule();
    const N &root = *r.root_;
    if (root.kind == N::Column || root.kind == N::Literal)
        throw RuleError(QStringLiteral("правило не является условием"));
    return r;
}

namespace {
// Walks depth first, left to right, so names come out in the order they first appear in the rule.
void collectColumns(const N &n, QStringList &out) {
    if (n.kind == N::Column && !out.contains(n.column))
        out << n.column;
    for (const NodeP &a : n.args)
        collectColumns(*a, out);
}
} // namespace

QStringList VisaRule::columns() const {
    QStringList out;
    if (root_)
        collectColumns(*root_, out);
    return out;
}

bool VisaRule::holds(const QHash<QString, QVariant> &row) const {
    if (!root_)
        return false;
    const Tri t = eval(*root_, row);
    // Unknown becomes false only here, after the whole tree is evaluated. Doing it earlier would
    // let NOT (A = 1) hold for a row where A is null.
    return t && *t;
}

} // namespace server
