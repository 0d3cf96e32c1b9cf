// Saving a reference-book row: the replication record, its gate-buffer rows and the XML export.
#include "references.h"

#include "admin/admin.h"
#include "core/core.h"
#include "db/dataset.h"
#include "db/dberror.h"
#include "db/uniquekey.h"
#include "exchange/exchange.h"

#include <QDomDocument>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QXmlStreamWriter>
#include <limits>

namespace {

bool replicated(const PSprField &f) {
    return f.IsRepl && !f.IsForeignKey;
}

// An integer of the value; 0 when it holds none. Refuses what no 32-bit field can carry.
qint32 intValue(const QVariant &v) {
    if (v.isNull())
        return 0;
    bool ok = false;
    const double d = v.toDouble(&ok);
    if (!ok)
        return 0;
    const double r = std::round(d);
    if (r < std::numeric_limits<qint32>::min() || r > std::numeric_limits<qint32>::max())
        throw AppError(QStringLiteral("Значение %1 не помещается в поле шириной %2")
                           .arg(QString::number(r, 'f', 0))
                           .arg(9));
    return qint32(r);
}

double doubleValue(const QVariant &v) {
    bool ok = false;
    const double d = v.toDouble(&ok);
    return ok ? d : 0.0;
}

QDateTime dateTimeValue(const QVariant &v) {
    if (v.isNull())
        return {};
    if (v.typeId() == QMetaType::QDateTime)
        return v.toDateTime();
    if (v.typeId() == QMetaType::QDate)
        return QDateTime(v.toDate(), QTime(0, 0));
    QDateTime t = QDateTime::fromString(v.toString(), Qt::ISODate);
    if (!t.isValid())
        t = QDateTime::fromString(v.toString(), QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    return t;
}

// One value in the encoding of its field type; nothing for the types that carry none.
void appendValue(QString &body, int type, const QVariant &v) {
    switch (type) {
    case 1:
        AppendLenString(body, v.isNull() ? QString() : v.toString());
        break;
    case 2:
        AppendInt9(body, intValue(v));
        break;
    case 3:
        AppendInt5(body, intValue(v));
        break;
    case 4: // in hundredths, as money travels everywhere in the exchange
        AppendNum20(body, std::round(doubleValue(v) * 100.0));
        break;
    case 5:
        AppendDate(body, dateTimeValue(v).date());
        break;
    case 6:
        AppendTime(body, dateTimeValue(v).time());
        break;
    case 7:
        AppendFloat20(body, doubleValue(v));
        break;
    case 8:
        AppendDigit(body, std::abs(intValue(v)) % 10);
        break;
    case 9:
    case 10:
        AppendDateTime(body, dateTimeValue(v));
        break;
    default:
        break;
    }
}

// The value as the screens show it: dates in the Russian form, an empty text for NULL.
QString displayText(const QVariant &v) {
    if (v.isNull())
        return {};
    if (v.typeId() == QMetaType::QDateTime || v.typeId() == QMetaType::QDate) {
        const QDateTime t = dateTimeValue(v);
        return t.time() == QTime(0, 0) ? t.toString(QStringLiteral("dd.MM.yyyy"))
                                       : t.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
    }
    return v.toString();
}

// One export element, unindented, its attributes in a fixed order.
class ExportWriter {
public:
    ExportWriter() : w_(&text_) {}
    void start(const QString &name) { w_.writeStartElement(name); }
    void empty(const QString &name) { w_.writeEmptyElement(name); }
    void attribute(const QString &name, const QString &value) { w_.writeAttribute(name, value); }
    void end() { w_.writeEndElement(); }
    QByteArray text() const { return text_; }

private:
    QByteArray text_;
    QXmlStreamWriter w_;
};

const QByteArray Declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

// The position of the root's end tag that closes the text, or -1.
qsizetype rootEndAt(const QByteArray &tail) {
    const qsizetype at = tail.lastIndexOf("</");
    if (at < 0)
        return -1;
    static const QRegularExpression endTagForm(QStringLiteral("^</[A-Za-z_][\\w.-]*\\s*>\\s*$"));
    return endTagForm.match(QString::fromLatin1(tail.mid(at))).hasMatch() ? at : -1;
}

constexpr qint64 TailSize = 4096;

// Writes the record in front of the root's end tag, so that a save costs the same however long
// the file has grown; false (nothing written) when the file does not end in an end tag.
bool appendBeforeRootEnd(const QString &path, const QByteArray &record) {
    QFile f(path);
    if (!f.open(QIODevice::ReadWrite))
        throw AppError(QStringLiteral("Не открыт файл ") + path);
    const qint64 from = qMax<qint64>(0, f.size() - TailSize);
    f.seek(from);
    const QByteArray tail = f.readAll();
    const qsizetype at = rootEndAt(tail);
    if (at < 0)
        return false;
    const QByteArray endTag = tail.mid(at);
    if (!f.seek(from + at) || f.write(record + endTag) != record.size() + endTag.size() ||
        !f.flush())
        throw AppError(QStringLiteral("Ошибка записи файла ") + path);
    return true;
}

// The file written whole: a new one with the root "Table" named after the book's table, or an
// existing one whose root has no end tag, read and written again with the record added.
void writeWholeFile(const QString &path, const QString &tableName, const QByteArray &record) {
    QByteArray text;
    QFile in(path);
    if (in.exists()) {
        if (!in.open(QIODevice::ReadOnly))
            throw AppError(QStringLiteral("Не открыт файл ") + path);
        QDomDocument doc, rec;
        if (!doc.setContent(&in) || !rec.setContent(record))
            throw AppError(QStringLiteral("Ошибка чтения файла ") + path);
        in.close();
        doc.documentElement().appendChild(doc.importNode(rec.documentElement(), true));
        text = doc.toByteArray(-1);
    } else {
        ExportWriter root;
        root.start(QStringLiteral("Table"));
        root.attribute(QStringLiteral("Name"), tableName);
        root.empty(QStringLiteral("X"));
        // The start tag as the writer made it, without the placeholder element.
        const QByteArray start = root.text().left(root.text().indexOf("<X"));
        text = Declaration + start + record + "</Table>";
    }
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        throw AppError(QStringLiteral("Не открыт файл ") + path);
    out.write(text);
    if (!out.commit())
        throw AppError(QStringLiteral("Ошибка записи файла ") + path);
}

// A record's key that another record of the book holds, told by the fields' captions and the
// values as the panel shows them.
QString takenKeyText(PSpr &book, const QStringList &columns) {
    QStringList captions, values;
    for (const QString &column : columns) {
        QString caption = column;
        for (const auto &f : book.Fields)
            if (f->COLUMN_NAME.compare(column, Qt::CaseInsensitive) == 0 && !f->TEXT.isEmpty())
                caption = f->TEXT;
        captions << u'"' + caption + u'"';
        values << displayText(book.DataSet().value(column));
    }
    return QStringLiteral("В справочнике \"%1\" уже есть запись со %2 %3 %4 %5")
        .arg(book.TEXT,
             columns.size() == 1 ? QStringLiteral("значением") : QStringLiteral("значениями"),
             values.join(QStringLiteral(", ")),
             columns.size() == 1 ? QStringLiteral("поля") : QStringLiteral("полей"),
             captions.join(QStringLiteral(", ")));
}

} // namespace

bool PSpr::Save() {
    if (!Loaded)
        throw AppError(QStringLiteral("Справочник не инициализирован"));
    const db::DataSet::State st = DataSet().state();
    if (st != db::DataSet::State::Edit && st != db::DataSet::State::Insert)
        throw AppError(QStringLiteral("Датасет не в состоянии редактирования"));
    // The record carries the row as the database stored it (keys and defaults it gave, values
    // it rounded), so the row is posted first. When queueing or exporting fails, the row stands
    // in its edit again with the user's values while the caller's rollback takes the posted row
    // and the queued rows back.
    const db::DataSet::PendingEdit pending = DataSet().pendingEdit();
    try {
        DataSet().post();
    } catch (const db::DbError &e) {
        const QStringList columns = db::UniqueKeyColumns(e);
        if (columns.isEmpty())
            throw;
        throw AppError(takenKeyText(*this, columns));
    }
    try {
        Serialize(0);
        Replicate();
        ExportXml(0);
    } catch (...) {
        DataSet().undoPost(pending);
        throw;
    }
    return true;
}

bool PSpr::Serialize(int mode) {
    if (!Loaded)
        return false;
    QString body;
    AppendDigit(body, std::abs(mode) % 10);
    qint32 count = 0;
    for (const auto &f : Fields) {
        if (!replicated(*f))
            continue;
        appendValue(body, f->Type, DataSet().value(f->COLUMN_NAME));
        ++count;
    }
    QString record;
    AppendInt9(record, count);
    AppendInt9(record, qint32(body.size()));
    ReplicationRecord = record + body;
    return true;
}

void PSpr::Replicate() {
    try {
        QueueReplicationRecord(DM->OSMain, SendNodes, CODE, ReplicationRecord);
    } catch (const std::exception &e) {
        QString message;
        if (const auto *a = dynamic_cast<const AppError *>(&e))
            message = a->message();
        else if (const auto *d = dynamic_cast<const db::DbError *>(&e))
            message = d->message();
        else
            message = QString::fromUtf8(e.what());
        LogMessage(QStringLiteral("Репликация справочника ") + QString::number(CODE) +
                   QStringLiteral(": ошибка ") + message);
        throw AppError(message);
    }
}

bool PSpr::ExportXml(int mode) {
    if (!Loaded)
        return false;
    if (!ISEXPORT || FLEXPORT.isEmpty())
        return true;
    ExportWriter rec;
    rec.start(QStringLiteral("Record"));
    rec.attribute(QStringLiteral("Mode"),
                  mode != 0 ? QStringLiteral("DELETE") : QStringLiteral("UPDATE"));
    for (const auto &f : Fields) {
        if (!replicated(*f))
            continue;
        rec.empty(QStringLiteral("Field"));
        rec.attribute(QStringLiteral("Name"), f->COLUMN_NAME);
        rec.attribute(QStringLiteral("Value"), displayText(DataSet().value(f->COLUMN_NAME)));
    }
    rec.end();
    if (!QFile::exists(FLEXPORT) || !appendBeforeRootEnd(FLEXPORT, rec.text()))
        writeWholeFile(FLEXPORT, TableName, rec.text());
    return true;
}

SprWork::SprWork(PSpr *spr) {
    if (spr && !HasRight(spr->ID_SRIGHT_EDIT))
        throw AppError(QStringLiteral("Нет права на изменение справочника «%1»").arg(spr->TEXT));
    unit_.emplace(DM->OSMain);
    if (!spr || !spr->Loaded || !spr->ISEXPORT || spr->FLEXPORT.isEmpty())
        return;
    path_ = spr->FLEXPORT;
    QFile f(path_);
    existed_ = f.exists();
    if (!existed_)
        return;
    if (!f.open(QIODevice::ReadOnly)) {
        path_.clear(); // the export itself reports the file
        return;
    }
    size_ = f.size();
    const qint64 from = qMax<qint64>(0, size_ - TailSize);
    f.seek(from);
    kept_ = f.readAll();
    // An export appends inside the last block; without a root end tag there it writes the whole
    // file again.
    whole_ = rootEndAt(kept_) < 0;
    if (whole_) {
        f.seek(0);
        kept_ = f.readAll();
    }
}

SprWork::~SprWork() {
    if (done_)
        return;
    try {
        unit_->rollback();
    } catch (const std::exception &e) {
        LogMessage(QStringLiteral("Откат изменений справочника: ") + ExceptionText(e));
    }
    restoreExport();
}

void SprWork::commit() {
    unit_->commit();
    done_ = true;
}

void SprWork::restoreExport() {
    if (path_.isEmpty())
        return;
    if (!existed_) {
        QFile::remove(path_);
        return;
    }
    QFile f(path_);
    if (!f.open(QIODevice::ReadWrite)) {
        LogMessage(QStringLiteral("Не открыт файл ") + path_);
        return;
    }
    const qint64 at = whole_ ? 0 : size_ - kept_.size();
    if (!f.resize(whole_ ? 0 : size_) || !f.seek(at) || f.write(kept_) != kept_.size())
        LogMessage(QStringLiteral("Ошибка записи файла ") + path_);
}
