// The document list window over a demo installation: its query, commands and layout key.
#include "core/datamodule.h"
#include "db/dataset.h"
#include "db/query.h"
#include "documents/alldoc.h"
#include "documents/documents.h"
#include "forms/formquery.h"
#include "listfixture.h"
#include "server/server.h"
#include "testdb.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Returns null when no document list is on screen, so the tests assert the pointer before they use
// it; one test relies on the null to show that a refused list left no window behind.
TfrmAllDoc *openList() {
    return ShownDocumentList();
}

class DocumentList : public DemoListFixture {
protected:
    DocumentList() : DemoListFixture(30) {}
};

} // namespace

TEST_F(DocumentList, DemoPaymentListOpensWithEveryDocument) {
    ShowAllDocList(0, item);
    TfrmAllDoc *list = openList();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->windowTitle(), QStringLiteral("Платежные документы"));
    EXPECT_EQ(list->MainTable, QStringLiteral("PAYM"));
    // The row count can be compared with count(*) only once the whole result has been read, hence
    // the full fetch first.
    list->tbPay->fetchAll();
    EXPECT_EQ(list->tbPay->fetchedRows(),
              db::Query(s())
                  .scalar(QStringLiteral("select count(*) from %1").arg(table("PAYM")))
                  .toInt());
    // Keeps the comparison above from passing as 0 equals 0 on an empty table.
    EXPECT_GT(list->tbPay->fetchedRows(), 0);
    list->close();
}

TEST_F(DocumentList, StateListWithFilterStepsAndOrder) {
    // Hides the `item` the other tests use: this one looks its menu item up by name, because it
    // rewrites and later deletes that item's parameters.
    const int item = db::Query(s())
                         .scalar(QStringLiteral("select ID_NMENU from %1 where MENUNAME = "
                                                "'Платежные документы'")
                                     .arg(table("NMENU")))
                         .toInt();
    // Takes a state that at least one payment really has. On an empty table min() gives null,
    // which toInt() turns into 0, and the assertion below stops the test there.
    const int state =
        db::Query(s())
            .scalar(QStringLiteral("select min(ID_SSTATE) from %1").arg(table("PAYM")))
            .toInt();
    ASSERT_NE(state, 0);
    // The filter is true for every row, even one with a null amount, because of 'x' = 'x'. Joined
    // to the state condition without brackets, "state and A or B" would let in payments of every
    // state.
    exec(QStringLiteral("update %1 set ID_SSTATE = :V0, ID_SSTATENEXT = :V0, TEXTNEXT = :V1, "
                        "FILTR = :V2, ISUSERORDER = 1, NAMELIST = null where ID_NMENU = :V3")
             .arg(table("NMENU_PARAMLIST")),
         {state, QStringLiteral("Дальше"), QStringLiteral("PAYM.AMOUNT < 0 or 'x' = 'x'"), item});
    ShowAllDocList(0, item);
    TfrmAllDoc *list = openList();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->MainTable, QStringLiteral("PAYM"));
    // The key holds both the form and the menu item, so one form opened from two items has two
    // separate layouts.
    EXPECT_EQ(list->LayoutKey(), QStringLiteral("frAllDoc_%1_%2").arg(list->FormId).arg(item));
    const QString sql = list->tbPay->sql();
    // The filter's "or" does not widen the state condition.
    EXPECT_TRUE(sql.contains(QStringLiteral("PAYM.ID_SSTATE = :State and (PAYM.AMOUNT < 0 or "
                                            "'x' = 'x')")))
        << sql.toStdString();
    // The key closes the order, so that rows of equal priority and date come in one order.
    EXPECT_TRUE(sql.endsWith(QStringLiteral("Order by /*STARTORDERHINT*//*FINISHORDERHINT*/"
                                            "PAYM.PRIORITY nulls last, PAYM.CURRSTATEDATE, PAYM.") +
                             list->KeyColumn))
        << sql.toStdString();
    list->tbPay->fetchAll();
    // Counting by state alone is enough, as the filter set above excludes nothing.
    const int expected = db::Query(s())
                             .scalar(QStringLiteral("select count(*) from %1 where ID_SSTATE = %2")
                                         .arg(table("PAYM"))
                                         .arg(state))
                             .toInt();
    EXPECT_GT(expected, 0);
    EXPECT_EQ(list->tbPay->fetchedRows(), expected);
    EXPECT_EQ(list->FGrid1->Next()->text(), QStringLiteral("Дальше"));
    // The key column stays in the dataset, where the code needs it to identify a row, but the grid
    // does not show it.
    EXPECT_FALSE(list->FGrid1->isFieldVisible(list->tbPay->fieldIndex(list->KeyColumn)));
    EXPECT_TRUE(list->FGrid1->PMenu()->actions().contains(list->FGrid1->MoveAfter()));
    list->close();

    // An item without parameters shows no list.
    exec(QStringLiteral("delete from %1 where ID_NMENU = :V0").arg(table("NMENU_PARAMLIST")),
         {item});
    // EXPECT_THROW checks only the type, so the inner handler compares the text, including its
    // trailing space, and throws again to let the outer check see the exception.
    EXPECT_THROW(
        {
            try {
                ShowAllDocList(0, item);
            } catch (const AppError &e) {
                EXPECT_EQ(
                    e.message(),
                    QStringLiteral("Отсутствует перечень параметров для данного пункта меню "));
                throw;
            }
        },
        AppError);
    EXPECT_EQ(openList(), nullptr);
}

