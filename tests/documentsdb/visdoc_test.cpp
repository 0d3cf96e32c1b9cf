// The visa work list over a demo installation.
#include "core/core.h"
#include "core/frnabs.h"
#include "db/dataset.h"
#include "db/packages.h"
#include "db/query.h"
#include "documents/frpayfil.h"
#include "documents/frvisdoc.h"
#include "listfixture.h"

#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// Null when no visible list exists. The tests use this both to get the window that
// ShowVisaWorkList opened and to prove that none was opened.
TfrmVisDoc *shownVisaList() {
    TfrmVisDoc *found = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *l = qobject_cast<TfrmVisDoc *>(w); l && l->isVisible())
            found = l;
    return found;
}

// Prepares the demo data so that every payment in the list's state waits for one visa of each of
// two types. The tests then compare the window with counts read straight from the tables.
class VisaList : public DemoListFixture {
protected:
    VisaList() : DemoListFixture(12) {}
    void SetUp() override {
        DemoListFixture::SetUp();
        // The menu item is found by its name; its id selects the list's row in NMENU_PARAMLIST,
        // which holds the states used below. A name that is not found leaves 0, which the first
        // test checks for.
        visaItem = scalar(QStringLiteral("select ID_NMENU from %1 where MENUNAME = 'Визирование "
                                         "документов'")
                              .arg(table("NMENU")))
                       .toInt();
        // Must equal the USERNICK written to UVISA below, since the visa types offered are those
        // granted to the current user.
        s().context().userId = QStringLiteral("admin");
        FIELDVERSION = QStringLiteral("VERSIONREC");
        // The list's payments belong to a form that keeps no signatures here: a visa checks
        // none (the demo day tests the visa's check of the signatures).
        exec(QStringLiteral("update %1 set TABSIGN = null").arg(table("NFORM")));
        // The documents under control stand in the list's state; two visa types granted to
        // the administrator; the documents wait for a visa of each.
        exec(QStringLiteral("update %1 set ID_SSTATE = (select ID_SSTATE from %2 where ID_NMENU = "
                            ":V0) where ID_SSTATE = (select ID_SSTATE from %3 where CODE = 2)")
                 .arg(table("PAYM"), table("NMENU_PARAMLIST"), table("SSTATE")),
             {visaItem});
        // The payments were moved to the list's state above; the insert into VISA picks them by
        // that state, so it has to come after the move.
        for (const char *text : {"Контролер", "Главный бухгалтер"}) {
            exec(QStringLiteral("insert into %1 (TEXT) values (:V0)").arg(table("NVTYP")),
                 {QString::fromUtf8(text)});
            // The insert does not return the new id, so the highest one is read back; this relies
            // on ids that grow.
            const qint64 type =
                scalar(QStringLiteral("select max(ID_NVTYP) from %1").arg(table("NVTYP")))
                    .toLongLong();
            // The value :V0 is used twice, so the grant gets the same number as its visa type.
            exec(QStringLiteral("insert into %1 (ID_UVISA, USERNICK, ID_NVTYP, KIND) values "
                                "(:V0, 'admin', :V0, 0)")
                     .arg(table("UVISA")),
                 {type});
            // Adds one open visa, STATE 0, of this type for each payment standing in the list's
            // state. With two passes a payment ends up with two open visas of different types.
            exec(QStringLiteral("insert into %1 (ID_PAYM, ID_NVTYP, STATE) select p.ID_PAYM, :V0, "
                                "0 from %2 p, %3 l where l.ID_NMENU = :V1 and p.ID_SSTATE = "
                                "l.ID_SSTATE")
                     .arg(table("VISA"), table("PAYM"), table("NMENU_PARAMLIST")),
                 {type, visaItem});
        }
        s().commit();
    }
    void TearDown() override {
        // A test stopped by a fatal assertion may leave the window open. It is deleted before the
        // base fixture tears down what the window works on.
        if (TfrmVisDoc *l = shownVisaList())
            delete l;
        // The context outlives the test body, so the user is taken out of it again.
        s().context().userId.clear();
        DemoListFixture::TearDown();
    }
    QVariant scalar(const QString &sql) { return db::Query(s()).scalar(sql); }
    // Counts visas and not payments, so a payment with two open visas of one type counts twice,
    // just as the list shows it. A null STATE counts as open, and payments that have left the
    // list's state are skipped.
    int openVisas(int type) {
        return scalar(QStringLiteral("select count(*) from %1 v, %2 p where v.ID_PAYM = p.ID_PAYM "
                                     "and coalesce(v.STATE, 0) = 0 and v.ID_NVTYP = %3 and "
                                     "p.ID_SSTATE = (select ID_SSTATE from %4 where ID_NMENU = %5)")
                          .arg(table("VISA"), table("PAYM"))
                          .arg(type)
                          .arg(table("NMENU_PARAMLIST"))
                          .arg(visaItem))
            .toInt();
    }
    // "STATE USERNICK" of the payment's visa of the type.
    QString visaState(qint64 doc, int type) {
        db::Query q(s());
        q.execute(QStringLiteral("select coalesce(STATE, 0), USERNICK from %1 where ID_PAYM = %2 "
                                 "and ID_NVTYP = %3")
                      .arg(table("VISA"))
                      .arg(doc)
                      .arg(type));
        // A null user becomes an empty string, so an untouched visa reads "0 " with a trailing
        // space. Several visas of one type are joined by a bar, and a payment without any gives an
        // empty string.
        QStringList states;
        while (q.next())
            states << q.field(0).toString() + QLatin1Char(' ') + q.field(1).toString();
        return states.join(QLatin1Char('|'));
    }
    int stateOf(qint64 doc) {
        return scalar(QStringLiteral("select ID_SSTATE from %1 where ID_PAYM = %2")
                          .arg(table("PAYM"))
                          .arg(doc))
            .toInt();
    }
    // The column name goes into the SQL text itself. The tests ask for ID_SSTATE (waiting),
    // ID_SSTATENEXT (all visas put) and ID_SSTATEBACK (refused).
    int listParam(const char *column) {
        return scalar(QStringLiteral("select %1 from %2 where ID_NMENU = %3")
                          .arg(QString::fromLatin1(column), table("NMENU_PARAMLIST"))
                          .arg(visaItem))
            .toInt();
    }
    // Reads the key by row number without moving the current row, so it can be used before
    // choosing the row to act on.
    static qint64 docAt(TfrmVisDoc *list, int row) {
        return list->ODSPaymB->value(row, list->ODSPaymB->fieldIndex(list->KeyColumn)).toLongLong();
    }
    int visaItem = 0;
};

} // namespace

