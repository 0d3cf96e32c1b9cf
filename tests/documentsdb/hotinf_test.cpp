// The documents-present monitor and the choice of the list items it counts, per user.
#include "core/core.h"
#include "db/dataset.h"
#include "db/query.h"
#include "documents/frhotinf.h"
#include "listfixture.h"

#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>

namespace {

// Finds the monitor among the application's top-level windows by its title. The visibility test
// passes over a window that is closed but not yet deleted; without a visible monitor the result is
// nullptr.
QWidget *shownMonitor() {
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->windowTitle() == QStringLiteral("Наличие документов"))
            return w;
    return nullptr;
}

// Fixture for the monitor and its choice dialog. It switches the current user, reads the rows the
// monitor shows and works out the expected ones from the tables, so that a test compares two
// independent results.
class DocMonitor : public DemoListFixture {
protected:
    DocMonitor() : DemoListFixture(12) {}
    // The monitor is closed and pending events are run while the base fixture's data still exists.
    // The user is cleared as well, because CurrentUserId outlives the test.
    void TearDown() override {
        if (QWidget *w = shownMonitor())
            w->close();
        QApplication::processEvents();
        setUser(QString());
        DemoListFixture::TearDown();
    }
    // The user is held both in the global and in the session's context; both must change together,
    // or the two would name different users.
    void setUser(const QString &user) {
        CurrentUserId = user;
        s().context().userId = user;
    }
    QVariant scalar(const QString &sql) { return db::Query(s()).scalar(sql); }
    int itemId(const char *name) {
        return scalar(QStringLiteral("select ID_NMENU from %1 where MENUNAME = '%2'")
                          .arg(table("NMENU"), QString::fromUtf8(name)))
            .toInt();
    }
    // List items carry their ID_NMENU under Qt::UserRole. Returns nullptr if the dialog does not
    // offer the item, which the tests check before they use it.
    static QListWidgetItem *entry(TfrmHIS &d, int id) {
        for (int i = 0; i < d.List->count(); ++i)
            if (d.List->item(i)->data(Qt::UserRole).toInt() == id)
                return d.List->item(i);
        return nullptr;
    }
    // Sorted, so that a comparison does not depend on the order of the list.
    static QList<int> ticked(TfrmHIS &d) {
        QList<int> ids;
        for (int i = 0; i < d.List->count(); ++i)
            if (d.List->item(i)->checkState() == Qt::Checked)
                ids << d.List->item(i)->data(Qt::UserRole).toInt();
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // "ID_NMENU CODE C" of each row the monitor shows.
    static QStringList monitorRows(QWidget *monitor) {
        auto *grid = monitor->findChild<TFGrid *>();
        db::DataSet *ds = grid->dataSet();
        QStringList rows;
        if (!ds->isOpen())
            return rows;
        // fetchedRows counts only the rows already read, so all are fetched before the loop.
        ds->fetchAll();
        for (int r = 0; r < ds->fetchedRows(); ++r)
            rows << QStringLiteral("%1 %2 %3")
                        .arg(ds->value(r, ds->fieldIndex(QStringLiteral("ID_NMENU"))).toInt())
                        .arg(ds->value(r, ds->fieldIndex(QStringLiteral("CODE"))).toInt())
                        .arg(ds->value(r, ds->fieldIndex(QStringLiteral("C"))).toInt());
        return rows;
    }
    // Builds the same text as monitorRows straight from the tables: the item leads to its state
    // through NMENU_PARAMLIST, and the payments in that state are counted. Item 7 with a state of
    // CODE 10 and three payments gives "7 10 3". Only the first row is read, so it suits items
    // with one state.
    QString expectedRow(int item) {
        db::Query q(s());
        q.execute(QStringLiteral("select s.CODE, (select count(*) from %1 p where p.ID_SSTATE = "
                                 "s.ID_SSTATE) from %2 l, %3 s where l.ID_NMENU = %4 and "
                                 "s.ID_SSTATE = l.ID_SSTATE")
                      .arg(table("PAYM"), table("NMENU_PARAMLIST"), table("SSTATE"))
                      .arg(item));
        EXPECT_TRUE(q.next());
        return QStringLiteral("%1 %2 %3").arg(item).arg(q.field(0).toInt()).arg(q.field(1).toInt());
    }
};

} // namespace

