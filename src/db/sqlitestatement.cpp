// A statement on SQLite through the C interface: binds by number, typed values, dates as text.
#include "sessionstate.h"

#include <QStringEncoder>
#include <cstring>
#include <sqlite3.h>

namespace db::detail {

namespace {

enum ColumnKind { Plain, DateColumn, Expression };

ColumnKind kindOf(const char *decltype_) {
    if (!decltype_)
        return Expression;
    if (sqlite3_strnicmp(decltype_, "DATE", 4) == 0 ||
        sqlite3_strnicmp(decltype_, "TIMESTAMP", 9) == 0)
        return DateColumn;
    return Plain;
}

// UTF-8 made only of one- and two-byte sequences (Latin and Cyrillic letters, digits, signs)
// decoded into out; null at anything else, which the full decoder then takes whole.
char16_t *decodeShortUtf8(const char *p, int len, char16_t *out) {
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    const auto *e = b + len;
    char16_t *o = out;
    while (e - b > 1) { // a two-byte sequence may start here
        const unsigned c = b[0];
        if (c < 0x80) {
            *o++ = char16_t(c);
            ++b;
            continue;
        }
        const unsigned low = b[1] ^ 0x80u;
        if (c - 0xc2 > 0xdf - 0xc2 || low > 0x3f)
            return nullptr;
        *o++ = char16_t(((c & 0x1f) << 6) | low);
        b += 2;
    }
    if (b < e) {
        if (*b >= 0x80)
            return nullptr;
        *o++ = char16_t(*b);
    }
    return o;
}

// The most temporary tables one statement's preparation makes.
constexpr int MaxTemporaryMisses = 16;

class SqliteStatement final : public Statement, public Cursor {
public:
    SqliteStatement(Session &s, const ParsedSql &parsed, const QString &text)
        : st_(&s.state()), s_(s), text_(text), bindNames_(parsed.names) {
        const QString sql = parsed.withMarkers(u'?');
        const QByteArray utf8 = sql.toUtf8();
        const char *tail = nullptr;
        // A declared temporary table the session has not made yet is made on the first miss
        // (one for each table the statement names).
        for (int misses = 0;; ++misses) {
            const int rc = sqlite3_prepare_v3(st_->lite, utf8.constData(), int(utf8.size()),
                                              SQLITE_PREPARE_PERSISTENT, &stmt_, &tail);
            if (rc == SQLITE_OK)
                break;
            DbError e = sqliteError(st_->lite, rc, text_);
            sqlite3_finalize(stmt_);
            stmt_ = nullptr;
            if (rc != SQLITE_ERROR || misses >= MaxTemporaryMisses ||
                !createMissingTemporaryTable(s, sqlite3_errmsg(st_->lite)))
                throw e;
        }
        if (tail && *tail && severalStatements(u';' + QString::fromUtf8(tail))) {
            sqlite3_finalize(stmt_);
            throw DbError(DbError::Refused, severalStatementsText(), text_);
        }
        st_->cursors << this;
        readonly_ = stmt_ && sqlite3_stmt_readonly(stmt_);
        const int n = stmt_ ? sqlite3_column_count(stmt_) : 0;
        for (int i = 0; i < n; ++i) {
            names_ << QString::fromUtf8(sqlite3_column_name(stmt_, i)).toUpper();
            kinds_ << kindOf(sqlite3_column_decltype(stmt_, i));
        }
        texts_.resize(n);
        days_.resize(n);
        keepBytes_.resize(sqlite3_bind_parameter_count(stmt_));
    }

    ~SqliteStatement() override {
        if (st_)
            st_->cursors.removeOne(this);
        sqlite3_finalize(stmt_);
    }