TEST_F(VisaList, ListsTheOpenVisasOfTheChosenTypeAndPutsThem) {
    ASSERT_NE(visaItem, 0);
    ShowVisaWorkList(visaItem);
    TfrmVisDoc *list = shownVisaList();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->DBLCBViz->count(), 2);
    // The ids come from the combo box, so the test does not depend on the order in which the types
    // are offered.
    const int first = list->DBLCBViz->itemData(0).toInt();
    const int second = list->DBLCBViz->itemData(1).toInt();
    EXPECT_EQ(list->VisaType(), first);
    list->ODSPaymB->fetchAll();
    EXPECT_GT(list->ODSPaymB->fetchedRows(), 0);
    // Rows arrive in portions, hence the fetchAll before the comparison with the table's own
    // count.
    EXPECT_EQ(list->ODSPaymB->fetchedRows(), openVisas(first));

    // A second open visa of the same type lists the payment twice.
    const qint64 doc =
        list->ODSPaymB->value(0, list->ODSPaymB->fieldIndex(list->KeyColumn)).toLongLong();
    exec(QStringLiteral("insert into %1 (ID_PAYM, ID_NVTYP, STATE) values (:V0, :V1, 0)")
             .arg(table("VISA")),
         {doc, second});
    s().commit();
    // Switching the type after the commit brings in the added visa: with N waiting payments the
    // second type's list has N + 1 rows.
    list->SetVisaType(second);
    list->ODSPaymB->fetchAll();
    EXPECT_EQ(list->ODSPaymB->fetchedRows(), openVisas(second));

    // Next answered No does nothing.
    {
        Boxes no(forms::AnswerNo);
        list->FGrid1NextExecute();
        // The question is built from the action's own caption. Comparing the whole list also
        // proves that it was asked once.
        EXPECT_EQ(no.texts, QStringList{list->FGrid1->Next()->text() + QStringLiteral(" ? ")});
    }
    EXPECT_EQ(list->ODSPaymB->fetchedRows(), openVisas(second));

    // Yes puts the visa of the chosen type on the current row's payment; the payment keeps
    // its state while its visa of the first type is still open.
    int row = 0;
    // Skips the payment that has two visas of this type: its visaState would hold two entries
    // joined by a bar and could not equal the single "1 admin" expected below.
    while (docAt(list, row) == doc)
        ++row;
    list->FGrid1->setCurrentRow(row);
    // The key is kept before the action, because the payment leaves this type's list once its visa
    // is put.
    const qint64 visaed = docAt(list, row);
    {
        Boxes yes(forms::AnswerYes);
        list->FGrid1NextExecute();
        EXPECT_EQ(yes.texts.size(), 1);
    }
    EXPECT_EQ(visaState(visaed, second), QStringLiteral("1 admin"));
    EXPECT_EQ(visaState(visaed, first), QStringLiteral("0 "));
    // Still the waiting state: one put visa out of two is not enough to move the payment on.
    EXPECT_EQ(stateOf(visaed), listParam("ID_SSTATE"));
    list->ODSPaymB->fetchAll();
    EXPECT_EQ(list->ODSPaymB->fetchedRows(), openVisas(second));
}

