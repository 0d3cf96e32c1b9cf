// The visa summary of a state: its documents awaiting each visa type the user may put; a row
// chosen gives the visa list its type.
#include "documents.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/packages.h"
#include "forms/forms.h"
#include "frpayfil.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QVBoxLayout>

namespace {

class TfrmVisSprav : public QDialog {
public:
    TfrmVisSprav(int state, QWidget *parent) : QDialog(parent) {
        setWindowTitle(QStringLiteral("Справка по документам на визировании"));
        resize(480, 320);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        FGrid1 = new TFGrid(this);
        layout->addWidget(FGrid1);
        db::Session &s = DM->OSMain;
        // The user's visa types as binds: the server's list never becomes SQL text.
        const db::ResultSet visas =
            db::Packages::call(s, QStringLiteral("QVT_FORM.GET_VISAS_BY_USER_ROLE"))
                .cursors.value(QStringLiteral("CVISA"));
        const int idCol = visas.column(QStringLiteral("ID_NVTYP"));
        QStringList binds;
        for (int i = 0; i < visas.rows.size(); ++i)
            binds << QStringLiteral(":VT%1").arg(i);
        const QString S = s.schema() + QLatin1Char('.');
        ds_ = new db::DataSet(s, this);
        ds_->setSql(QStringLiteral("SELECT t.id_nvtyp, t.text, count(v.id_nvtyp) cnt from \n") + S +
                    QStringLiteral("Paym p, ") + S + QStringLiteral("visa v, ") + S +
                    QStringLiteral("nvtyp t \nwhere p.id_sstate = :STATE\nand v.id_paym = "
                                   "p.id_paym AND coalesce(v.state, 0) = 0 \nand t.id_nvtyp = "
                                   "v.id_nvtyp AND ") +
                    (binds.isEmpty() ? QStringLiteral("1 = 0")
                                     : QStringLiteral("t.id_nvtyp IN (") +
                                           binds.join(QStringLiteral(", ")) + QLatin1Char(')')) +
                    QStringLiteral("\ngroup by t.id_nvtyp, t.text\norder by t.text"));
        ds_->params().bind(QStringLiteral("STATE"), state);
        for (int i = 0; i < visas.rows.size(); ++i)
            ds_->params().bind(QStringLiteral("VT%1").arg(i), visas.rows[i].value(idCol).toInt());
        ds_->open();
        FGrid1->setDataSet(ds_);
        FGrid1->HideField(QStringLiteral("ID_NVTYP"));
        FGrid1->ShowField(QStringLiteral("TEXT"), QStringLiteral("Виза"));
        FGrid1->ShowField(QStringLiteral("CNT"), QStringLiteral("Количество"));
        connect(FGrid1->DBGrid, &TSMDBGrid::rowDoubleClicked, this, [this] { choose(); });
    }
    void choose() {
        if (FGrid1->isEmpty()) {
            reject();
            return;
        }
        ds_->setCurrentRow(FGrid1->currentRow());
        Chosen = ds_->value(QStringLiteral("ID_NVTYP")).toInt();
        accept();
    }

    TFGrid *FGrid1;
    int Chosen = 0;

protected:
    void keyPressEvent(QKeyEvent *e) override {
        if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
            choose();
            return;
        }
        QDialog::keyPressEvent(e);
    }

private:
    db::DataSet *ds_;
};

} // namespace

bool PickVisaSummary(int state, int &visaType) {
    TfrmVisSprav dialog(state, QApplication::activeWindow());
    ShowGridDialog(dialog, *dialog.FGrid1, QStringLiteral("frVisSprav"));
    if (dialog.result() != QDialog::Accepted)
        return false;
    visaType = dialog.Chosen;
    return true;
}