    void execute(std::span<const QVariant *const> values) override {
        if (!stmt_ || !st_)
            throw DbError(DbError::Generic, QStringLiteral("Сессия закрыта"), text_);
        finish();
        // Bound first: a value refused here leaves the session as it was.
        const qsizetype count = std::min(qsizetype(values.size()), keepBytes_.size());
        for (qsizetype i = 0; i < count; ++i)
            bind(int(i), *values[size_t(i)]);
        if (readOnly_ && !readonly_)
            throw DbError(DbError::ReadOnly, readOnlyText(), text_);
        released_ = false;
        if (!st_->inTx)
            st_->parkCursors(this);
        if (!readonly_ && !st_->inTx)
            detail::beginForWrite(s_, text_);
        changes_ = -1;
        done_ = false;
        const int rc = step();
        if (rc == SQLITE_ROW) {
            pending_ = true;
            if (!readonly_)
                park(); // RETURNING: finish the change now, keep its rows
            return;
        }
        changes_ = readonly_ ? 0 : sqlite3_changes64(st_->lite);
        finish();
    }

    bool next() override {
        if (parked_.active)
            return parked_.next();
        if (done_)
            return false;
        if (pending_) {
            pending_ = false;
            return true;
        }
        if (step() == SQLITE_ROW)
            return true;
        finish();
        return false;
    }

    int columnCount() const override { return int(names_.size()); }
    QString columnName(int i) const override { return names_.value(i); }

    QVariant value(int i) const override {
        if (Q_UNLIKELY(parked_.active))
            return parked_.current.value(i);
        if (done_ || uint(i) >= uint(kinds_.size()))
            return {};
        return columnValue(i);
    }

    PlainValue plainValue(int i) const override {
        if (Q_UNLIKELY(parked_.active) || done_ || uint(i) >= uint(kinds_.size()))
            return {};
        sqlite3_value *v = sqlite3_column_value(stmt_, i);
        PlainValue out;
        switch (sqlite3_value_type(v)) {
        case SQLITE_INTEGER:
            out.kind = PlainValue::Whole;
            out.whole = sqlite3_value_int64(v);
            break;
        case SQLITE_TEXT: {
            // a date column's text, and an expression's that may be one, is read by value()
            const ColumnKind kind = kinds_[i];
            out.utf8 = reinterpret_cast<const char *>(sqlite3_value_text(v));
            out.bytes = out.utf8 ? sqlite3_value_bytes(v) : 0;
            if (out.bytes > 0 && kind != DateColumn && (kind != Expression || out.bytes < 19))
                out.kind = PlainValue::Utf8;
            break;
        }
        default:
            break;
        }
        return out;
    }

    void plainRow(PlainValue *out, int count) const override {
        for (int i = 0; i < count; ++i)
            out[i] = plainValue(i); // the class is final: no virtual call a value
    }

    qint64 rowsAffected() const override { return changes_ >= 0 ? changes_ : 0; }
    bool changesData() const override { return !readonly_; }
    void setReadOnly(bool on) override { readOnly_ = on; }
    void setReleasable(bool on) override { releasable_ = on; }
    bool released() const override { return released_; }

    // A statement is reset when it stops (done_): not again before its next execution.
    void finish() override {
        if (stmt_ && !done_)
            sqlite3_reset(stmt_);
        done_ = true;
        pending_ = false;
        parked_.clear();
    }

    void park() override {
        if (done_ || parked_.active)
            return;
        if (releasable_ && readonly_) {
            finish();
            released_ = true;
            return;
        }
        QVector<QVector<QVariant>> rows;
        if (pending_)
            rows << readRow();
        else
            parked_.current = readRow();
        int rc;
        while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW)
            rows << readRow();
        if (!readonly_)
            changes_ = sqlite3_changes64(st_->lite);
        sqlite3_reset(stmt_);
        done_ = true;
        if (rc != SQLITE_DONE)
            throw sqliteError(st_->lite, rc, text_);
        parked_.start(std::move(rows));
        pending_ = false;
    }

