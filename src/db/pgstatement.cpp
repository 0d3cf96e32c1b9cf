// A statement on PostgreSQL through Qt's driver: binds become literals, every statement inside
// a transaction runs under a savepoint so that its failure undoes only itself.
#include "sessionstate.h"

#include <QSqlError>
#include <QSqlField>
#include <QSqlRecord>
#include <cmath>

namespace db::detail {

namespace {

QString literal(const QVariant &v) {
    switch (valueKind(v)) {
    case ValueKind::Null:
        return QStringLiteral("NULL");
    case ValueKind::Integer:
        return QString::number(v.toLongLong());
    case ValueKind::Real: {
        const double d = v.toDouble();
        return std::isfinite(d) ? QString::number(d, 'g', 17) : QStringLiteral("'NaN'::float8");
    }
    case ValueKind::Blob:
        return QStringLiteral("'\\x%1'::bytea").arg(QString::fromLatin1(v.toByteArray().toHex()));
    case ValueKind::Date:
        return QStringLiteral("TIMESTAMP ") + quoteLiteral(dateText(v.toDate()));
    case ValueKind::DateTime:
        return QStringLiteral("TIMESTAMP ") + quoteLiteral(dateText(v.toDateTime()));
    case ValueKind::Text:
        break;
    }
    return quoteLiteral(v.toString());
}

// numeric arrives as text (exact); whole values become integers as SQLite gives them.
QVariant numericValue(const QVariant &v) {
    if (v.typeId() != QMetaType::QString)
        return v;
    const QString s = v.toString();
    bool ok = false;
    if (!s.contains(u'.') && !s.contains(u'e') && !s.contains(u'E')) {
        const qlonglong n = s.toLongLong(&ok);
        if (ok)
            return n;
    }
    const double d = s.toDouble(&ok);
    return ok ? QVariant(d) : v;
}

class PgStatement final : public Statement, public Cursor {
public:
    PgStatement(Session &s, const ParsedSql &parsed, const QString &text)
        : st_(&s.state()), s_(s), parsed_(parsed), text_(text),
          changes_(detail::changesData(text)) {
        st_->cursors << this;
    }

    ~PgStatement() override {
        if (st_)
            st_->cursors.removeOne(this);
    }

    void execute(const QVector<QVariant> &values) override {
        if (!st_ || !st_->open)
            throw DbError(DbError::Generic, QStringLiteral("Сессия закрыта"), text_);
        if (changes_ && !st_->inTx)
            s_.beginIfNeeded();
        QString sql;
        for (qsizetype i = 0; i < parsed_.chunks.size(); ++i) {
            sql += parsed_.chunks.at(i);
            if (i < parsed_.marks.size())
                sql += literal(values.value(parsed_.marks.at(i)));
        }
        if (!q_) {
            q_ = std::make_unique<QSqlQuery>(st_->db);
            q_->setNumericalPrecisionPolicy(QSql::HighPrecision);
        }
        q_->finish();
        const bool guarded = st_->inTx;
        if (guarded)
            st_->control(QStringLiteral("SAVEPOINT TARV_STMT"));
        if (!q_->exec(sql)) {
            DbError e = pgError(q_->lastError(), text_);
            if (guarded) {
                st_->control(QStringLiteral("ROLLBACK TO SAVEPOINT TARV_STMT"));
                st_->control(QStringLiteral("RELEASE SAVEPOINT TARV_STMT"));
            }
            throw e;
        }
        if (guarded)
            st_->control(QStringLiteral("RELEASE SAVEPOINT TARV_STMT"));
        if (names_.isEmpty() && q_->isSelect()) {
            const QSqlRecord rec = q_->record();
            for (int i = 0; i < rec.count(); ++i) {
                names_ << rec.fieldName(i).toUpper();
                numeric_ << (rec.field(i).metaType().id() == QMetaType::Double);
            }
        }
    }

    bool next() override { return q_ && q_->isActive() && q_->next(); }
    int columnCount() const override { return int(names_.size()); }
    QString columnName(int i) const override { return names_.value(i); }

    QVariant value(int i) const override {
        if (!q_ || i < 0 || i >= names_.size())
            return {};
        const QVariant v = q_->value(i);
        if (v.isNull())
            return {};
        return numeric_.at(i) ? numericValue(v) : v;
    }

    qint64 rowsAffected() const override {
        return q_ ? qMax(0, q_->numRowsAffected()) : 0;
    }
    bool changesData() const override { return changes_; }
    void finish() override {
        if (q_)
            q_->finish();
    }
    void park() override {}
    void detach() override {
        q_.reset();
        st_ = nullptr;
    }

private:
    SessionState *st_;   // null once the session has closed
    Session &s_;
    ParsedSql parsed_;
    QString text_;
    bool changes_;
    std::unique_ptr<QSqlQuery> q_;
    QStringList names_;
    QVector<bool> numeric_;
};

} // namespace

std::unique_ptr<Statement> makePgStatement(Session &s, const ParsedSql &sql, const QString &text) {
    return std::make_unique<PgStatement>(s, sql, text);
}

} // namespace db::detail