// The controller watches his control list. His right to it taken away, the row the monitor shows
// opens no list and says why; the next refresh, by hand or on the timer, counts only what he
// holds, and the row comes back with the right.
TEST_F(DocMonitor, CountsAndOpensOnlyTheItemsItsUserHoldsAtEachRefresh) {
    const int control = itemId("Документы на контроле");
    const int visa = itemId("Визирование документов");
    // The choice is written directly to SETUPU, as if the user had ticked both items in the
    // dialog.
    for (int item : {control, visa})
        exec(QStringLiteral("insert into %1 (ID_NMENU, USERNICK, CODE, NAME) values (:V0, "
                            "'kontr', 1, 'x')")
                 .arg(table("SETUPU")),
             {item});
    s().commit();
    setUser(QStringLiteral("kontr"));
    ShowDocPresenceMonitor();
    QWidget *monitor = shownMonitor();
    ASSERT_NE(monitor, nullptr);
    auto *grid = monitor->findChild<TFGrid *>();
    db::DataSet *ds = grid->dataSet();
    QStringList both = {expectedRow(control), expectedRow(visa)};
    // Both sides are sorted, since the order of the monitor's rows is not part of the test.
    both.sort();
    QStringList rows = monitorRows(monitor);
    rows.sort();
    ASSERT_EQ(rows, both);

    // As the security officer would: the controller's role gone, the visa list's right kept.
    const auto holdControl = [this](bool held) {
        // The role row is renamed to kontr-away rather than deleted, so that the same statement
        // with its values swapped can bring it back.
        exec(QStringLiteral("update %1 set USERNICK = :V0 where USERNICK = :V1")
                 .arg(table("USERROLE")),
             {held ? QStringLiteral("kontr") : QStringLiteral("kontr-away"),
              held ? QStringLiteral("kontr-away") : QStringLiteral("kontr")});
        // Without the role, the user gets the right with CODE 203 under his own name, which keeps
        // the visa item open to him. When the role returns, that direct right is removed again.
        if (held)
            exec(QStringLiteral("delete from %1 where USERNICK = 'kontr'").arg(table("URIGHT")));
        else
            exec(QStringLiteral("insert into %1 (USERNICK, ID_SRIGHT) select 'kontr', ID_SRIGHT "
                                "from %2 where CODE = 203")
                     .arg(table("URIGHT"), table("SRIGHT")));
        s().commit();
    };
    holdControl(false);
    // The monitor has not been refreshed since the right went, so the control row is still there
    // to be found.
    ASSERT_TRUE(ds->locate(QStringLiteral("ID_NMENU"), control));
    // locate moves the data set; the grid's current row is then set to match before Edit is run.
    grid->setCurrentRow(ds->currentRow());
    Boxes boxes;
    grid->execute(grid->Edit());
    EXPECT_EQ(ShownDocumentList(), nullptr);
    EXPECT_EQ(boxes.texts,
              QStringList{QStringLiteral("Нет права на пункт меню «Документы на контроле»")});

    grid->execute(grid->Refrech());
    EXPECT_EQ(monitorRows(monitor), QStringList{expectedRow(visa)});
    holdControl(true);
    // The SETUPU rows were not touched in between, so the return of the right alone is enough to
    // bring the row back.
    grid->execute(grid->Refrech());
    rows = monitorRows(monitor);
    rows.sort();
    EXPECT_EQ(rows, both);
}