    void detach() override {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        st_ = nullptr;
        done_ = true;
        parked_.clear();
    }

private:
    int step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW || rc == SQLITE_DONE)
            return rc;
        DbError e = sqliteError(st_->lite, rc, text_);
        sqlite3_reset(stmt_);
        if (e.code() == DbError::ForeignKey)
            sqliteNameMissingParent(st_->lite, stmt_, e);
        done_ = true;
        if (st_->inTx && sqlite3_get_autocommit(st_->lite))
            st_->inTx = false; // the backend gave up the whole transaction
        throw e;
    }

    // Text values are written into the slot's own buffer, which keeps its capacity from row to
    // row and holds the bytes while a cursor reads (SQLite reads them in place).
    void bind(int i, const QVariant &v) {
        const int n = i + 1;
        switch (valueKind(v)) {
        case ValueKind::Null:
            sqlite3_bind_null(stmt_, n);
            return;
        case ValueKind::Integer:
            sqlite3_bind_int64(stmt_, n, integerValue(v));
            return;
        case ValueKind::Real:
            sqlite3_bind_double(stmt_, n, realValue(v));
            return;
        case ValueKind::Blob: {
            const QByteArray &b = *static_cast<const QByteArray *>(v.constData());
            if (b.isEmpty()) {
                sqlite3_bind_zeroblob(stmt_, n, 0);
            } else {
                keepBytes_[i] = b; // shared, not copied
                sqlite3_bind_blob(stmt_, n, b.constData(), int(b.size()), SQLITE_STATIC);
            }
            return;
        }
        case ValueKind::Date:
            return bindDate(i, dateBytes(*static_cast<const QDate *>(v.constData()),
                                         slotBuffer(i, DateBytesMax)));
        case ValueKind::DateTime:
            return bindDate(i, dateBytes(*static_cast<const QDateTime *>(v.constData()),
                                         slotBuffer(i, DateBytesMax)));
        case ValueKind::Text:
            if (v.typeId() == QMetaType::QString)
                return bindText(i, *static_cast<const QString *>(v.constData()), true);
            return bindText(i, v.toString(), false);
        }
    }

    // The slot's buffer, its own and at least `need` bytes long.
    char *slotBuffer(int i, qsizetype need) {
        QByteArray &buf = keepBytes_[i];
        if (!buf.isDetached())
            buf = QByteArray();
        if (buf.size() < need)
            buf.resize(need);
        return buf.data();
    }

    void bindDate(int i, int length) {
        if (length == 0)
            sqlite3_bind_null(stmt_, i + 1);
        else
            sqlite3_bind_text(stmt_, i + 1, keepBytes_[i].constData(), length, SQLITE_STATIC);
    }

    // A QString value holding the character 0 is refused (PostgreSQL cannot store it).
    void bindText(int i, const QString &s, bool refuseNul) {
        if (s.isEmpty()) {
            sqlite3_bind_null(stmt_, i + 1);
            return;
        }
        char *begin = slotBuffer(i, s.size() * Utf8BytesPerUnit);
        bool nul = false;
        const char *end = encodeUtf8(s, begin, &nul);
        if (nul && refuseNul)
            throw DbError(DbError::Refused, nulValueText(bindNames_.value(i)), text_);
        sqlite3_bind_text(stmt_, i + 1, begin, int(end - begin), SQLITE_STATIC);
    }

    // One call into the statement per value: the value's type, bytes and length are then read
    // from it directly (a session is used by one thread at a time).
    Q_ALWAYS_INLINE QVariant columnValue(int i) const {
        sqlite3_value *v = sqlite3_column_value(stmt_, i);
        switch (sqlite3_value_type(v)) {
        case SQLITE_INTEGER:
            return QVariant(qlonglong(sqlite3_value_int64(v)));
        case SQLITE_FLOAT:
            return QVariant(sqlite3_value_double(v));
        case SQLITE_TEXT: {
            const char *p = reinterpret_cast<const char *>(sqlite3_value_text(v));
            const int len = p ? sqlite3_value_bytes(v) : 0;
            const ColumnKind kind = kinds_[i];
            qint64 msecs;
            if ((kind == DateColumn || (kind == Expression && len >= 19)) &&
                parseDateMsecs(p, len, &msecs, &days_[i]))
                return QVariant(wallClock(msecs));
            return QVariant(columnText(texts_[i], p, len));
        }
        case SQLITE_BLOB: {
            const char *p = static_cast<const char *>(sqlite3_value_blob(v));
            return QVariant(QByteArray(p ? p : "", sqlite3_value_bytes(v)));
        }
        default:
            return {};
        }
    }

    // The row's values written straight into the cache, as columnValue() reads them, without a
    // QVariant: texts stay the UTF-8 SQLite holds, decoded when the list shows them.
    void appendRow(RowCache &to, int columns) const override {
        if (Q_UNLIKELY(parked_.active || done_))
            return Statement::appendRow(to, columns);
        const int n = std::min(columns, int(kinds_.size()));
        raw_.resize(size_t(n));
        qsizetype bound = RowCache::RowBytes + qsizetype(columns - n) * RowCache::ScalarBytes;
        for (int i = 0; i < n; ++i) {
            RawValue &r = raw_[size_t(i)];
            sqlite3_value *v = sqlite3_column_value(stmt_, i);
            r.type = sqlite3_value_type(v);
            switch (r.type) {
            case SQLITE_INTEGER:
                r.integer = sqlite3_value_int64(v);
                bound += RowCache::ScalarBytes;
                break;
            case SQLITE_FLOAT:
                r.real = sqlite3_value_double(v);
                bound += RowCache::ScalarBytes;
                break;
            case SQLITE_TEXT: {
                r.p = reinterpret_cast<const char *>(sqlite3_value_text(v));
                r.len = r.p ? sqlite3_value_bytes(v) : 0;
                const ColumnKind kind = kinds_[i];
                if ((kind == DateColumn || (kind == Expression && r.len >= 19)) &&
                    parseDateMsecs(r.p, r.len, &r.integer, &days_[i])) {
                    r.type = WallClock;
                    bound += RowCache::ScalarBytes;
                } else {
                    bound += RowCache::textBytes(r.len);
                }
                break;
            }
            case SQLITE_BLOB:
                r.p = static_cast<const char *>(sqlite3_value_blob(v));
                r.len = sqlite3_value_bytes(v);
                bound += RowCache::textBytes(r.len);
                break;
            default:
                bound += 1;
                break;
            }
        }
        RowCache::RowWriter out = to.beginRow(columns, bound);
        for (int i = 0; i < n; ++i) {
            const RawValue &r = raw_[size_t(i)];
            switch (r.type) {
            case SQLITE_INTEGER:
                out.integer(r.integer);
                break;
            case SQLITE_FLOAT:
                out.real(r.real);
                break;
            case SQLITE_TEXT:
                out.utf8(r.p, r.len);
                break;
            case WallClock:
                out.wallClock(r.integer);
                break;
            case SQLITE_BLOB:
                out.blob(r.p ? r.p : "", r.len);
                break;
            default:
                out.null();
                break;
            }
        }
        for (int i = n; i < columns; ++i)
            out.null();
        to.endRow(out);
    }

    QVector<QVariant> readRow() const {
        QVector<QVariant> row(names_.size());
        for (int i = 0; i < names_.size(); ++i)
            row[i] = columnValue(i);
        return row;
    }

    SessionState *st_; // null once the session has closed
    Session &s_;
    QString text_;
    sqlite3_stmt *stmt_ = nullptr;
    bool readonly_ = true;
    bool readOnly_ = false; // refuse a statement that is not read-only
    bool releasable_ = false;
    bool released_ = false;
    QStringList names_;
    QVector<ColumnKind> kinds_;
    mutable QVector<QString> texts_; // see columnText()
    mutable QVector<DayMemo> days_;
    // The values of the row appendRow() writes; past SQLite's own types, a text read as a
    // date-time.
    enum { WallClock = 100 };
    struct RawValue {
        int type;
        int len;
        const char *p;
        qint64 integer;
        double real;
    };
    mutable std::vector<RawValue> raw_;
    QVector<QByteArray> keepBytes_; // per bind: its bytes while SQLite may read them
    QStringList bindNames_;
    bool done_ = true;
    bool pending_ = false;
    qint64 changes_ = -1;
    ParkedRows parked_;
};