TEST_F(DocumentList, EditOpensTheRowsDocumentInTheCard) {
    // The value -1 means that no card was opened; the replacement link below overwrites it with
    // the document's id.
    qint64 shown = -1;
    documentCardLinks().showCardModal = [&](TDoc *doc, bool, const QString &, const QString &) {
        shown = doc->DocId;
        return 0;
    };
    ShowAllDocList(0, item);
    TfrmAllDoc *list = openList();
    ASSERT_NE(list, nullptr);
    // Row 1 rather than row 0, so that a command which simply opened the first document would be
    // noticed.
    list->FGrid1->setCurrentRow(1);
    const qint64 key = list->tbPay->value(1, list->tbPay->fieldIndex(list->KeyColumn)).toLongLong();
    EXPECT_TRUE(list->FGrid1->Edit()->isEnabled());
    list->FGrid1->execute(list->FGrid1->Edit());
    EXPECT_EQ(shown, key);
    // Once the card has returned, the list no longer holds on to the document it opened.
    EXPECT_EQ(list->CurrentDoc, nullptr);

    // An empty list opens nothing and disables Edit.
    shown = -1;
    // The condition is never true, so the list becomes empty while its window stays open.
    list->FGrid1->filter()->apply(QStringLiteral("1 = 0"));
    EXPECT_TRUE(list->FGrid1->isEmpty());
    EXPECT_FALSE(list->FGrid1->Edit()->isEnabled());
    // Calls the handler directly, past the disabled action, to check that the handler itself copes
    // with having no row.
    list->btOpenClick();
    EXPECT_EQ(shown, -1);
    list->close();
    // The link captures this test's local variables by reference, so it must be cleared before
    // they go out of scope.
    documentCardLinks().showCardModal = {};
}

// A save in the card moves the record version on; the list reads its row again, so the next
// edit from the list opens the document instead of calling it changed by another user.
TEST_F(DocumentList, RowIsReadAgainAfterASaveInTheCard) {
    int opened = 0;
    // Plays the user's part in the card: each opening edits the payment and saves it, which raises
    // the record version by one.
    documentCardLinks().showCardModal = [&](TDoc *doc, bool, const QString &, const QString &) {
        ++opened;
        doc->DataSet->edit();
        doc->DataSet->setValue(QStringLiteral("PAYM8PRIORITY"), 3);
        EXPECT_TRUE(doc->Save(false)) << doc->LastError.toStdString();
        return 0;
    };
    Boxes boxes;
    ShowAllDocList(0, item);
    TfrmAllDoc *list = openList();
    ASSERT_NE(list, nullptr);
    list->FGrid1->setCurrentRow(2);
    const QString version = VersionColumnName();
    const qint64 before = list->tbPay->value(version).toLongLong();
    list->btOpenClick();
    // Reads the list's own dataset, not the table: if the version was 4 when the row was read, the
    // list must now hold 5 without being reopened.
    EXPECT_EQ(list->tbPay->value(version).toLongLong(), before + 1);
    // The second opening is the real check: with a stale version in the list it would bring up a
    // message box instead of reaching the card again.
    list->btOpenClick();
    EXPECT_EQ(opened, 2);
    EXPECT_TRUE(boxes.texts.isEmpty()) << boxes.texts.join('\n').toStdString();
    list->close();
    documentCardLinks().showCardModal = {};
}

