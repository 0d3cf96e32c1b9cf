// The reference-book record panel: its layout from the columns' settings, the read-only panel,
// saving (failed, then again), the Cancel question, and the lookups of its fields.
#include "screenfixture.h"

#include "references/frnsigrd.h"
#include "references/frnsipnl.h"

#include <QCheckBox>
#include <QLabel>
#include <QMenuBar>
#include <QTest>

// Gives book S, which has one row, a panel with three kinds of placement, so the tests can check
// geometry, saving and lookups against known numbers.
class SprPanelTest : public SprScreenTest {
protected:
    void SetUp() override {
        SprScreenTest::SetUp();
        // Book S on the panel: N with the default size, T sized, K as a check box.
        exec("insert into %1.stypefield (ID_STYPEFIELD, CODE) values (108, 8)");
        // The size of the card for form 4, which is book S.
        exec("update %1.form set HEIGHT = 150, WIDTH = 400 where ID_FORM = 4");
        exec("update %1.field set ISPANEL = 1, TOP = 10, \"LEFT\" = 120 where ID_FIELD = 61");
        exec("update %1.field set ISPANEL = 1, TOP = 40, \"LEFT\" = 120, HEIGHT = 24, "
             "WIDTH = 200 where ID_FIELD = 62");
        exec("update %1.field set ISPANEL = 1, TOP = 70, \"LEFT\" = 120, ID_STYPEFIELD = 108 "
             "where ID_FIELD = 63");
        DM->OSMain.commit();
        ResetAllSpr();
    }

    // Controls carry the name of their column as object name. A missing control, or one of another
    // class, gives a null pointer.
    template <typename W> static W *control(TfrmNSIPnl *panel, const char *column) {
        return panel->card()->findChild<W *>(QString::fromLatin1(column));
    }
    int gbuf() { return scalar("select count(*) from %1.gbuf").toInt(); }
};

TEST_F(SprPanelTest, CardIsLaidOutFromTheColumnsAndTheCheckBoxIsBoundToItsColumn) {
    PSpr *spr = GetSpr(BookS, "1=1");
    {
        // The inner block destroys the panel while the book is still lent out, since its controls
        // are bound to the book's fields and data set.
        TfrmNSIPnl panel(spr, true);
        panel.BuildPanel();
        EXPECT_EQ(panel.windowTitle(), "Панель справочника Справочник SMALL");
        EXPECT_TRUE(panel.mm->isHidden()); // no user menu
        // The window is as wide as the form asks and 41 pixels higher than the card's 150.
        EXPECT_EQ(panel.size(), QSize(400, 150 + 41));
        auto *n = control<TEditTyped>(&panel, "N");
        auto *t = control<TEditTyped>(&panel, "T");
        auto *k = control<QCheckBox>(&panel, "K");
        ASSERT_TRUE(n && t && k);
        // N has a position but no size in the settings, so it keeps the size the control itself
        // prefers; T takes its 200 by 24 from the settings.
        EXPECT_EQ(n->geometry(), QRect(QPoint(120, 10), n->sizeHint()));
        EXPECT_EQ(t->geometry(), QRect(120, 40, 200, 24));
        EXPECT_EQ(k->pos(), QPoint(120, 70));
        EXPECT_EQ(k->width(), k->height());
        EXPECT_EQ(n->text(), "15");
        // The field holds a guarded pointer to its control, which ClearPanel further down has to
        // reset.
        EXPECT_EQ(spr->FieldByColumn("N")->PanelControl.data(), n);
        const struct {
            const char *column;
            int top;
        } labels[] = {{"N", 14}, {"T", 44}, {"K", 76}};
        for (const auto &l : labels) {
            auto *label = panel.card()->findChild<QLabel *>(QStringLiteral("lb") + l.column);
            ASSERT_NE(label, nullptr) << l.column;
            // QRect::right is the last pixel inside the rectangle, so one is added to get the
            // edge. Labels end at 115, five pixels before the controls at 120.
            EXPECT_EQ(label->geometry().right() + 1, 120 - 5) << l.column;
            // A label sits a little lower than the top of its control: 4 pixels for the edits (10
            // to 14, 40 to 44) and 6 for the check box (70 to 76).
            EXPECT_EQ(label->y(), l.top) << l.column;
        }
        EXPECT_FALSE(k->isChecked());
        // The click goes through the control into the data set, where a checked box is stored as
        // "1".
        k->click();
        EXPECT_EQ(spr->DataSet().value("K").toString(), "1");
        panel.ClearPanel();
        EXPECT_TRUE(spr->FieldByColumn("N")->PanelControl.isNull());
    }
    // The click left the record in edit, and this drops the change before the book is released.
    spr->DataSet().cancel();
    spr->Release();
}