// Runs the same round for the session without a user and for admin: tick, save, read back in a new
// dialog, untick one, read back again. Since admin comes second and still starts with nothing
// ticked, the rows stored before him are shown not to leak into his choice.
TEST_F(DocMonitor, EachUserKeepsAndReadsBackItsOwnChoice) {
    const int control = itemId("Документы на контроле");
    const int visa = itemId("Визирование документов");
    const int payments = itemId("Платежные документы");
    ASSERT_NE(control, 0);
    ASSERT_NE(visa, 0);
    const struct {
        QString user;
        QList<int> choice;
    } cases[] = {{QString(), {control, visa}}, {QStringLiteral("admin"), {payments}}};
    Boxes errors;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user.toStdString());
        setUser(c.user);
        {
            // The block destroys this dialog before the next one is built, so the ticks seen there
            // come from the database.
            TfrmHIS d;
            ASSERT_NE(entry(d, control), nullptr);
            ASSERT_NE(entry(d, visa), nullptr);
            ASSERT_NE(entry(d, payments), nullptr);
            EXPECT_TRUE(ticked(d).isEmpty());
            EXPECT_TRUE(d.Save()); // unchanged: nothing to store
            EXPECT_FALSE(d.Saved);
            for (int id : c.choice)
                entry(d, id)->setCheckState(Qt::Checked);
            EXPECT_TRUE(d.Changed);
            EXPECT_TRUE(d.Save());
            EXPECT_TRUE(d.Saved);
        }
        TfrmHIS again;
        QList<int> expected = c.choice;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ticked(again), expected);
        // Unticking one keeps the rest.
        entry(again, c.choice.first())->setCheckState(Qt::Unchecked);
        // For the session without a user this drops control and leaves visa; for admin it drops
        // his only item, payments, and leaves nothing. The two counts after the loop, 1 and 0,
        // follow from this.
        EXPECT_TRUE(again.Save());
        TfrmHIS third;
        // The unticked item is the first of the choice as written in the table, not of the sorted
        // list, hence the removal by value.
        expected.removeOne(c.choice.first());
        EXPECT_EQ(ticked(third), expected);
    }
    // The user's rows carry the user; those of the session without a user none.
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from %1 where USERNICK is null and ID_NMENU "
                                    "= %2")
                         .arg(table("SETUPU"))
                         .arg(visa))
                  .toInt(),
              1);
    EXPECT_EQ(
        scalar(
            QStringLiteral("select count(*) from %1 where USERNICK = 'admin'").arg(table("SETUPU")))
            .toInt(),
        0);
    // No message box may have come up in any of the saves.
    EXPECT_TRUE(errors.texts.isEmpty()) << errors.texts.join(QLatin1Char('|')).toStdString();
}

// An entry reads "main name \ item"; the group's name comes between only for a nested group.
TEST_F(DocMonitor, EntriesNameTheNestedGroupOnly) {
    const int control = itemId("Документы на контроле");
    const int payments = itemId("Платежные документы");
    // The new group takes the item's present group as its parent, so this must run before the item
    // is moved. After the move the select would find 9901 and make the group its own parent.
    exec(QStringLiteral("insert into %1 (ID_NMENUGROUP, ID_NMENUPARENT, GROUPNAME, NUM) select "
                        "9901, ID_NMENUGROUP, 'Контроль', 9901 from %2 where ID_NMENU = :V0")
             .arg(table("NMENUGROUP"), table("NMENU")),
         {control});
    exec(QStringLiteral("update %1 set ID_NMENUGROUP = 9901 where ID_NMENU = :V0")
             .arg(table("NMENU")),
         {control});
    // Built after the groups are changed, so that its texts are made from the new nesting.
    TfrmHIS d;
    ASSERT_NE(entry(d, payments), nullptr);
    ASSERT_NE(entry(d, control), nullptr);
    EXPECT_EQ(entry(d, payments)->text(), QStringLiteral("Операции \\ Платежные документы"));
    EXPECT_EQ(entry(d, control)->text(),
              QStringLiteral("Операции \\ Контроль \\ Документы на контроле"));
}

