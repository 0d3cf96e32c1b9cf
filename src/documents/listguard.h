// Whether a document may still be changed or deleted under the list it was opened from: the
// list's own conditions, the lock of the document's row and the refusal's reason.
#pragma once

#include <QDate>
#include <QString>
#include <optional>

struct ActingRight;
struct ParamList;
class TDoc;
namespace db {
class Session;
}

// Appends the conditions a list item puts on its form's query: the state of a payment list and
// the item's filter, bracketed so that an "or" in it cannot widen the others. A state is bound
// as :State. False when the item puts none.
bool appendListConditions(QString &where, const QString &mainTable, const ParamList &params);

// The order of a state's payments in its lists: by priority, those without one last, then by the
// date they reached the state ("PAYM.PRIORITY nulls last, PAYM.CURRSTATEDATE" for PAYM); the
// state's index gives the rows in it on both databases.
QString StatePaymentOrder(const QString &mainTable);

// The ORDER BY terms of a document list of a menu item: the item's own order, else a state's
// payments by priority and state date; the list's key last, so that the rows stand in one order
// whatever the backend reads first.
QString ListOrderTerms(const QString &mainTable, const QString &keyColumn, const ParamList &params);

// The document as the staff know it, for messages: "Документ № 15 от 14.12.2026" for a payment
// with its number (and date), "Документ ИД 24" otherwise; by the values the record is being
// edited to, or by those stored.
QString DocumentStaffName(const TDoc &doc, bool asStored = false);

// A document's name for messages: "Документ № <number>" (with " от <date>" when it has one)
// when it has a number, "Документ ИД <key>" otherwise.
QString DocumentName(qint64 id, const QString &number, const QDate &date = {});

// Locks the main row of a document for the rest of the session's transaction, waiting for a
// write of another session (on SQLite the lock is the installation's write transaction), and
// answers the document's name for messages (DocumentName, a payment's NUMREFERDOC its number);
// empty when the row is gone. Database errors pass.
QString LockDocumentRow(db::Session &on, const QString &mainTable, const QString &keyColumn,
                        qint64 id);

// Why the document of the form may not be changed or deleted now under the list of those
// parameters, read on the session of the writing transaction: the user lacks the list's right
// (none is asked without one), or the document no longer meets the list's condition (its state
// or the item's filter; the user's own filter of the list never counts). Empty when it may.
// Database errors pass.
QString ListRefusal(db::Session &on, const ParamList &params, int formId, qint64 id,
                    std::optional<int> right);

// Whether the user may act now through the list of the menu item (a state list's step commands):
// he holds the item's own right, read at the moment; a refusal is said in a box. A menu item no
// longer there acts as nothing.
bool ListItemMayAct(int menuItemId);
// The right the card of a document taken for the list of the menu item acts under: the item's
// own (MenuItemRight), its name read now; none for no item or one no longer there.
ActingRight ListItemRight(int menuItemId);

// Why a new document of the card may not be stored now: the user lacks the insert right of the
// list it was entered from (ID_SRIGHT_I; none is asked without one, or without a list). Empty
// when it may. Database errors pass.
QString DocumentInsertRefusal(db::Session &on, const TDoc &doc);
// The same for the list of those parameters, before a new document's card opens. Empty when it
// may. Database errors pass.
QString EntryRefusal(db::Session &on, const ParamList &params);

// Why the changes of a card edited per field may not be stored now: a field edited by its own
// right (ISEDIT 2) was changed while the user no longer holds that right. Empty when they may.
// Database errors pass.
QString FieldEditRefusal(db::Session &on, const TDoc &doc);

// Why the document shown in a card of the edit mode (1 under the card's edit right, 2 per
// field) may not be edited now: ListRefusal for the list of its menu item; a document of no
// list needs only the right. Empty when it may. Database errors pass.
QString DocumentEditRefusal(db::Session &on, const TDoc &doc, int editMode);