// The visa question counts the marked payments in the form the number takes; No changes
// nothing.
TEST_F(VisaList, VisaQuestionCountsTheMarkedPaymentsInRussian) {
    ShowVisaWorkList(visaItem);
    TfrmVisDoc *list = shownVisaList();
    ASSERT_NE(list, nullptr);
    const int type = list->VisaType();
    list->ODSPaymB->fetchAll();
    const int rows = list->ODSPaymB->fetchedRows();
    // The second pass marks rows 0 and 1, so two rows must exist.
    ASSERT_GE(rows, 2);
    Boxes boxes(forms::AnswerNo);
    // One and two take different noun forms in Russian, "документ" and "документа", so both are
    // tried.
    for (const QVector<int> &marked : {QVector<int>{0}, QVector<int>{0, 1}}) {
        auto *sel = list->FGrid1->dbGrid()->selectionModel();
        sel->clearSelection();
        for (int row : marked)
            sel->select(list->FGrid1->gridModel()->index(row, 0),
                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
        list->FGrid1NextExecute();
    }
    // One Boxes object spans both passes and keeps the questions in the order they were asked.
    EXPECT_EQ(boxes.texts, (QStringList{QStringLiteral("Визировать 1 документ?"),
                                        QStringLiteral("Визировать 2 документа?")}));
    // After two answers of No as many visas are open as there were rows at the start.
    EXPECT_EQ(openVisas(type), rows);
}

// Refuses two marked payments at once, first with a blank reason and then with a real one, while
// the unmarked row between them serves as the control.
TEST_F(VisaList, MarkedRowsAreRefusedWithTheReasonOrNotAtAll) {
    ShowVisaWorkList(visaItem);
    TfrmVisDoc *list = shownVisaList();
    ASSERT_NE(list, nullptr);
    const int type = list->VisaType();
    list->ODSPaymB->fetchAll();
    const int rows = list->ODSPaymB->fetchedRows();
    ASSERT_GE(rows, 3);
    // The keys are read now because the refusal changes which payment stands at which row.
    const qint64 a = docAt(list, 0), b = docAt(list, 2), other = docAt(list, 1);
    const auto mark = [&] {
        auto *sel = list->FGrid1->dbGrid()->selectionModel();
        sel->clearSelection();
        // Rows 0 and 2 leave a gap, so code that took a whole range from first to last would
        // wrongly refuse row 1 and be caught.
        for (int row : {0, 2})
            sel->select(list->FGrid1->gridModel()->index(row, 0),
                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
        // An assertion that fails here leaves just this lambda; the test itself goes on.
        ASSERT_EQ(list->FGrid1->dbGrid()->markedRows(), (QVector<int>{0, 2}));
    };

    // An empty reason would put the visa: it is refused and nothing is sent.
    mark();
    {
        Boxes boxes;
        // Registered before the call, since the reason window opens and is answered while
        // FGrid1BackExecute is still running.
        onModal([](QWidget *w) {
            auto *d = static_cast<TscrMessage *>(w);
            // Two spaces and not an empty text: a reason made of blanks has to be refused as well.
            d->memText->setPlainText(QStringLiteral("  "));
            d->btYes->click();
        });
        list->FGrid1BackExecute();
        EXPECT_EQ(boxes.texts, QStringList{QStringLiteral("Не указана причина отказа")});
    }
    EXPECT_EQ(openVisas(type), rows);

    // With a reason both marked payments are refused and leave for the refusal state at once.
    mark();
    onModal([](QWidget *w) {
        auto *d = static_cast<TscrMessage *>(w);
        d->memText->setPlainText(QStringLiteral("Нет подписи"));
        d->btYes->click();
    });
    list->FGrid1BackExecute();
    for (qint64 doc : {a, b}) {
        // STATE 2 marks a refusal, as 1 marks a visa that was put; the user who decided is
        // recorded in both cases.
        EXPECT_EQ(visaState(doc, type), QStringLiteral("2 admin"));
        EXPECT_EQ(stateOf(doc), listParam("ID_SSTATEBACK"));
    }
    EXPECT_EQ(visaState(other, type), QStringLiteral("0 "));
    // The reason is stored with the visa, in its VARLEN column.
    EXPECT_EQ(scalar(QStringLiteral("select VARLEN from %1 where ID_PAYM = %2 and ID_NVTYP = %3")
                         .arg(table("VISA"))
                         .arg(a)
                         .arg(type))
                  .toString(),
              QStringLiteral("Нет подписи ")); // each line of the reason ends with a space
    list->ODSPaymB->fetchAll();
    // Both refused payments are gone from the list, and the marks have gone with them, so a
    // following action cannot pick up stale rows.
    EXPECT_EQ(list->ODSPaymB->fetchedRows(), rows - 2);
    EXPECT_TRUE(list->FGrid1->dbGrid()->markedRows().isEmpty());
}

// The card is replaced by a hook that returns a chosen answer: 1 puts the visa, 2 refuses it, 0
// leaves the document as it was.
TEST_F(VisaList, TheCardsAnswerPutsOrRefusesTheVisaOfItsDocument) {
    int answer = 1;
    QString next, back;
    // Everything is captured by reference, so assigning to answer later changes what the next card
    // returns, and the two captions can be read after the call.
    documentCardLinks().showCardModal = [&](TDoc *, bool, const QString &n, const QString &b) {
        next = n;
        back = b;
        return answer;
    };
    // The destructor removes the hook on every way out, including a failed ASSERT. Being declared
    // after the captured locals, it runs before they are destroyed.
    struct Unhook {
        ~Unhook() { documentCardLinks().showCardModal = {}; }
    } unhook;
    ShowVisaWorkList(visaItem);
    TfrmVisDoc *list = shownVisaList();
    ASSERT_NE(list, nullptr);
    const int first = list->DBLCBViz->itemData(0).toInt();
    const int second = list->DBLCBViz->itemData(1).toInt();
    list->ODSPaymB->fetchAll();
    const int rows = list->ODSPaymB->fetchedRows();

    // The visa of the first type from the card: the row leaves this type's list.
    const qint64 doc = docAt(list, 0);
    list->FGrid1->setCurrentRow(0);
    list->FGrid1EditExecute();
    EXPECT_EQ(next, QStringLiteral("Визировать"));
    EXPECT_EQ(back, QStringLiteral("Отказать"));
    EXPECT_EQ(visaState(doc, first), QStringLiteral("1 admin"));
    EXPECT_EQ(visaState(doc, second), QStringLiteral("0 "));
    // The list has already been read again by the action; the test makes no fetchAll of its own
    // here.
    EXPECT_EQ(list->ODSPaymB->fetchedRows(), rows - 1);

    // The last open visa put from the card moves the document on.
    list->SetVisaType(second);
    list->ODSPaymB->fetchAll();
    // The row number from the first type's list means nothing in this one, so the payment is found
    // by key and the grid is then moved to the row the data set stands on.
    ASSERT_TRUE(list->ODSPaymB->locate(list->KeyColumn, doc));
    list->FGrid1->setCurrentRow(list->ODSPaymB->currentRow());
    list->FGrid1EditExecute();
    EXPECT_EQ(visaState(doc, second), QStringLiteral("1 admin"));
    // The first type's visa was put above, so this one was the last open and the payment goes to
    // the next state.
    EXPECT_EQ(stateOf(doc), listParam("ID_SSTATENEXT"));

    // A refusal from the card asks the reason; Cancel in the card does nothing.
    answer = 2;
    // The document handled above has left the list, so row 0 is now another payment.
    const qint64 refused = docAt(list, 0);
    list->FGrid1->setCurrentRow(0);
    // The refusal opens the reason window after the card returns 2, so its handler has to be
    // waiting before the action starts.
    onModal([](QWidget *w) {
        auto *d = static_cast<TscrMessage *>(w);
        d->memText->setPlainText(QStringLiteral("Неверный счет"));
        d->btYes->click();
    });
    list->FGrid1EditExecute();
    EXPECT_EQ(visaState(refused, second), QStringLiteral("2 admin"));
    EXPECT_EQ(stateOf(refused), listParam("ID_SSTATEBACK"));
    // No handler is set for this pass, as a cancelled card asks nothing further.
    answer = 0;
    const qint64 kept = docAt(list, 0);
    list->FGrid1->setCurrentRow(0);
    list->FGrid1EditExecute();
    EXPECT_EQ(visaState(kept, second), QStringLiteral("0 "));
    EXPECT_EQ(stateOf(kept), listParam("ID_SSTATE"));
}

// Enter is swallowed by the list window, also while its grid has the focus; a double click
// opens the card.
TEST_F(VisaList, EnterOpensNoCardADoubleClickDoes) {
    int cards = 0;
    documentCardLinks().showCardModal = [&](TDoc *, bool, const QString &, const QString &) {
        ++cards;
        // Returning 0 makes the card a cancelled one, so opening it changes no visa and the row
        // count can be compared at the end.
        return 0;
    };
    struct Unhook {
        ~Unhook() { documentCardLinks().showCardModal = {}; }
    } unhook;
    ShowVisaWorkList(visaItem);
    TfrmVisDoc *list = shownVisaList();
    ASSERT_NE(list, nullptr);
    list->ODSPaymB->fetchAll();
    const int rows = list->ODSPaymB->fetchedRows();
    ASSERT_GT(rows, 0);
    TSMDBGrid *grid = list->FGrid1->dbGrid();
    list->FGrid1->setCurrentRow(0);
    // Focus goes to the grid so that the keys are tried where a grid would normally react to them.
    grid->setFocus();
    // Qt reports the main key as Return and the keypad one as Enter, so both are sent.
    for (auto key : {Qt::Key_Return, Qt::Key_Enter})
        QTest::keyClick(grid, key);
    EXPECT_EQ(cards, 0);
    // Enter must not close the window either.
    EXPECT_TRUE(list->isVisible());
    // The column is the one under x = 1, so the point lies in a visible cell. visualRect gives
    // viewport coordinates, which is why the mouse events go to the viewport and not to the grid.
    const QPoint row = grid->visualRect(grid->model()->index(0, grid->columnAt(1))).center();
    // A click, the double click and a last release together imitate what a real double click
    // delivers; the card must open once for the whole sequence.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, row);
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, row);
    QTest::mouseRelease(grid->viewport(), Qt::LeftButton, {}, row);
    EXPECT_EQ(cards, 1);
    EXPECT_EQ(list->ODSPaymB->fetchedRows(), rows);
}

TEST_F(VisaList, NoVisaTypeNoList) {
    // Removes the grants and leaves the open visas in place: waiting documents alone do not open
    // the list for a user without a visa type.
    exec(QStringLiteral("delete from %1").arg(table("UVISA")));
    s().commit();
    try {
        ShowVisaWorkList(visaItem);
        // Not fatal, unlike FAIL(), so the check that no window was left open still runs.
        ADD_FAILURE();
    } catch (const AppError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Вам не доступна ни одна виза"));
    }
    EXPECT_EQ(shownVisaList(), nullptr);
}

TEST_F(VisaList, TheSummaryCountsEachTypeAndItsPickChoosesTheList) {
    ShowVisaWorkList(visaItem);
    TfrmVisDoc *list = shownVisaList();
    ASSERT_NE(list, nullptr);
    const int first = list->DBLCBViz->itemData(0).toInt();
    const int second = list->DBLCBViz->itemData(1).toInt();
    // One visa of the second type is put: that type counts one document less.
    exec(QStringLiteral("update %1 set STATE = 1 where ID_VISA = (select min(ID_VISA) from %1 "
                        "where ID_NVTYP = :V0)")
             .arg(table("VISA")),
         {second});
    // Committed before the summary is opened, so that its counts include the change.
    s().commit();
    QStringList rows;
    // Prepares the answer to the next summary window: it records the rows as "text count", then
    // picks the row with the given text, or closes the window when the text is empty.
    const auto pickRow = [&](const QString &text) {
        // The text is captured by value because the handler runs later, when a temporary passed to
        // pickRow is already gone; rows is shared so the test can read it afterwards.
        onModal([&rows, text](QWidget *w) {
            auto *grid = w->findChild<TFGrid *>();
            db::DataSet *data = grid->dataSet();
            rows.clear();
            for (int r = 0; r < data->fetchedRows(); ++r)
                rows << data->value(r, data->fieldIndex(QStringLiteral("TEXT"))).toString() +
                            QLatin1Char(' ') +
                            data->value(r, data->fieldIndex(QStringLiteral("CNT"))).toString();
            if (text.isEmpty()) {
                w->close();
                return;
            }
            ASSERT_TRUE(data->locate(QStringLiteral("TEXT"), text));
            grid->setCurrentRow(data->currentRow());
            // Running the grid's Edit action is what makes the pick in this window.
            grid->execute(grid->Edit());
        });
    };
    pickRow(list->DBLCBViz->itemText(1));
    list->SprDocExecute();
    // The fixture gave both types the same number of open visas and one of the second was just
    // put: if the first type has 10 waiting, the second must show 9.
    const int waiting = openVisas(first);
    QStringList expected = {list->DBLCBViz->itemText(0) + QStringLiteral(" %1").arg(waiting),
                            list->DBLCBViz->itemText(1) + QStringLiteral(" %1").arg(waiting - 1)};
    expected.sort(); // by the type's text
    EXPECT_EQ(rows, expected);
    // The list opened on the first type, so this change can come just from the pick in the
    // summary.
    EXPECT_EQ(list->VisaType(), second);
    list->ODSPaymB->fetchAll();
    EXPECT_EQ(list->ODSPaymB->fetchedRows(), waiting - 1);

    // Closed without a pick: the list keeps its type.
    pickRow(QString());
    list->SprDocExecute();
    EXPECT_EQ(list->VisaType(), second);
}

// Pictures of the lists and their windows for a look by eye (run on request:
// --gtest_also_run_disabled_tests with TARV_SHOTS_DIR set).
TEST_F(VisaList, DISABLED_PicturesOfTheListWindows) {
    const QString dir = qEnvironmentVariable("TARV_SHOTS_DIR");
    // Without the directory there is nowhere to save the pictures, so the test stops before
    // opening a window.
    ASSERT_FALSE(dir.isEmpty());
    const auto save = [&dir](QWidget *w, const char *name) {
        EXPECT_TRUE(w->grab().save(dir + QLatin1Char('/') + QString::fromLatin1(name)));
    };
    // Sets up the next modal window to be saved and closed, so the blocking call that opens it can
    // return. A dialog is rejected, which accepts nothing; other windows are closed.
    const auto grabAndClose = [&save](const char *name) {
        onModal([&save, name](QWidget *w) {
            save(w, name);
            if (auto *d = qobject_cast<QDialog *>(w))
                d->reject();
            else
                w->close();
        });
    };

    ShowAllDocList(0, item);
    TfrmAllDoc *list = ShownDocumentList();
    ASSERT_NE(list, nullptr);
    list->resize(1000, 500);
    // Lets the resize and the layout take effect before the picture is taken; the same is done for
    // the other windows.
    QApplication::processEvents();
    save(list, "doclist.png");
    delete list;

    ShowVisaWorkList(visaItem);
    TfrmVisDoc *visas = shownVisaList();
    ASSERT_NE(visas, nullptr);
    visas->resize(1000, 500);
    QApplication::processEvents();
    save(visas, "visalist.png");
    delete visas;

    ShowDocPresenceMonitor();
    QWidget *monitor = nullptr;
    // ShowDocPresenceMonitor hands back no pointer, so its window is recognised by the title.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->windowTitle() == QStringLiteral("Наличие документов"))
            monitor = w;
    ASSERT_NE(monitor, nullptr);
    QApplication::processEvents();
    save(monitor, "monitor.png");
    grabAndClose("monitor-choice.png");
    ChooseHotMonitorMenus();
    monitor->close();
    QApplication::processEvents();

    const qint64 id =
        scalar(QStringLiteral("select min(ID_PAYM) from %1").arg(table("PAYM"))).toLongLong();
    exec(QStringLiteral("insert into %1 (ID_PAYM, APPLICATIONKEY, APPLICATIONKIND) values (:V0, "
                        "'K-1', 5)")
             .arg(table("DOCLNK")),
         {id});
    s().commit();
    // The form id is read from the payment itself, so the acquired document matches the record
    // opened in it.
    TDoc *doc = AcquireDoc(
        scalar(
            QStringLiteral("select ID_NFORM from %1 where ID_PAYM = %2").arg(table("PAYM")).arg(id))
            .toInt(),
        0, 0);
    ASSERT_TRUE(doc->Open(id, 0)) << doc->LastError.toStdString();

    // The directory and the file in it are removed when this object goes out of scope.
    QTemporaryDir files;
    QFile attached(files.path() + QStringLiteral("/Договор поставки.txt"));
    ASSERT_TRUE(attached.open(QIODevice::WriteOnly));
    attached.write("payload");
    // Closing flushes the text to disk before the window is given the file.
    attached.close();
    // This is a separate global from the context's userId set by the fixture, and it is cleared
    // again once the files window has returned.
    CurrentUserId = QStringLiteral("admin");
    onModal([&](QWidget *w) {
        if (auto *d = qobject_cast<TfrmPayFil *>(w))
            d->AddFile(attached.fileName());
        save(w, "files.png");
        qobject_cast<QDialog *>(w)->reject();
    });
    ShowDocFiles(doc, true);
    CurrentUserId.clear();

    // The handler has to be set first here too, as the postings window opens inside the next call.
    grabAndClose("postings.png");
    ShowDocPostings(doc);
}