TEST_F(DocMonitor, CountsTheChosenItemsStatesAndOpensTheirLists) {
    const int control = itemId("Документы на контроле");
    const int visa = itemId("Визирование документов");
    setUser(QStringLiteral("admin"));
    {
        TfrmHIS d;
        // Ticked and saved through the dialog as admin, so that the monitor opened below finds a
        // choice stored the usual way.
        entry(d, control)->setCheckState(Qt::Checked);
        ASSERT_TRUE(d.Save());
    }
    // Another user's choice is not counted.
    exec(QStringLiteral("insert into %1 (ID_NMENU, USERNICK, CODE, NAME) values (:V0, 'other', 1, "
                        "'x')")
             .arg(table("SETUPU")),
         {visa});
    s().commit();
    ShowDocPresenceMonitor();
    QWidget *monitor = shownMonitor();
    ASSERT_NE(monitor, nullptr);
    EXPECT_TRUE(MonitorOpen);
    EXPECT_EQ(monitorRows(monitor), QStringList{expectedRow(control)});

    // A second call brings up the same window.
    ShowDocPresenceMonitor();
    // Each visible window with the monitor's title adds 1, so a second monitor would give 2.
    int shown = 0;
    for (QWidget *w : QApplication::topLevelWidgets())
        shown += w->isVisible() && w->windowTitle() == QStringLiteral("Наличие документов");
    EXPECT_EQ(shown, 1);

    // Settings: the choice dialog adds the visa list and the monitor is rebuilt.
    auto *grid = monitor->findChild<TFGrid *>();
    // The handler is set before Settings is run, because that call shows the dialog modally and
    // comes back only once it is closed.
    onModal([&](QWidget *w) {
        auto *d = qobject_cast<TfrmHIS *>(w);
        ASSERT_NE(d, nullptr);
        entry(*d, visa)->setCheckState(Qt::Checked);
        // Buttons are found by their full text, in which the ampersand marks the shortcut letter.
        for (auto *b : d->findChildren<QPushButton *>())
            if (b->text() == QStringLiteral("&OK"))
                b->click();
    });
    grid->execute(grid->Settings());
    QStringList expected = {expectedRow(control), expectedRow(visa)};
    QStringList rows = monitorRows(monitor);
    expected.sort();
    rows.sort();
    EXPECT_EQ(rows, expected);

    // A changed choice closed without OK, by the window's button, "О&тмена" or Esc, asks
    // first: Cancel keeps the dialog and the choice, No closes it and saves nothing.
    const std::pair<const char *, std::function<void(TfrmHIS *)>> closings[] = {
        {"window", [](TfrmHIS *d) { d->close(); }},
        {"cancel",
         [](TfrmHIS *d) {
             for (auto *b : d->findChildren<QPushButton *>())
                 if (b->text() == QStringLiteral("О&тмена"))
                     b->click();
         }},
        {"Esc", [](TfrmHIS *d) { QTest::keyClick(d->List, Qt::Key_Escape); }},
    };
    for (const auto &[how, closeIt] : closings) {
        SCOPED_TRACE(how);
        // The box hook reads this variable by reference at each question, so changing it from
        // Cancel to No between two closings changes the reply.
        int answer = forms::AnswerCancel;
        QStringList asked;
        forms::SetBoxHook([&](const QString &text, const QString &, int) {
            asked << text;
            return answer;
        });
        bool keptOpen = false, closedAtNo = false;
        onModal([&](QWidget *w) {
            auto *d = qobject_cast<TfrmHIS *>(w);
            // Unticking visa makes the choice a changed one, without which closing would not ask.
            entry(*d, visa)->setCheckState(Qt::Unchecked);
            closeIt(d);
            // Taken after the first closing, answered with Cancel; the second closing is answered
            // with No.
            keptOpen = d->isVisible();
            answer = forms::AnswerNo;
            closeIt(d);
            closedAtNo = !d->isVisible();
            // If the dialog is still open after No, Changed is cleared so that it closes without a
            // question. Otherwise the modal call would not return, and the test would hang instead
            // of failing.
            if (!closedAtNo) {
                d->Changed = false;
                d->close();
            }
        });
        grid->execute(grid->Settings());
        // The hook refers to locals of this round and has to go before they do.
        forms::SetBoxHook({});
        EXPECT_TRUE(keptOpen);
        EXPECT_TRUE(closedAtNo);
        // One question for each of the two closings, so exactly two in a round.
        EXPECT_EQ(asked, QStringList(2, QStringLiteral("Внесены изменения, сохранить?")));
        rows = monitorRows(monitor);
        rows.sort();
        // The visa row is still shown although it was unticked, which proves that No stored
        // nothing. The next round therefore starts from the same choice.
        EXPECT_EQ(rows, expected);
    }

    // Edit on the control row opens that item's document list.
    db::DataSet *ds = grid->dataSet();
    ASSERT_TRUE(ds->locate(QStringLiteral("ID_NMENU"), control));
    grid->setCurrentRow(ds->currentRow());
    grid->execute(grid->Edit());
    TfrmAllDoc *list = ShownDocumentList();
    ASSERT_NE(list, nullptr);
    // The list must belong to the chosen row's menu item, not merely be open.
    EXPECT_EQ(list->MenuItemId, control);

    monitor->close();
    // Pending events are run first, so that what the closing leaves to the event loop is done
    // before MonitorOpen is read.
    QApplication::processEvents();
    EXPECT_FALSE(MonitorOpen);
}
