// Handing a document to other parts of the program: the card, the print macro and the receipt
// queued for it in the gate buffer.
#include "documents.h"
#include "listguard.h"

#include "core/core.h"
#include "db/packages.h"

DocumentCardLinks &documentCardLinks() {
    static DocumentCardLinks links;
    return links;
}

namespace {

[[noreturn]] void noCard() {
    throw AppError(QStringLiteral("Карточка документа в этой версии не реализована"));
}

} // namespace

int ShowDocumentCard(TDoc *doc, int editMode) {
    const auto &links = documentCardLinks();
    if (!links.showCard)
        noCard();
    return links.showCard(doc, editMode);
}

int ShowDocumentCardModal(TDoc *doc, int editMode, const QString &nextCaption,
                          const QString &backCaption) {
    const auto &links = documentCardLinks();
    if (!links.showCardModal)
        noCard();
    return links.showCardModal(doc, editMode, nextCaption, backCaption);
}

int TDoc::ShowCard(int editMode, const QString &nextCaption, bool modeless, int editRightId,
                   const QString &backCaption) {
    // The card and the windows it opens act under the right of the list item the document was
    // taken for, whichever way it is opened (a list's command or open button, a macro); a
    // document of no list, under the right in force where it opens.
    const ActingRight right = ListItemRight(MenuItemId);
    const ActingRightScope acting(right);
    if (IsNew && !INITFile.isEmpty() && !INITProc.isEmpty()) {
        // What the new document's macro moves or visas, it does for that list's command.
        const ActingForRight moves(right);
        RunDocumentMacro(INITFile, INITProc, this);
    }
    EditRightId = editRightId;
    if (modeless)
        return ShowDocumentCard(this, editMode);
    return ShowDocumentCardModal(this, editMode, nextCaption, backCaption);
}

void TDoc::Print() {
    if (PRNFILE.isEmpty() || PRNPROC.isEmpty())
        return;
    // The print macro acts for the list the document was taken for (the card's print): what it
    // moves or visas, its units do under that list item's right; a document of no list (a
    // list's print) under the right in force, its window's.
    const ActingForRight acting(ListItemRight(MenuItemId));
    CurrentDocument = this;
    RunDocumentMacro(PRNFILE, PRNPROC, this);
    CurrentDocument = nullptr;
}

int TDoc::SendKvi(const QString &kind) {
    try {
        const db::PackageCall call =
            db::Packages::call(DM->OSMain, QStringLiteral("QVT_GATE.INSERTKVITONE"),
                               {{QStringLiteral("P_IDPAYM"), DocId},
                                {QStringLiteral("P_VR"), Version},
                                {QStringLiteral("P_KVITKIND"), kind}});
        return call.result.toInt();
    } catch (const std::exception &e) {
        LastError = QStringLiteral("Отправка квитанции на документа ИД ") + QString::number(DocId) +
                    QStringLiteral(": ") + ExceptionText(e);
        LogMessage(LastError);
        return 0;
    }
}

void PrintDocumentRow(int formId, qint64 documentId) {
    TDoc *doc = AcquireDoc(formId, 4, 0);
    if (doc->Open(documentId, 0))
        doc->Print();
    else
        LogMessage(doc->LastError);
    doc->InUse = false;
}
