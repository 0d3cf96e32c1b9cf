// The signatures stored for one document, with the check of the current one while a crypto
// plug-in is active.
#include "documents.h"

#include "core/core.h"
#include "db/dataset.h"
#include "forms/forms.h"

#include <QDialog>
#include <QMenu>
#include <QVBoxLayout>

namespace {

class TfrmPaySgn : public QDialog {
public:
    TfrmPaySgn(QWidget *owner, TDoc *doc) : QDialog(owner), Doc(doc) {
        setObjectName(QStringLiteral("frmPaySgn"));
        setWindowTitle(QStringLiteral("Подписи платежа"));
        resize(612, 318);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        FGrid1 = new TFGrid(this);
        FGrid1->setObjectName(QStringLiteral("FGrid1"));
        layout->addWidget(FGrid1);
        tbSgn = new db::DataSet(DM->OSMain, this);
        tbSgn->setObjectName(QStringLiteral("tbSgn"));
        FGrid1->setDataSet(tbSgn);
    }

    void Prepare() {
        const QString table = Doc->SignTable;
        tbSgn->setSql(QStringLiteral("select ss.TEXT as TEXT, s.* from  \n") + table +
                      QStringLiteral(" s \n left join ssign ss on s.ID_SSIGN = ss.ID_SSIGN\n"
                                     "where s.") +
                      Doc->KeyColumn + QStringLiteral(" = :ID\norder by s.") +
                      PrimaryKeyColumn(DM->OSMain, table));
        tbSgn->params().bind(QStringLiteral("ID"), Doc->DocId);
        tbSgn->open();
        FGrid1->HideAllFields();
        FGrid1->ShowField(QStringLiteral("TEXT"), QStringLiteral("Тип подписи"));
        FGrid1->ShowField(QStringLiteral("KEYID"), QStringLiteral("Ключ"));
        if (ActiveCryptPlugin) {
            FGrid1->showBand(FGrid1->TBSign);
            FGrid1->PMenu->addSeparator();
            FGrid1->PMenu->addAction(FGrid1->CheckSign);
            FGrid1->setHandler(FGrid1->CheckSign, [this] { CheckSignExecute(); });
        }
    }

    // The current row's signature against the document as it stands; no row checks type 0.
    void CheckSignExecute() {
        const bool row = tbSgn->currentRow() >= 0;
        const int type = row ? tbSgn->value(QStringLiteral("ID_SSIGN")).toInt() : 0;
        const int plugin = row ? tbSgn->value(QStringLiteral("ID_SCRYPTOSYS")).toInt() : 0;
        if (Doc->ChkSign(type, plugin, nullptr, false))
            forms::Box(QStringLiteral("Подпись корректна!"), QStringLiteral("Сообщение"),
                       forms::BoxInfo);
        else
            forms::Box(Doc->LastError, QStringLiteral("Ошибка"), forms::BoxError);
    }

    TDoc *Doc;
    TFGrid *FGrid1;
    db::DataSet *tbSgn;
};

} // namespace

void ShowDocSignatures(TDoc *doc) {
    TfrmPaySgn form(nullptr, doc);
    const QString key = QStringLiteral("frPaySgn");
    LoadFormPlacement(&form, key);
    form.Prepare();
    form.FGrid1->LoadLayout(key);
    form.FGrid1->LoadToolbars();
    form.FGrid1->updateActions();
    form.exec();
    form.FGrid1->SaveLayout();
    form.FGrid1->SaveToolbars();
    SaveFormPlacement(&form, key);
}
