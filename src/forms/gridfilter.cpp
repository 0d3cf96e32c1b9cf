// The filters of a list frame: header values, the filter dialog and the query's filter slot.
#include "gridfilter.h"

#include "filter.h"
#include "filtersql.h"
#include "formsmsg.h"
#include "framegrid.h"
#include "gridlayout.h"
#include "queryslots.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/dberror.h"
#include "db/query.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QVector>

void ReopenWithSql(db::DataSet &ds, const QString &sql) {
    db::Query &p = ds.params();
    QVector<QPair<QString, QVariant>> binds;
    for (const QString &name : p.bindNames()) {
        QString bare = name;
        if (bare.startsWith(QLatin1Char(':')))
            bare.remove(0, 1);
        if (sql.contains(QLatin1Char(':') + bare, Qt::CaseInsensitive))
            binds.append({bare, p.bindValue(name)});
    }
    ds.replaceQuery(sql, binds);
}

namespace {

// Empties the frame's filter row and removes the filter binds, leaving the query as it is.
void clearValues(TFGrid *frame) {
    frame->filter()->deleteVars();
    for (int c = 0; c < frame->gridModel()->columnCount(); ++c)
        frame->dbGrid()->filterHeader()->setFilterValue(c, {});
}

// The value typed for a column as the column holds it; a number or date column refuses a text
// that is none with a Russian message (AppError).
QVariant columnValue(const TFGrid *frame, int column, const QString &text) {
    const QVariant v = frame->typedValue(column, text);
    const TFGrid::ColumnKind kind = frame->columnKind(column);
    if (kind == TFGrid::ColumnKind::Text || v.typeId() != QMetaType::QString)
        return v;
    const QString wanted = kind == TFGrid::ColumnKind::DateTime
                               ? QStringLiteral("дата вида ДД.ММ.ГГГГ")
                               : QStringLiteral("число");
    throw AppError(QStringLiteral("Значение \"%1\" не подходит для столбца \"%2\": нужно %3.")
                       .arg(text, frame->displayLabel(column).trimmed(), wanted));
}

} // namespace

GridFilter::GridFilter(TFGrid *frame) : QObject(frame), frame_(frame) {}

void GridFilter::deleteVars() {
    db::DataSet *ds = frame_->dataSet();
    if (!ds)
        return;
    db::Query &p = ds->params();
    for (const QString &name : p.bindNames())
        if (name.contains(QLatin1String("FILTERVAR"), Qt::CaseInsensitive))
            p.removeBind(name);
}

// The condition follows the list's own in brackets (ApplyGridFilterText); one the database
// refuses leaves the list without the frame's filter and ends in a Russian message.
void GridFilter::apply(const QString &condition) {
    db::DataSet *ds = frame_->dataSet();
    if (!ds)
        return;
    const QString sql = ApplyGridFilterText(ds->sql(), condition);
    try {
        ReopenWithSql(*ds, sql);
    } catch (const std::exception &e) {
        // The server away: the list keeps its former query, filter and rows.
        if (db::isConnectionLost(e))
            throw;
        // The database refused what the checks let through (a value its column cannot take): the
        // list shows its rows without the frame's filter, the server's words go to the log.
        LogMessage(QStringLiteral("Фильтр списка не применён: ") + ExceptionText(e));
        clearValues(frame_);
        ReopenWithSql(*ds, ApplyGridFilterText(ds->sql(), {}));
        active_ = false;
        emit applied();
        throw AppError(QStringLiteral("Фильтр не применён: база данных не приняла его условие. "
                                      "Проверьте значения фильтра: список показан без него."));
    }
    active_ = !condition.trimmed().isEmpty();
    emit applied();
}

void GridFilter::clear() {
    if (!frame_->dataSet())
        return;
    clearValues(frame_);
    apply({});
}

QString GridFilter::conditionPart(int column, int kind, const QString &value, const QString &upper,
                                  const QString &varName) {
    static const char *const operators[] = {" = ",       " <> ",          " < ",    " > ",
                                            " IS NULL ", " IS NOT NULL ", " LIKE ", " BETWEEN "};
    db::DataSet *ds = frame_->dataSet();
    QString col = FilterColumnName(frame_->fieldName(column), ds->sql());
    if (kind == 6 && frame_->columnKind(column) != TFGrid::ColumnKind::Text) {
        // A pattern compares text: other kinds of column are turned into text for it.
        col = QStringLiteral("CAST(%1 AS VARCHAR(4000))").arg(col);
    }
    QString part = col;
    if (kind >= 0 && kind <= 7)
        part += QString::fromLatin1(operators[kind]);
    if (kind == 4 || kind == 5)
        return part;
    part += QLatin1Char(':') + varName;
    db::Query &p = ds->params();
    p.bind(varName, kind == 6 ? QVariant(value) : columnValue(frame_, column, value));
    if (kind == 7) {
        part += QStringLiteral(" AND :") + varName + QStringLiteral("R ");
        p.bind(varName + QLatin1Char('R'), columnValue(frame_, column, upper));
    }
    return part;
}

void GridFilter::headerChanged() {
    if (!frame_->dataSet())
        return;
    deleteVars();
    QString condition;
    TSMDBGrid *grid = frame_->dbGrid();
    const QHeaderView *h = grid->horizontalHeader();
    try {
        for (int v = 0; v < h->count(); ++v) {
            const int column = h->logicalIndex(v);
            const QString value = grid->filterHeader()->filterValue(column);
            if (h->isSectionHidden(column) || value.isEmpty())
                continue;
            if (!condition.isEmpty())
                condition += QStringLiteral(" AND ");
            const QString var = QStringLiteral("FILTERVAR") + QString::number(v);
            condition +=
                conditionPart(column, value.contains(QLatin1Char('%')) ? 6 : 0, value, {}, var);
        }
    } catch (...) {
        // The old condition's binds are gone: the list goes without the frame's filter.
        apply({});
        throw;
    }
    apply(condition);
}

void GridFilter::execute() {
    if (!frame_->dataSet())
        return;
    if (!dialog_) {
        dialog_ = new TscrFilter(frame_);
        LoadFilterDialogLayout(dialog_, frame_->SettingsKey + QStringLiteral("\\filter"));
        dialog_->BuildRows(frame_, frame_->SettingsKey, CurrentUserId);
    }
    if (dialog_->exec() != QDialog::Accepted)
        return;
    // The free line is a condition on the list's own rows: anything else leaves the list as it
    // was, and the dialog keeps the line for correction.
    const QString freeLine = dialog_->Edit1->text();
    if (!freeLine.isEmpty()) {
        db::DataSet *ds = frame_->dataSet();
        QStringList resultColumns;
        for (int i = 0; i < ds->fieldCount(); ++i)
            resultColumns << ds->fieldName(i);
        const QString refused = RefusedFilterLine(
            freeLine, FilterNamesOfList(ds->session(), StripFilterText(ds->sql()), resultColumns));
        if (!refused.isNull()) {
            forms::Box(refused, QStringLiteral("Фильтр"), forms::BoxOk | forms::BoxWarning);
            return;
        }
    }
    clearValues(frame_);
    QString condition;
    try {
        condition = dialog_->conditionText(frame_);
    } catch (...) {
        apply({});
        throw;
    }
    apply(condition);
}

void GridFilter::saveDialogLayout() {
    if (dialog_)
        SaveFilterDialogLayout(dialog_, frame_->SettingsKey + QStringLiteral("\\filter"));
}