// The number written by the N characters at p, or -1 when one of them is not a digit.
template <int N> Q_ALWAYS_INLINE int digits(const char *p) {
    int v = 0;
    unsigned bad = 0;
    for (int i = 0; i < N; ++i) {
        const unsigned d = unsigned(static_cast<unsigned char>(p[i])) - '0';
        bad |= d > 9 ? 1u : 0u;
        v = v * 10 + int(d);
    }
    return bad ? -1 : v;
}

} // namespace

std::unique_ptr<Statement> makeSqliteStatement(Session &s, const ParsedSql &sql,
                                               const QString &text) {
    return std::make_unique<SqliteStatement>(s, sql, text);
}

namespace {

constexpr qint64 MsecsPerDay = 86400000;

// A date of the proleptic Gregorian calendar of the years 1..9999 (QDate's).
bool validDate(int year, int month, int day) {
    static constexpr int days[] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || month < 1 || month > 12 || day < 1)
        return false;
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return day <= days[month] + (month == 2 && leap ? 1 : 0);
}

// Days from 1970-01-01 to the date (negative before it).
qint64 daysFrom1970(int year, int month, int day) {
    const int y = month <= 2 ? year - 1 : year;
    const int era = y / 400; // years from 1 on: never negative
    const int yearOfEra = y - era * 400;
    const int dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return qint64(era) * 146097 + dayOfEra - 719468;
}

