// The positioning screen: the cascade of its three choices, placing and returning marked rows
// under their record versions, placing one document through the document object, the commands
// a menu item offers and the colour of a row with an error.
#include "stepsfixture.h"

#include "db/dataset.h"
#include "forms/forms.h"
#include "steps/frmainpoz.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QStyleOptionViewItem>
#include <QStyledItemDelegate>

class PositioningTest : public StepsTest {
protected:
    void SetUp() override {
        StepsTest::SetUp();
        RegisterDocumentMacros();
        // Takes the place of the real box, so nothing waits for a user: it records the text and
        // answers OK at once. It captures the fixture, hence its removal in TearDown.
        forms::SetBoxHook([this](const QString &text, const QString &caption, int flags) {
            formBoxes << caption + QLatin1Char('|') + text;
            // The mask keeps the icon bits and drops the rest, so the value can be compared with
            // forms::BoxError whatever buttons the box has.
            boxIcons << (flags & 0xF0);
            return int(forms::AnswerOk);
        });
        db::Query q(s());
        q.execute("insert into " + table("SFI") + " (CODE, TEXT) values ('810', 'Рубль')");
        q.execute("insert into " + table("SFI") + " (CODE, TEXT) values ('840', 'Доллар')");
        rub = currency("810");
        usd = currency("840");
        // Node 77 is the value that placing a document is expected to copy into ID_NODEOUTPUT
        // through the scheme's correspondent.
        q.execute("insert into " + table("NODE") + " (ID_NODE, CODE) values (77, 77)");
        q.execute("insert into " + table("NKORR") +
                  " (CODE, TEXT, ID_NODE) values (1, 'Банк', 77)");
        corr = scalar("select max(ID_NKORR) from " + table("NKORR")).toLongLong();
        // Schemes of the dollar: PRIO 2 and 1 open for positioning, one blocked, one closed.
        second = scheme(usd, "Вторая", 2, 0, 1);
        // Inserted after the scheme with PRIO 2, so this one has the higher key. A screen that
        // chose by key instead of PRIO would pick the wrong scheme.
        first = scheme(usd, "Первая", 1, 0, 1);
        // The two unusable schemes have PRIO 0, ahead of both good ones, so if either slipped
        // through the filter it would become the default choice and the tests would notice.
        scheme(usd, "Блокирована", 0, 1, 1);
        scheme(usd, "Закрыта", 0, 0, 0);
        docs = makeDocuments(4, 1);
        q.setSql("update " + table("PAYM") + " set ID_SFI = :F where ID_PAYM = :ID");
        for (int i = 0; i < 4; ++i) {
            // docs[0] to docs[2] are in dollars and docs[3] in roubles, which gives each currency
            // a list of its own.
            q.bind("F", i == 3 ? rub : usd);
            q.bind("ID", docs[i]);
            q.execute();
        }
        item = scalar("select ID_NMENU from " + table("NMENU") +
                      " where MENUNAME = 'Платежные документы'")
                   .toInt();
        setParams(stateId(1), stateId(2), 0);
    }
    void TearDown() override {
        // The screen goes first, while the session its lists read from and the box hook are still
        // there. Deleting a null pointer does nothing, so a test may have closed its screen
        // already.
        delete screen;
        forms::SetBoxHook({});
        StepsTest::TearDown();
    }
    qint64 currency(const char *code) {
        return scalar(QStringLiteral("select ID_SFI from %1 where CODE = '%2'")
                          .arg(table("SFI"), QLatin1String(code)))
            .toLongLong();
    }
    // Inserts a scheme under the shared correspondent and returns its key, taken as the highest in
    // the table because it was inserted last. The codes count up from 1 within a test, so they do
    // not repeat. Nothing is committed here; setParams does that at the end of SetUp.
    qint64 scheme(qint64 fi, const char *name, int prio, int blocked, int open) {
        db::Query q(s(), "insert into " + table("NKS") +
                             " (ID_NKORR, CODE, ID_SFI, TEXT, ISBLK, ISPOZ, PRIO) "
                             "values (:K, :C, :F, :T, :B, :P, :PR)");
        q.bind("K", corr);
        q.bind("C", ++schemes);
        q.bind("F", fi);
        q.bind("T", QString::fromUtf8(name));
        q.bind("B", blocked);
        q.bind("P", open);
        q.bind("PR", prio);
        q.execute();
        return scalar("select max(ID_NKS) from " + table("NKS")).toLongLong();
    }
    // Sets the states of the menu item, where 0 stands for none. The item's own filter, column
    // list and sort order are emptied, so that the lists depend on the states and choices alone.
    // The commit also covers whatever the caller changed before.
    void setParams(qint64 state, qint64 next, qint64 back) {
        db::Query q(s(),
                    "update " + table("NMENU_PARAMLIST") +
                        " set ID_SSTATE = :S, ID_SSTATENEXT = :N, ID_SSTATEBACK = :B, "
                        "FILTR = null, NAMELIST = null, ORDERFIELDS = null where ID_NMENU = :M");
        q.bind("S", state);
        q.bind("N", next);
        q.bind("B", back);
        q.bind("M", item);
        q.execute();
        s().commit();
    }
    // The menu item has to be known before InitLists, which builds the lists from its parameters.
    // Call setParams first, and delete an earlier screen, since the pointer is simply overwritten.
    void open() {
        screen = new TfrmPoz;
        screen->MenuItemId = item;
        screen->InitLists();
    }
    // Fetches the rest of the rows first, since a data set may hold only a part of them. The keys
    // are sorted so that a comparison tests which documents are listed and not their order.
    QList<qint64> keys(db::DataSet *ds) {
        ds->fetchAll();
        QList<qint64> k;
        for (int r = 0; r < ds->fetchedRows(); ++r)
            k << ds->value(r, ds->fieldIndex("ID_PAYM")).toLongLong();
        std::sort(k.begin(), k.end());
        return k;
    }
    // Null and 0 both come back as 0, meaning not placed. A test that must tell them apart has to
    // read the column itself.
    qint64 routeScheme(qint64 doc) {
        return scalar(QStringLiteral("select coalesce(ID_NKSOUTPUT, 0) from %1 where ID_PAYM = %2")
                          .arg(table("PAYM"))
                          .arg(doc))
            .toLongLong();
    }
    // Adds whole rows to the selection without clearing it, so repeated calls add up. Rows are
    // positions in the grid, not document keys.
    void mark(TFGrid *grid, std::initializer_list<int> rows) {
        for (int row : rows)
            grid->dbGrid()->selectionModel()->select(grid->gridModel()->index(row, 0),
                                                     QItemSelectionModel::Select |
                                                         QItemSelectionModel::Rows);
    }

