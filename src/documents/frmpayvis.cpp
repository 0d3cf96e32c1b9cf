// The visas of one document: each visa's type and state in words, with the visa check offered
// while a crypto plug-in is active.
#include "docgriddlg.h"
#include "documents.h"

#include "core/core.h"
#include "db/dataset.h"

namespace {

// Lists one payment's visas in a modal grid. ShowDocVisas builds the form, sets the query on the
// inherited Data, opens it, picks two columns and runs the dialog, so the constructor only wires
// the check command. That command is offered only if a crypto plug-in is active when the form is
// built, and it works on the row Data stands on at the click.
class TfrmPayVis : public TDocGridDialog {
public:
    explicit TfrmPayVis(TDoc *doc)
        : TDocGridDialog(QStringLiteral("frmPayVis"), QStringLiteral("Визы платежа"),
                         QSize(612, 318)),
          Doc(doc) {
        if (ActiveCryptPlugin) {
            FGrid1->CheckSign()->setToolTip(QStringLiteral("Проверить визу"));
            FGrid1->CheckSign()->setStatusTip(QStringLiteral("Проверить визу"));
            OfferCheck([this] { btCheckClick(); });
        }
    }

    // Only the refusal of visas given or refused exists; other states are left as they are.
    void btCheckClick() {
        if (!CheckActiveCryptPlugin())
            return;
        if (Data->currentRow() < 0)
            return;
        const QVariant state = Data->value(QStringLiteral("STATE"));
        if (!state.isNull() && (state.toInt() == 1 || state.toInt() == 2))
            throw AppError(QStringLiteral("Функционал проверки подписи не реализован"));
    }

    TDoc *Doc;
};

} // namespace

void ShowDocVisas(TDoc *doc) {
    TfrmPayVis form(doc);
    const QString schema = DM->OSMain.schema();
    // A null STATE equals none of the listed numbers, so it ends in the else branch just as an
    // unknown 7 does, while 2 gives 'Отказан'. The left join keeps a visa whose ID_NVTYP has no
    // NVTYP row; its TEXT is then null.
    form.Data->setSql(QStringLiteral("select s.*, ss.TEXT as TEXT, \n"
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
    // With no document the key is bound as 0 instead of being read through a null pointer.
    form.Data->params().bind(QStringLiteral("ID_PAYM"), doc ? doc->DocId : 0);
    form.Data->open();
    form.FGrid1->HideAllFields();
    form.FGrid1->ShowField(QStringLiteral("TEXT"), QStringLiteral("Виза"));
    form.FGrid1->ShowField(QStringLiteral("STATENAME"), QStringLiteral("Состояние"));
    form.RunModal(QStringLiteral("frPayVis"));
}