TEST_F(SprPanelTest, ReadOnlyPanelHasNoOkAndEnterClosesIt) {
    PSpr *spr = GetSpr(BookS, "1=1");
    bool checked = false;
    // The flag proves that the handler ran; without it a panel that did not open would pass
    // unnoticed.
    whenShown<TfrmNSIPnl>([&checked](TfrmNSIPnl *panel) {
        EXPECT_TRUE(panel->btSave->isHidden());
        auto *n = control<TEditTyped>(panel, "N");
        EXPECT_FALSE(n->isEnabled());
        EXPECT_TRUE(IsSilver(n));
        EXPECT_FALSE(control<QCheckBox>(panel, "K")->isEnabled());
        checked = true;
        // Enter has to close the panel here, or the call to ShowPanel would not return.
        QTest::keyClick(panel->btExit, Qt::Key_Return);
    });
    EXPECT_TRUE(spr->ShowPanel(false));
    EXPECT_TRUE(checked);
    spr->Release();

    // A book without panel columns says so.
    PSpr *x = GetSpr(BookX, "1=1");
    // With no column marked for the panel there is nothing to show: the user gets a message with
    // the book's id, and the call still answers true.
    EXPECT_TRUE(x->ShowPanel(true));
    EXPECT_EQ(boxes,
              QStringList{"Сообщение|Отсутствуют настройки карточки отображения для справочника "
                          "с ИД 2"});
    x->Release();
}

TEST_F(SprPanelTest, FailedSaveKeepsThePanelAndTheValuesAndASecondOkSaves) {
    PSpr *spr = GetSpr(BookS, "1=1");
    spr->SendNodes.append(999); // a node that does not exist: the replication fails
    int shownAfterFailure = 0;
    whenShown<TfrmNSIPnl>([&, spr](TfrmNSIPnl *panel) {
        auto *t = control<TEditTyped>(panel, "T");
        // Selects the old text first, so that the typed "CD" replaces it instead of being added to
        // it.
        t->selectAll();
        QTest::keyClicks(t, "CD");
        panel->btSave->click();
        shownAfterFailure = panel->isVisible() ? 1 : 0;
        // After the failed save the record is still in edit with the typed value, both in the data
        // set and in the control, so nothing has to be typed again.
        EXPECT_EQ(spr->DataSet().state(), db::DataSet::State::Edit);
        EXPECT_EQ(spr->DataSet().value("T").toString(), "CD");
        EXPECT_EQ(t->text(), "CD");
        // Removes the cause of the failure, so the second click saves the same values.
        spr->SendNodes.removeAll(999);
        panel->btSave->click();
    });
    EXPECT_TRUE(spr->ShowPanel(true));
    EXPECT_EQ(shownAfterFailure, 1);
    // A single box for two clicks: the first save reported its error and the second went through
    // silently.
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0].startsWith("Ошибка|")) << boxes[0].toStdString();
    EXPECT_EQ(scalar("select T from %1.small where ID_S = 1").toString(), "CD");
    // Version 2 and two rows in gbuf are what one successful save leaves; the failed attempt must
    // have taken back its share.
    EXPECT_EQ(scalar("select VERSIONREC from %1.small where ID_S = 1").toInt(), 2);
    EXPECT_EQ(gbuf(), 2);
    EXPECT_FALSE(DM->OSMain.inTransaction());
    spr->Release();
}