    TfrmPoz *screen = nullptr;
    QStringList formBoxes;
    QList<int> boxIcons; // the icon of each box, in formBoxes' order
    qint64 rub = 0, usd = 0, corr = 0, first = 0, second = 0;
    int schemes = 0;
    int item = 0;
    QList<qint64> docs;
};

TEST_F(PositioningTest, ChoicesCascadeFromTheLeftCurrencyToTheFirstScheme) {
    open();
    // The lowest code first: the rouble has no scheme, so the right list shows nothing.
    EXPECT_EQ(screen->choices().ID_SFI, rub);
    EXPECT_EQ(screen->choices().ID_SFIOUT, rub);
    EXPECT_EQ(screen->choices().ID_NKS, 0);
    EXPECT_EQ(screen->DBLCBKS->count(), 0);
    EXPECT_EQ(keys(screen->ODSPaymB), QList<qint64>{docs[3]});
    EXPECT_TRUE(keys(screen->ODSPaymE).isEmpty());
    EXPECT_EQ(screen->Label2->text(), QStringLiteral("Рубль"));

    // Choosing on the left carries through: the right currency follows it, and the scheme becomes
    // the first one open for that currency.
    screen->SetChoice(TfrmPoz::Choice::Currency, usd);
    EXPECT_EQ(screen->choices().ID_SFIOUT, usd);
    EXPECT_EQ(screen->choices().ID_NKS, first) << "the first scheme by PRIO";
    EXPECT_EQ(screen->DBLCBKS->count(), 2) << "blocked and closed schemes are not offered";
    EXPECT_EQ(keys(screen->ODSPaymB), QList<qint64>({docs[0], docs[1], docs[2]}));
    EXPECT_EQ(screen->Label4->text(), QStringLiteral("Доллар"));
    const TfrmPoz::Scheme k = screen->CurrentScheme();
    EXPECT_EQ(k.ID_NODE, 77);
    EXPECT_EQ(k.ID_NKORR, corr);

    // A document placed elsewhere (ID_NKSOUTPUT set) is not in the left list; 0 counts as none.
    db::Query(s()).execute(QStringLiteral("update %1 set ID_NKSOUTPUT = %2 where ID_PAYM = %3")
                               .arg(table("PAYM"))
                               .arg(second)
                               .arg(docs[0]));
    db::Query(s()).execute(QStringLiteral("update %1 set ID_NKSOUTPUT = 0, ID_NODEOUTPUT = 5 "
                                          "where ID_PAYM = %2")
                               .arg(table("PAYM"))
                               .arg(docs[1]));
    s().commit();
    // Choosing the same currency again makes the screen read its lists anew; the updates above
    // were made behind its back.
    screen->SetChoice(TfrmPoz::Choice::Currency, usd);
    // docs[1] stays on the left although its ID_NODEOUTPUT is 5: the scheme column alone decides
    // whether a document counts as placed.
    EXPECT_EQ(keys(screen->ODSPaymB), QList<qint64>({docs[1], docs[2]}));
    screen->SetChoice(TfrmPoz::Choice::Scheme, second);
    EXPECT_EQ(keys(screen->ODSPaymE), QList<qint64>{docs[0]});
}

