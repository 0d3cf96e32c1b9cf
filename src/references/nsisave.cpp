// Saving a reference-book row: the replication record, its gate-buffer rows and the XML export.
#include "references.h"

#include "core/apperror.h"
#include "core/datamodule.h"
#include "core/frlog.h"
#include "db/dataset.h"
#include "db/dberror.h"
#include "exchange/exchange.h"

#include <QDomDocument>
#include <QFile>
#include <QSaveFile>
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
    case 4:
        AppendNum20(body, std::round(doubleValue(v) * 100.0));
        break; // hundredths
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

} // namespace

bool PSpr::Save() {
    if (!Loaded)
        throw AppError(QStringLiteral("Справочник не инициализирован"));
    const db::DataSet::State st = DataSet().state();
    if (st != db::DataSet::State::Edit && st != db::DataSet::State::Insert)
        throw AppError(QStringLiteral("Датасет не в состоянии редактирования"));
    DataSet().post();
    Serialize(0);
    Replicate();
    ExportXml(0);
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
        for (int node : SendNodes)
            QueueReplicationRecord(DM->OSMain, node, CODE, ReplicationRecord);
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
    QDomDocument doc;
    QFile in(FLEXPORT);
    if (in.exists()) {
        if (!in.open(QIODevice::ReadOnly))
            throw AppError(QStringLiteral("Не открыт файл ") + FLEXPORT);
        const auto parsed = doc.setContent(&in);
        if (!parsed)
            throw AppError(QStringLiteral("Ошибка чтения файла ") + FLEXPORT);
        in.close();
    } else {
        doc.appendChild(doc.createProcessingInstruction(
            QStringLiteral("xml"), QStringLiteral("version=\"1.0\" encoding=\"utf-8\"")));
        QDomElement root = doc.createElement(QStringLiteral("Table"));
        root.setAttribute(QStringLiteral("Name"), TableName);
        doc.appendChild(root);
    }
    QDomElement root = doc.documentElement();
    QDomElement rec = doc.createElement(QStringLiteral("Record"));
    rec.setAttribute(QStringLiteral("Mode"),
                     mode != 0 ? QStringLiteral("DELETE") : QStringLiteral("UPDATE"));
    for (const auto &f : Fields) {
        if (!replicated(*f))
            continue;
        QDomElement field = doc.createElement(QStringLiteral("Field"));
        field.setAttribute(QStringLiteral("Name"), f->COLUMN_NAME);
        field.setAttribute(QStringLiteral("Value"), displayText(DataSet().value(f->COLUMN_NAME)));
        rec.appendChild(field);
    }
    root.appendChild(rec);
    QSaveFile out(FLEXPORT);
    if (!out.open(QIODevice::WriteOnly))
        throw AppError(QStringLiteral("Не открыт файл ") + FLEXPORT);
    out.write(doc.toByteArray(-1));
    if (!out.commit())
        throw AppError(QStringLiteral("Ошибка записи файла ") + FLEXPORT);
    return true;
}