TEST_F(SprPanelTest, CancelOnAChangedRecordAsksWhetherToSave) {
    const struct {
        const char *what;
        // One answer for each click on the exit button, used in this order.
        QList<int> answers;
        const char *stored;
    } cases[] = {{"cancel, then no", {forms::AnswerCancel, forms::AnswerNo}, "AB"},
                 {"yes", {forms::AnswerYes}, "EF"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        boxes.clear();
        answers = c.answers;
        PSpr *spr = GetSpr(BookS, "1=1");
        QList<bool> open;
        whenShown<TfrmNSIPnl>([&open, &c](TfrmNSIPnl *panel) {
            auto *t = control<TEditTyped>(panel, "T");
            t->selectAll();
            QTest::keyClicks(t, "EF");
            // With Cancel then No the button is clicked twice: the first click leaves the panel
            // open, and the second closes it and drops the edit. With Yes one click saves and
            // closes.
            for (int i = 0; i < c.answers.size(); ++i) {
                panel->btExit->click();
                open << panel->isVisible();
            }
        });
        spr->ShowPanel(true);
        EXPECT_EQ(boxes.size(), c.answers.size());
        EXPECT_EQ(boxes.value(0), "Сообщение|Запись изменена, сохранить?");
        EXPECT_EQ(open.value(0), c.answers.size() > 1); // Cancel keeps the panel
        // Whichever way the panel closed, the record must no longer be in edit, and data set and
        // table must agree on the value.
        EXPECT_EQ(spr->DataSet().state(), db::DataSet::State::Browse);
        EXPECT_EQ(spr->DataSet().value("T").toString(), c.stored);
        EXPECT_EQ(scalar("select T from %1.small where ID_S = 1").toString(), c.stored);
        spr->Release();
    }

    // An unchanged record closes at once.
    boxes.clear();
    PSpr *spr = GetSpr(BookS, "1=1");
    // Nothing was typed, so the exit button asks no question and one click is enough.
    whenShown<TfrmNSIPnl>([](TfrmNSIPnl *panel) { panel->btExit->click(); });
    spr->ShowPanel(true);
    EXPECT_TRUE(boxes.isEmpty());
    spr->Release();
}

TEST_F(SprPanelTest, LookupButtonAndLeavingALookupFieldFillTheDependentColumns) {
    // Puts every column of book C on the panel, with TOP worked out from its id: an ID_FIELD of 51
    // would land at 10, the next one at 20.
    exec("update %1.field set ISPANEL = 1, TOP = 10 * ID_FIELD - 500, \"LEFT\" = 100 where "
         "ID_FORM = 3");
    DM->OSMain.commit();
    ResetAllSpr();
    PSpr *c = GetSpr(BookC, "1=1");
    PSprField *xcode = c->FieldByColumn("XCODE");
    whenShown<TfrmNSIPnl>([&](TfrmNSIPnl *panel) {
        // The button offers book X; the user picks its fourth row.
        QString offered;
        // Registered before the button is pressed, because the list is modal and LookupButtonClick
        // returns only after a choice.
        whenShown<TfrmNSIGrd>([&offered](TfrmNSIGrd *grid) {
            offered = grid->Spr->TEXT;
            grid->FGrid1->setCurrentRow(3); // ID_X 4
            QTest::keyClick(grid->FGrid1->dbGrid(), Qt::Key_Return);
        });
        panel->LookupButtonClick(xcode);
        EXPECT_EQ(offered, "Справочник SPRX");
        // Row 4 of book X supplies its code B2 to the field itself, and the lookup then fills XID
        // and YNAME from the same row.
        EXPECT_EQ(c->DataSet().value("XCODE").toString(), "B2");
        EXPECT_EQ(c->DataSet().value("XID").toInt(), 4);
        EXPECT_EQ(c->DataSet().value("YNAME").toString(), "Второй");
        // The change was made in the data set, so this checks that the bound control follows it.
        EXPECT_EQ(control<TEditTyped>(panel, "YNAME")->text(), "Второй");

        // Typing a code and leaving the field finds its row.
        auto *edit = control<TEditTyped>(panel, "XCODE");
        edit->selectAll();
        QTest::keyClicks(edit, "A1");
        // Called directly in place of a change of focus. The typed code must have reached the data
        // set by the time the lookup searches for it.
        panel->LookupExit(xcode);
        EXPECT_EQ(c->DataSet().value("XID").toInt(), 1);
        EXPECT_EQ(c->DataSet().value("YNAME").toString(), "Первый");
        // A code no row holds empties them.
        edit->selectAll();
        QTest::keyClicks(edit, "ZZ");
        panel->LookupExit(xcode);
        // Old values must not stay beside a code they do not belong to, so a failed search empties
        // the dependent columns.
        EXPECT_TRUE(c->DataSet().value("XID").isNull());
        EXPECT_TRUE(c->DataSet().value("YNAME").isNull());
        panel->reject();
    });
    c->ShowPanel(true);
    EXPECT_EQ(c->DataSet().state(), db::DataSet::State::Browse);
    // Rejecting the panel undoes the picked and typed values alike, and XCODE is null again as it
    // was stored.
    EXPECT_TRUE(c->DataSet().value("XCODE").isNull());
    c->Release();
}

// Pictures of the list and the panel for a look by eye (run on request:
// --gtest_also_run_disabled_tests with TARV_SHOTS_DIR set).
TEST_F(SprPanelTest, DISABLED_PicturesOfTheListAndThePanel) {
    const QString dir = qEnvironmentVariable("TARV_SHOTS_DIR");
    // Stops at once when the variable is not set, as there would be no folder to save into.
    ASSERT_FALSE(dir.isEmpty());
    // Spaces the controls 30 pixels apart: an ID_FIELD of 51 would give 10, the next one 40.
    exec("update %1.field set ISPANEL = 1, TOP = 30 * ID_FIELD - 1520, \"LEFT\" = 100, WIDTH = 160 "
         "where ID_FORM = 3");
    exec("update %1.form set HEIGHT = 120, WIDTH = 300 where ID_FORM = 3");
    exec("update %1.bookc set XCODE = 'B2', XID = 4, YNAME = 'Второй'");
    DM->OSMain.commit();
    ResetAllSpr();
    PSpr *a = GetSpr(BookA);
    whenShown<TfrmNSIGrd>([&dir](TfrmNSIGrd *grid) {
        grid->resize(760, 300);
        EXPECT_TRUE(grid->grab().save(dir + "/grid.png"));
        grid->reject();
    });
    a->ShowGrid();
    a->Release();
    PSpr *c = GetSpr(BookC, "1=1");
    whenShown<TfrmNSIPnl>([&dir](TfrmNSIPnl *panel) {
        EXPECT_TRUE(panel->grab().save(dir + "/panel.png"));
        panel->reject();
    });
    c->ShowPanel(true);
    // The handler above served one window only, so the read-only panel needs its own.
    whenShown<TfrmNSIPnl>([&dir](TfrmNSIPnl *panel) {
        EXPECT_TRUE(panel->grab().save(dir + "/panel-readonly.png"));
        panel->reject();
    });
    c->ShowPanel(false);
    c->Release();
}