TEST_F(PositioningTest, MarkedRowsArePlacedOneByOneAndAChangedOneIsReported) {
    open();
    screen->SetChoice(TfrmPoz::Choice::Currency, usd);
    ASSERT_EQ(screen->ODSPaymB->fetchedRows(), 3);
    // Another user changes the second document after the list was read.
    db::Query(s()).execute(QStringLiteral("update %1 set VERSIONREC = VERSIONREC + 1 where "
                                          "ID_PAYM = %2")
                               .arg(table("PAYM"))
                               .arg(docs[1]));
    s().commit();
    mark(screen->FGrid1, {0, 1, 2});
    screen->FGrid1NextExecute();
    EXPECT_EQ(routeScheme(docs[0]), first);
    EXPECT_EQ(routeScheme(docs[1]), 0);
    // The third document is placed after the second one failed: a conflict costs its own row and
    // does not stop the loop or undo the first.
    EXPECT_EQ(routeScheme(docs[2]), first);
    EXPECT_EQ(scalar(QStringLiteral("select ID_NODEOUTPUT from %1 where ID_PAYM = %2")
                         .arg(table("PAYM"))
                         .arg(docs[0]))
                  .toInt(),
              77);
    EXPECT_EQ(versionOf(docs[0]), 2) << "an open card sees the change";
    EXPECT_EQ(formBoxes, QStringList{"Сообщение|Документ был изменен другим пользователем"});
    EXPECT_EQ(boxIcons, QList<int>{forms::BoxError});
    EXPECT_TRUE(
        logged(QStringLiteral("Документ был изменен другим пользователем, Id = %1").arg(docs[1])));
    EXPECT_EQ(keys(screen->ODSPaymB), QList<qint64>{docs[1]}) << "re-read";
    EXPECT_EQ(keys(screen->ODSPaymE), QList<qint64>({docs[0], docs[2]}));
    EXPECT_TRUE(screen->FGrid1->dbGrid()->markedRows().isEmpty());
    EXPECT_FALSE(s().inTransaction()) << "each row committed";

    // "Вернуть" empties the four route columns.
    mark(screen->FGrid2, {0, 1});
    screen->FGrid2BackExecute();
    EXPECT_EQ(routeScheme(docs[0]), 0);
    // Read directly because routeScheme would hide the difference: returning a document must leave
    // null in the column, not 0.
    EXPECT_TRUE(scalar(QStringLiteral("select ID_NODEOUTPUT from %1 where ID_PAYM = %2")
                           .arg(table("PAYM"))
                           .arg(docs[2]))
                    .isNull());
    EXPECT_EQ(keys(screen->ODSPaymB), QList<qint64>({docs[0], docs[1], docs[2]}));
    EXPECT_TRUE(keys(screen->ODSPaymE).isEmpty());
}

TEST_F(PositioningTest, WithoutMarksTheDocumentObjectPlacesTheCurrentRow) {
    open();
    screen->SetChoice(TfrmPoz::Choice::Currency, usd);
    screen->FGrid1->setCurrentRow(1);
    // The key is taken from the data set, so the test need not assume which document stands in row
    // 1.
    const qint64 doc = screen->ODSPaymB->value("ID_PAYM").toLongLong();
    screen->FGrid1NextExecute();
    EXPECT_EQ(routeScheme(doc), first);
    EXPECT_EQ(versionOf(doc), 2);
    EXPECT_EQ(screen->ODSPaymB->fetchedRows(), 2);
    EXPECT_EQ(keys(screen->ODSPaymE), QList<qint64>{doc});
    // The screen has already read both lists again, so no request for a further refresh may be
    // left behind.
    EXPECT_FALSE(RefreshRequested);

    // A document changed meanwhile cannot be opened: reported, the list re-read on its row.
    db::Query(s()).execute(QStringLiteral("update %1 set VERSIONREC = 9 where ID_PAYM = %2")
                               .arg(table("PAYM"))
                               .arg(docs[2]));
    s().commit();
    // If the first half had placed docs[2], it would no longer be in the left list, locate would
    // fail and the test would stop here instead of checking the wrong row.
    ASSERT_TRUE(screen->ODSPaymB->locate("ID_PAYM", docs[2]));
    screen->FGrid1->setCurrentRow(screen->ODSPaymB->currentRow());
    screen->FGrid1NextExecute();
    EXPECT_EQ(routeScheme(docs[2]), 0);
    EXPECT_EQ(formBoxes.size(), 1);
    EXPECT_EQ(boxIcons, QList<int>{forms::BoxError});
    // The current row must survive the re-read, so that the user stays on the document that was
    // reported.
    EXPECT_EQ(screen->ODSPaymB->value("ID_PAYM").toLongLong(), docs[2]);
    EXPECT_FALSE(RefreshRequested);
}

