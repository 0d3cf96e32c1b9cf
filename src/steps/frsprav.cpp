// The summary of a state's payment documents by currency and outgoing correspondent scheme,
// from which the positioning screen takes its choices.
#include "steps.h"

#include "core/core.h"
#include "db/dataset.h"
#include "forms/forms.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QVBoxLayout>

namespace {

class TfrmSprav : public QDialog {
public:
    explicit TfrmSprav(int state) : QDialog(QApplication::activeWindow()) {
        setObjectName(QStringLiteral("frSprav"));
        setWindowTitle(QStringLiteral("Справка по корсхемам"));
        FGrid1 = new TFGrid(this);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(FGrid1);
        resize(520, 360);
        ds = new db::DataSet(DM->OSMain, this);
        const QString S = DM->OSMain.schema() + QLatin1Char('.');
        ds->setSql(QStringLiteral("select p.id_sfi, f.code, k.id_nks, k.id_sfi as id_sfiout, "
                                  "coalesce(k.text, 'Не спозционировано') as text,\n"
                                  "count(*) as cnt, sum(p.amount) as amm from %1Paym p\n"
                                  "left join %1nks k on p.id_nksoutput = k.id_nks\n"
                                  "left join %1sfi f on p.id_sfi = f.id_sfi\n"
                                  "where p.id_sstate = :STATE\n")
                       .arg(S) +
                   FilterSlotLine() +
                   QStringLiteral("group by p.id_sfi, f.code, k.id_nks, k.id_sfi, k.text\n"
                                  "order by f.code, coalesce(k.id_nks, 0)"));
        ds->params().bind(QStringLiteral("STATE"), state);
        FGrid1->setDataSet(ds);
        FGrid1->setHandler(FGrid1->Edit, [this] { choose(); });
        connect(FGrid1->DBGrid, &TSMDBGrid::rowDoubleClicked, this, [this] { choose(); });
        ds->open();
        FGrid1->HideAllFields();
        FGrid1->ShowField(QStringLiteral("CODE"), QStringLiteral("Валюта"));
        FGrid1->ShowField(QStringLiteral("TEXT"), QStringLiteral("Корсхема"));
        FGrid1->ShowField(QStringLiteral("CNT"), QStringLiteral("Количество"));
        FGrid1->ShowField(QStringLiteral("AMM"), QStringLiteral("Сумма"));
        FGrid1->SetAmountFormat(QStringLiteral("AMM"));
        LoadFormPlacement(this, QStringLiteral("frSprav"));
        FGrid1->LoadLayout(QStringLiteral("frSprav"));
        FGrid1->LoadToolbars();
    }
    ~TfrmSprav() override {
        FGrid1->SaveLayout();
        FGrid1->SaveToolbars();
        SaveFormPlacement(this, QStringLiteral("frSprav"));
        ds->close();
    }

    void choose() {
        if (FGrid1->isEmpty()) {
            reject();
            return;
        }
        ds->setCurrentRow(FGrid1->currentRow());
        currency = ds->value(QStringLiteral("ID_SFI")).toLongLong();
        currencyOut = ds->value(QStringLiteral("ID_SFIOUT")).toLongLong();
        scheme = ds->value(QStringLiteral("ID_NKS")).toLongLong();
        accept();
    }

    TFGrid *FGrid1;
    db::DataSet *ds;
    qint64 currency = 0, currencyOut = 0, scheme = 0;

protected:
    void keyPressEvent(QKeyEvent *e) override {
        if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
            choose();
            return;
        }
        QDialog::keyPressEvent(e);
    }
};

} // namespace

bool PickCorrSchemeSummary(int state, qint64 &currency, qint64 &currencyOut, qint64 &scheme) {
    TfrmSprav dialog(state);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    currency = dialog.currency;
    currencyOut = dialog.currencyOut;
    scheme = dialog.scheme;
    return true;
}
