// The visas of one document: each visa's type and state in words, with the visa check offered
// while a crypto plug-in is active.
#include "documents.h"

#include "core/core.h"
#include "db/dataset.h"
#include "forms/forms.h"

#include <QDialog>
#include <QMenu>
#include <QVBoxLayout>

namespace {

class TfrmPayVis : public QDialog {
public:
    TfrmPayVis(QWidget *owner, TDoc *doc) : QDialog(owner), Doc(doc) {
        setObjectName(QStringLiteral("frmPayVis"));
        setWindowTitle(QStringLiteral("Визы платежа"));
        resize(612, 318);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        FGrid1 = new TFGrid(this);
        FGrid1->setObjectName(QStringLiteral("FGrid1"));
        layout->addWidget(FGrid1);
        tbVis = new db::DataSet(DM->OSMain, this);
        tbVis->setObjectName(QStringLiteral("tbVis"));
        FGrid1->setDataSet(tbVis);
        if (ActiveCryptPlugin) {
            FGrid1->CheckSign->setToolTip(QStringLiteral("Проверить визу"));
            FGrid1->CheckSign->setStatusTip(QStringLiteral("Проверить визу"));
            FGrid1->showBand(FGrid1->TBSign);
            FGrid1->PMenu->addSeparator();
            FGrid1->PMenu->addAction(FGrid1->CheckSign);
            FGrid1->setHandler(FGrid1->CheckSign, [this] { btCheckClick(); });
        }
    }

    // Only the refusal of visas given or refused exists; other states are left as they are.
    void btCheckClick() {
        if (!CheckActiveCryptPlugin())
            return;
        if (tbVis->currentRow() < 0)
            return;
        const QVariant state = tbVis->value(QStringLiteral("STATE"));
        if (!state.isNull() && (state.toInt() == 1 || state.toInt() == 2))
            throw AppError(QStringLiteral("Функционал проверки подписи не реализован"));
    }

    TDoc *Doc;
    TFGrid *FGrid1;
    db::DataSet *tbVis;
};

} // namespace

void ShowDocVisas(TDoc *doc) {
    TfrmPayVis form(nullptr, doc);
    const QString schema = DM->OSMain.schema();
    form.tbVis->setSql(QStringLiteral("select s.*, ss.TEXT as TEXT, \n"
                                      "(case when s.state = 0 then 'Не проставлена'\n"
                                      "\t\twhen s.state = 1 then 'Пропущен'\n"
                                      "\t\twhen s.state = 2 then 'Отказан'\n"
                                      "\t\twhen s.state = 3 then 'Не потребовалась'\n"
                                      "\t\telse 'Неопределено'end) as STATENAME\n"
                                      "from  \n") +
                       schema + QStringLiteral(".VISA s \n") + QStringLiteral("left join ") +
                       schema +
                       QStringLiteral(".NVTYP ss on s.ID_NVTYP = ss.ID_NVTYP\n"
                                      "where s.ID_PAYM = :ID_PAYM\n"
                                      "order by s.ID_VISA"));
    form.tbVis->params().bind(QStringLiteral("ID_PAYM"), doc ? doc->DocId : 0);
    form.tbVis->open();
    form.FGrid1->HideAllFields();
    form.FGrid1->ShowField(QStringLiteral("TEXT"), QStringLiteral("Виза"));
    form.FGrid1->ShowField(QStringLiteral("STATENAME"), QStringLiteral("Состояние"));
    const QString key = QStringLiteral("frPayVis");
    LoadFormPlacement(&form, key);
    form.FGrid1->LoadLayout(key);
    form.FGrid1->LoadToolbars();
    form.FGrid1->updateActions();
    form.exec();
    form.FGrid1->SaveLayout();
    form.FGrid1->SaveToolbars();
    SaveFormPlacement(&form, key);
}