TEST_F(PositioningTest, CommandsFollowTheMenuItem) {
    // Placing needs a state and at least one of next or back: the third case has a state alone and
    // the fourth a next state alone, and both offer nothing. The two user commands each follow
    // their own target state, so "next only" gives Next on the right list without Back on the
    // left.
    const struct {
        const char *name;
        qint64 state, next, back;
        bool placing, userNext, userBack;
    } cases[] = {
        {"next and back", stateId(1), stateId(2), stateId(3), true, true, true},
        {"next only", stateId(1), stateId(2), 0, true, true, false},
        {"state without steps", stateId(1), 0, 0, false, false, false},
        {"no state", 0, stateId(2), 0, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setParams(c.state, c.next, c.back);
        open();
        // Next on the left grid and Back on the right one are the screen's own placing and
        // returning. The opposite pair, Next on the right and Back on the left, belongs to the
        // state changes of the menu item.
        EXPECT_EQ(screen->FGrid1->hasHandler(screen->FGrid1->Next()), c.placing);
        EXPECT_EQ(screen->FGrid2->hasHandler(screen->FGrid2->Back()), c.placing);
        EXPECT_EQ(screen->FGrid2->hasHandler(screen->FGrid2->Next()), c.userNext);
        EXPECT_EQ(screen->FGrid1->hasHandler(screen->FGrid1->Back()), c.userBack);
        if (c.placing) {
            EXPECT_EQ(screen->FGrid1->Next()->text(), QStringLiteral("Перенести"));
            EXPECT_EQ(screen->FGrid2->Back()->text(), QStringLiteral("Вернуть"));
        }
        const QString sql = screen->ODSPaymB->sql();
        // Without a state the condition must be missing from the text altogether; comparing with
        // an empty state would give an empty list.
        EXPECT_EQ(sql.contains(QStringLiteral("PAYM.ID_SSTATE = :State")), c.state != 0);
        EXPECT_EQ(screen->LayoutKey(), QStringLiteral("frMainPoz_%1").arg(item));
        delete screen;
        // open() makes a new screen for the next case, and TearDown deletes whatever is left here,
        // so the pointer must not keep the deleted one.
        screen = nullptr;
    }
}

TEST_F(PositioningTest, RowWithAnErrorIsRedAndAquaWhenHighlighted) {
    const qint64 error = scalar("select min(ID_SERROR) from " + table("SERROR")).toLongLong();
    // docs[3] is the rouble document. The screen opens on the rouble, the lowest code, so this is
    // the single row of the left list and index 0 below is certain to be it.
    db::Query(s()).execute(QStringLiteral("update %1 set ID_SERROR = %2 where ID_PAYM = %3")
                               .arg(table("PAYM"))
                               .arg(error)
                               .arg(docs[3]));
    s().commit();
    open();
    ASSERT_EQ(screen->ODSPaymB->fetchedRows(), 1);
    QAbstractItemView *view = screen->FGrid1->dbGrid();
    QStyleOptionViewItem option;
    // Starts from the view's own palette, so the two colours checked below can only come from the
    // delegate.
    option.initFrom(view);
    QAbstractItemDelegate *delegate = view->itemDelegate();
    // initStyleOption is protected, and the using declaration makes its name reachable. The member
    // pointer still belongs to QStyledItemDelegate, so it can be applied to the grid's delegate,
    // and the call is virtual and reaches that delegate's override.
    struct Probe : QStyledItemDelegate {
        using QStyledItemDelegate::initStyleOption; // its member pointer, on the delegate itself
    };
    auto *styled = dynamic_cast<QStyledItemDelegate *>(delegate);
    // The view hands out the abstract delegate type. Stop here if the grid's delegate is of
    // another kind, since the call below would go through a null pointer.
    ASSERT_NE(styled, nullptr);
    (styled->*&Probe::initStyleOption)(&option, view->model()->index(0, 0));
    EXPECT_EQ(option.palette.color(QPalette::Text), QColor(255, 0, 0));
    EXPECT_EQ(option.palette.color(QPalette::HighlightedText), QColor(0, 255, 255));
}