template <typename Char> Char *putDigits(Char *p, int value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10)
        p[i] = Char('0' + value % 10);
    return p + width;
}

// 'YYYY-MM-DD HH:MM:SS', '.zzz' when there are milliseconds: its end.
template <typename Char> Char *putStamp(Char *p, const QDate &d, const QTime &t) {
    int year, month, day;
    d.getDate(&year, &month, &day);
    p = putDigits(p, year, 4);
    *p++ = '-';
    p = putDigits(p, month, 2);
    *p++ = '-';
    p = putDigits(p, day, 2);
    *p++ = ' ';
    p = putDigits(p, t.hour(), 2);
    *p++ = ':';
    p = putDigits(p, t.minute(), 2);
    *p++ = ':';
    p = putDigits(p, t.second(), 2);
    if (const int ms = t.msec()) {
        *p++ = '.';
        p = putDigits(p, ms, 3);
    }
    return p;
}

QString stamp(const QDate &d, const QTime &t) {
    QString out(DateBytesMax, Qt::Uninitialized);
    char16_t *begin = reinterpret_cast<char16_t *>(out.data());
    out.truncate(putStamp(begin, d, t) - begin);
    return out;
}

bool validDay(const QDate &d) {
    return d.isValid() && d.year() > 0 && d.year() < 10000;
}

} // namespace

QString dateText(const QDateTime &dt) {
    return dt.isValid() ? stamp(dt.date(), dt.time()) : QString();
}

QString dateText(const QDate &d) {
    return validDay(d) ? stamp(d, QTime(0, 0)) : QString();
}

int dateBytes(const QDateTime &dt, char out[DateBytesMax]) {
    return dt.isValid() ? int(putStamp(out, dt.date(), dt.time()) - out) : 0;
}

int dateBytes(const QDate &d, char out[DateBytesMax]) {
    return validDay(d) ? int(putStamp(out, d, QTime(0, 0)) - out) : 0;
}

char *encodeUtf8(QStringView s, char *out, bool *nul) {
    const char16_t *p = s.utf16();
    const char16_t *const e = p + s.size();
    // Latin and Cyrillic letters, digits and signs: one or two bytes each.
    unsigned zero = 0;
    for (; p < e; ++p) {
        const unsigned c = *p;
        if (c < 0x80) {
            zero |= c == 0;
            *out++ = char(c);
        } else if (c < 0x800) {
            *out++ = char(0xc0 | (c >> 6));
            *out++ = char(0x80 | (c & 0x3f));
        } else {
            break;
        }
    }
    *nul = zero;
    if (p == e)
        return out;
    // The rest by Qt's encoder (three-byte characters, pairs of surrogates, a lone surrogate).
    QStringEncoder encoder(QStringEncoder::Utf8);
    char *end = encoder.appendToBuffer(out, QStringView(p, e));
    *nul = *nul || std::memchr(out, 0, size_t(end - out));
    return end;
}