TEST_F(DocumentList, DeleteStopsAtAChangedDocumentAndKeepsTheRest) {
    actAs(QStringLiteral("admin")); // who holds the list's right to delete
    ShowAllDocList(0, item);
    TfrmAllDoc *list = openList();
    ASSERT_NE(list, nullptr);
    list->tbPay->fetchAll();
    // The loop below indexes rows 0 to 2, so fewer rows must end the test here.
    ASSERT_GE(list->tbPay->fetchedRows(), 3);
    const int keyCol = list->tbPay->fieldIndex(list->KeyColumn);
    QList<qint64> ids;
    auto *sel = list->FGrid1->dbGrid()->selectionModel();
    for (int row = 0; row < 3; ++row) {
        ids << list->tbPay->value(row, keyCol).toLongLong();
        // Select adds to the existing selection instead of replacing it, so the three marks
        // accumulate, and Rows widens the single cell to its whole row.
        sel->select(list->FGrid1->gridModel()->index(row, 0),
                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    // A document with postings is refused: these three have none.
    for (const char *dependent : {"DOCLNK"})
        for (qint64 id : ids)
            exec(QStringLiteral("delete from %1 where ID_PAYM = :V0")
                     .arg(table(QString::fromLatin1(dependent))),
                 {id});
    // Someone else changes the second document after the list read it.
    exec(QStringLiteral("update %1 set VERSIONREC = VERSIONREC + 1 where ID_PAYM = :V0")
             .arg(table("PAYM")),
         {ids[1]});
    // Makes the prepared data permanent, so that a rollback during the deletion cannot undo it.
    s().commit();
    Boxes boxes;
    list->DeleteExecute();
    const auto exists = [&](qint64 id) {
        return db::Query(s())
                   .scalar(QStringLiteral("select count(*) from %1 where ID_PAYM = %2")
                               .arg(table("PAYM"))
                               .arg(id))
                   .toInt() == 1;
    };
    // The marked rows are taken in order: the first is deleted and stays deleted, the second is
    // refused for its changed version, and the third is left alone although nothing prevents its
    // deletion.
    EXPECT_FALSE(exists(ids[0]));
    EXPECT_TRUE(exists(ids[1]));
    EXPECT_TRUE(exists(ids[2]));
    // The refusal is the second box shown. value() yields an empty string if there is no such box,
    // so the comparison fails cleanly instead of reading past the end.
    EXPECT_EQ(boxes.texts.value(1),
              QStringLiteral("Не удалось удалить запись с ИД %1").arg(ids[1]));
    // The marks are dropped even though two of the marked documents remain.
    EXPECT_TRUE(list->FGrid1->dbGrid()->markedRows().isEmpty());
    list->close();
}

TEST_F(DocumentList, NewAndDeleteNeedTheirRights) {
    // The rights must be taken away before the list opens; ID_SRIGHT_I governs New and ID_SRIGHT_D
    // governs Delette.
    exec(QStringLiteral("update %1 set ID_SRIGHT_I = 0, ID_SRIGHT_D = 0 where ID_NMENU = :V0")
             .arg(table("NMENU_PARAMLIST")),
         {item});
    ShowAllDocList(0, item);
    TfrmAllDoc *list = openList();
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(list->FGrid1->hasHandler(list->FGrid1->New()));
    EXPECT_FALSE(list->FGrid1->New()->isEnabled());
    EXPECT_FALSE(list->FGrid1->Delette()->isEnabled());
    list->close();
}

// A document is in the list of its menu item while the item's state and filter hold: the
// clerk's entry list shows an entered payment until it is signed or moves on; the list of every
// payment keeps it.
TEST_F(DocumentList, DocumentLeavesTheEntryListWhenSignedOrMovedOn) {
    const auto scalar = [this](const QString &sql) { return db::Query(s()).scalar(sql); };
    const int entry = scalar(QStringLiteral("select ID_NMENU from %1 where MENUNAME = "
                                            "'Ввод документов'")
                                 .arg(table("NMENU")))
                          .toInt();
    // Payments store the state's id, not its code, so the code has to be translated first.
    const auto stateOf = [&](int code) {
        return scalar(QStringLiteral("select ID_SSTATE from %1 where CODE = %2")
                          .arg(table("SSTATE"))
                          .arg(code))
            .toInt();
    };
    // The two minimums are computed separately, so they describe one document as long as the
    // payments share a form.
    db::Query q(s(),
                QStringLiteral("select min(ID_PAYM), min(ID_NFORM) from %1").arg(table("PAYM")));
    q.execute();
    ASSERT_TRUE(q.next());
    const qint64 id = q.field(0).toLongLong();
    const int form = q.field(1).toInt();
    // Starting point for the entry list: no signatures and state code 1, whatever the sample data
    // held.
    exec(QStringLiteral("delete from %1 where ID_PAYM = :V0").arg(table("SIGN")), {id});
    exec(QStringLiteral("update %1 set ID_SSTATE = :V0 where ID_PAYM = :V1").arg(table("PAYM")),
         {stateOf(1), id});
    // Opens the document afresh on each call, so the answer reflects the latest table changes, and
    // then clears InUse to give the document back.
    const auto inList = [&](int menuItem) {
        TDoc *doc = AcquireDoc(form, 0, menuItem);
        EXPECT_TRUE(doc->Open(id, 0)) << doc->LastError.toStdString();
        const bool in = DocumentInItsList(*doc);
        doc->InUse = false;
        return in;
    };
    EXPECT_TRUE(inList(entry));
    EXPECT_TRUE(inList(item));
    // With menu item 0 the document counts as being in its list.
    EXPECT_TRUE(inList(0));

    // The aggregate makes the select return exactly one row, so one signature is added, with the
    // lowest signature type.
    exec(QStringLiteral("insert into %1 (ID_PAYM, ID_SSIGN, KEYID) select :V0, min(ID_SSIGN), "
                        "'oper' from %2")
             .arg(table("SIGN"), table("SSIGN")),
         {id});
    EXPECT_FALSE(inList(entry));
    EXPECT_TRUE(inList(item));

    // The signature is removed again so that the next refusal can come only from the move to state
    // code 3.
    exec(QStringLiteral("delete from %1 where ID_PAYM = :V0").arg(table("SIGN")), {id});
    exec(QStringLiteral("update %1 set ID_SSTATE = :V0 where ID_PAYM = :V1").arg(table("PAYM")),
         {stateOf(3), id});
    EXPECT_FALSE(inList(entry));
    EXPECT_TRUE(inList(item));
}
