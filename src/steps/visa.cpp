// Visas and refusals on documents: the rows reach TMP_PAYM_VISA in loads of at most 301 rows,
// then one call of the server gives or refuses the visa for all of them.
#include "steplist.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/packages.h"
#include "db/query.h"
#include "db/unitrule.h"
#include "documents/documents.h"

#include <vector>

namespace {

// Loads rows of one target state and reason into TMP_PAYM_VISA, one statement per load.
class TVisaLoader {
public:
    TVisaLoader(db::Session &s, int targetState, QString reason)
        : s_(s), target_(targetState), reason_(std::move(reason)) {}

    void load(const std::vector<TID_VR> &rows) {
        if (rows.empty())
            return;
        QStringList values;
        for (size_t i = 0; i < rows.size(); ++i)
            values << QStringLiteral("(:I%1, :S, :V, :R%1)").arg(i);
        db::Query q(s_, QStringLiteral("insert into TMP_PAYM_VISA (ID_PAYM, ID_SSTATE, VARLEN, VR) "
                                       "values ") +
                            values.join(QStringLiteral(", ")));
        q.bind(QStringLiteral("S"), target_);
        q.bind(QStringLiteral("V"), reason_);
        for (size_t i = 0; i < rows.size(); ++i) {
            q.bind(QStringLiteral("I%1").arg(i), rows[i].id);
            q.bind(QStringLiteral("R%1").arg(i), rows[i].vr);
        }
        try {
            q.execute();
        } catch (const std::exception &e) {
            throw AppError(ExceptionText(e) + QStringLiteral("\r\nROW - ") +
                           QString::number(rows.front().id) + QStringLiteral("  COLUMN - ID_PAYM"));
        }
    }

private:
    db::Session &s_;
    int target_;
    QString reason_;
};

} // namespace

void CleanVisaTable() {
    try {
        db::Packages::call(DM->OSMain, QStringLiteral("QVT_STEPS.CLEANTABLE"),
                           {{QStringLiteral("P_TABLE"), QStringLiteral("TMP_PAYM_VISA")}});
    } catch (const std::exception &e) {
        throw AppError(QStringLiteral(" Выполнение процедуры DELETETMP ") + ExceptionText(e));
    }
}

void ApplyVisa(bool refusal, int visaType) {
    const QString name =
        refusal ? QStringLiteral("VS_STEPVISANO") : QStringLiteral("VS_STEPVISAOK");
    try {
        const QString message = db::Packages::call(DM->OSMain, QStringLiteral("QVT_STEPS.") + name,
                                                   {{QStringLiteral("P_IDNVTYP"), visaType}})
                                    .result.toString();
        if (!message.isEmpty())
            LogMessage(message);
    } catch (const std::exception &e) {
        throw AppError(QStringLiteral(" Выполнение процедуры ") + name + QLatin1Char(' ') +
                       ExceptionText(e));
    }
}

namespace {

void visaGroup(const QString &keyColumn, db::DataSet &dataSet, const QVector<int> &markedRows,
               int targetState, int visaType, const QString &reason) {
    const int key = dataSet.fieldIndex(keyColumn);
    const int version = dataSet.fieldIndex(FIELDVERSION);
    if (key < 0 || version < 0)
        throw AppError(QStringLiteral("В списке нет поля ") + (key < 0 ? keyColumn : FIELDVERSION));
    std::vector<TID_VR> rows;
    QList<qint64> ids;
    for (int j = 0; j < (markedRows.isEmpty() ? 1 : int(markedRows.size())); ++j) {
        const int row = markedRows.isEmpty() ? dataSet.currentRow() : markedRows[j];
        rows.push_back(
            {dataSet.value(row, key).toLongLong(), dataSet.value(row, version).toLongLong()});
        ids << rows.back().id;
    }
    // A visa is given only to documents whose signatures check, in the visa's own transaction;
    // a refusal needs none. Their keys are asked for before it begins.
    if (reason.isEmpty())
        SignInForSignatureChecks(ids);
    // The rows loaded, the refusals of unsigned ones and the visa are one unit of work.
    db::Transaction unit(DM->OSMain);
    CleanVisaTable();
    TVisaLoader loader(DM->OSMain, targetState, reason);
    const int total = int(rows.size());
    StepProgressOpen(total, QString(), QStringLiteral("Визирование группы документов"));
    std::vector<TID_VR> batch;
    try {
        for (int j = 0; j < total; ++j) {
            StepProgressSetPosition(j + 1);
            batch.push_back(rows[size_t(j)]);
            if (int(batch.size()) >= VisaLoadRows || j == total - 1) {
                loader.load(batch);
                batch.clear();
            }
        }
    } catch (...) {
        StepProgressClose();
        throw;
    }
    StepProgressClose();
    const RefusedDocuments refused =
        reason.isEmpty() ? RefuseUnsignedRows(QStringLiteral("TMP_PAYM_VISA")) : RefusedDocuments{};
    ApplyVisa(!reason.isEmpty(), visaType);
    unit.commit();
    dataSet.refresh();
    dataSet.setCurrentRow(0);
    ShowRefusedDocuments(QStringLiteral("Визирование"), refused);
}

} // namespace

void VisaGroup(const QObject &window, const QString &keyColumn, db::DataSet &dataSet,
               const QVector<int> &markedRows, int targetState, int visaType,
               const QString &reason) {
    // The key is asked for at most once over all the rows.
    SignInRound round;
    const db::ActingFor acting(&window);
    visaGroup(keyColumn, dataSet, markedRows, targetState, visaType, reason);
}