// 'YYYY-MM-DD' or 'YYYY-MM-DD HH:MM:SS' with an optional fraction (PostgreSQL gives up to six
// digits, a zone may follow); anything else is not a date.
bool parseDateMsecs(const char *s, int len, qint64 *msecs, DayMemo *memo) {
    if (len < 10)
        return false;
    qint64 days;
    if (memo && memo->set && std::memcmp(memo->text, s, 10) == 0) {
        days = memo->days;
    } else {
        if (s[4] != '-' || s[7] != '-')
            return false;
        const int year = digits<4>(s), month = digits<2>(s + 5), day = digits<2>(s + 8);
        if (!validDate(year, month, day))
            return false;
        days = daysFrom1970(year, month, day);
        if (memo) {
            std::memcpy(memo->text, s, 10);
            memo->days = days;
            memo->set = true;
        }
    }
    if (len == 10) {
        *msecs = days * MsecsPerDay;
        return true;
    }
    if (len < 19 || (s[10] != ' ' && s[10] != 'T') || s[13] != ':' || s[16] != ':')
        return false;
    int ms = 0;
    int i = 19;
    if (i < len && s[i] == '.') {
        int scale = 100;
        for (++i; i < len && s[i] >= '0' && s[i] <= '9'; ++i, scale /= 10)
            ms += (s[i] - '0') * scale;
    }
    if (i < len && s[i] != '+' && s[i] != '-' && s[i] != 'Z')
        return false;
    const int hour = digits<2>(s + 11), minute = digits<2>(s + 14), second = digits<2>(s + 17);
    if (unsigned(hour) > 23 || unsigned(minute) > 59 || unsigned(second) > 59)
        return false;
    *msecs = days * MsecsPerDay + ((hour * 60 + minute) * 60 + second) * 1000 + ms;
    return true;
}

// Wall-clock values are marked Qt::UTC: no local-time conversion, so no time of day is lost in
// a daylight-saving gap. Made from a copy of one such value, which keeps its mark.
QDateTime wallClock(qint64 msecs) {
    static const QDateTime epoch = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    QDateTime dt(epoch);
    dt.setMSecsSinceEpoch(msecs);
    return dt;
}

QVariant parseDateText(const char *s, int len) {
    qint64 msecs;
    return parseDateMsecs(s, len, &msecs) ? QVariant(wallClock(msecs)) : QVariant();
}

const QString &columnText(QString &s, const char *p, int len) {
    constexpr qsizetype ReusedTextChars = 4096;
    if (len == 0) { // what QString::fromUtf8(p, 0) gives
        static const QString empty = QString::fromUtf8("", 0), none;
        return p ? empty : none;
    }
    // Room for len units in storage of its own (UTF-8 never gives more UTF-16 units than bytes):
    // the column's, unless a caller still holds it or it grew large.
    QString::DataPointer *d = &s.data_ptr();
    if (d->needsDetach() || s.capacity() > ReusedTextChars || len > d->size + d->freeSpaceAtEnd()) {
        s = QString(len, Qt::Uninitialized);
        d = &s.data_ptr();
    }
    char16_t *const out = d->data();
    const char16_t *end = decodeShortUtf8(p, len, out);
    if (!end) {
        // Any other UTF-8 (a leading byte-order mark is dropped, as QString::fromUtf8 drops it).
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        end = reinterpret_cast<const char16_t *>(
            decoder.appendToBuffer(reinterpret_cast<QChar *>(out), QByteArrayView(p, len)));
    }
    d->size = end - out;
    out[d->size] = u'\0';
    return s;
}

} // namespace db::detail
