// The signatures stored for one document, with the check of the current one while a crypto
// plug-in is active.
#include "docgriddlg.h"
#include "documents.h"

#include "core/core.h"
#include "db/dataset.h"

namespace {

class TfrmPaySgn : public TDocGridDialog {
public:
    explicit TfrmPaySgn(TDoc *doc)
        : TDocGridDialog(QStringLiteral("frmPaySgn"), QStringLiteral("Подписи платежа"),
                         QSize(612, 318)),
          Doc(doc) {}

    void Prepare() {
        const QString table = Doc->SignTable;
        Data->setSql(QStringLiteral("select ss.TEXT as TEXT, s.* from  \n") + table +
                     QStringLiteral(" s \n left join ssign ss on s.ID_SSIGN = ss.ID_SSIGN\n"
                                    "where s.") +
                     Doc->KeyColumn + QStringLiteral(" = :ID\norder by s.") +
                     PrimaryKeyColumn(DM->OSMain, table));
        Data->params().bind(QStringLiteral("ID"), Doc->DocId);
        Data->open();
        FGrid1->HideAllFields();
        FGrid1->ShowField(QStringLiteral("TEXT"), QStringLiteral("Тип подписи"));
        FGrid1->ShowField(QStringLiteral("KEYID"), QStringLiteral("Ключ"));
        if (ActiveCryptPlugin)
            OfferCheck([this] { CheckSignExecute(); });
    }

    // The current row's signature against the document as it stands; no row checks type 0.
    void CheckSignExecute() {
        const bool row = Data->currentRow() >= 0;
        const int type = row ? Data->value(QStringLiteral("ID_SSIGN")).toInt() : 0;
        const int plugin = row ? Data->value(QStringLiteral("ID_SCRYPTOSYS")).toInt() : 0;
        if (Doc->ChkSign(type, plugin, nullptr, false))
            forms::Box(QStringLiteral("Подпись корректна!"), QStringLiteral("Сообщение"),
                       forms::BoxInfo);
        else
            forms::Box(Doc->LastError, QStringLiteral("Ошибка"), forms::BoxError);
    }

    TDoc *Doc;
};

} // namespace

void ShowDocSignatures(TDoc *doc) {
    TfrmPaySgn form(doc);
    form.Prepare();
    form.RunModal(QStringLiteral("frPaySgn"));
}
