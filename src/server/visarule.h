// The visa rule language: one condition over a payment's columns, parsed and evaluated here,
// never handed to the database as SQL.
#pragma once

#include <QHash>
#include <QString>
#include <QVariant>
#include <memory>

namespace server {

// A parsed rule. Grammar (keywords in any case):
//   rule    := or
//   or      := and { OR and }          and := not { AND not }
//   not     := NOT not | '(' or ')' | test
//   test    := value ( = | <> | < | <= | > | >= ) value
//            | value [NOT] LIKE value | value [NOT] IN '(' value { ',' value } ')'
//            | value IS [NOT] NULL
//   value   := column | number | 'text' (a text of the form 'ДД.ММ.ГГГГ' compares as a date
//              with a date column)
// Comparisons with a null value are unknown; a rule holds only when it is true.
class VisaRule {
public:
    struct Node;
    // Throws RuleError with the reason in Russian. Columns are checked against the given
    // names (upper case).
    static VisaRule parse(const QString &text, const QStringList &columns);
    // The row: column name (upper case) to value.
    bool holds(const QHash<QString, QVariant> &row) const;
    // The columns the rule reads (upper case, each once).
    QStringList columns() const;

    VisaRule();
    ~VisaRule();
    VisaRule(VisaRule &&) noexcept;
    VisaRule &operator=(VisaRule &&) noexcept;

private:
    std::shared_ptr<const Node> root_;
};

// SQL LIKE over the whole text: % any run, _ one character, everything else itself.
bool likeMatches(const QString &text, const QString &pattern);

class RuleError : public std::exception {
public:
    explicit RuleError(QString reason) : reason_(std::move(reason)) {}
    const QString &reason() const { return reason_; }
    const char *what() const noexcept override { return "visa rule"; }

private:
    QString reason_;
};

} // namespace server
