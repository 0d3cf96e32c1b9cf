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

    // The current row's signature type checked over the stored document at the version its card
    // shows, as the card's "Подписан" is: never over values typed in the card and not stored.
    void CheckSignExecute() {
        if (Data->currentRow() < 0) {
            forms::Box(QStringLiteral("Документ не подписан"), QStringLiteral("Ошибка"),
                       forms::BoxError);
            return;
        }
        const int type = Data->value(QStringLiteral("ID_SSIGN")).toInt();
        const SignCheck check =
            CheckDocumentSignatures(Doc->FormId, Doc->DocId, Doc->Version, type);
        if (check.ok())
            forms::Box(QStringLiteral("Подпись корректна!"), QStringLiteral("Сообщение"),
                       forms::BoxInfo);
        else
            forms::Box(check.text, QStringLiteral("Ошибка"), forms::BoxError);
    }

    TDoc *Doc;
};

} // namespace

void ShowDocSignatures(TDoc *doc) {
    TfrmPaySgn form(doc);
    form.Prepare();
    form.RunModal(QStringLiteral("frPaySgn"));
}
