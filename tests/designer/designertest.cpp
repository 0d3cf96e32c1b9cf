// The designer window and its editors, offscreen over the fixture forms on both backends.
#include "../formsdb/listfixture.h"
#include "designerfixture.h"

#include "core/core.h"
#include "forms/dbcontrols.h"
#include "forms/forms.h"
#include "forms/fredfld.h"
#include "forms/fredfldcalc.h"
#include "forms/fredfrm.h"
#include "forms/fredgroup.h"
#include "forms/fredlkfl.h"
#include "forms/fredlkp.h"

#include <QAction>
#include <QApplication>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>

namespace {

// Answers the boxes of the forms and of the core alike, keeping their texts.
struct AllBoxes : BoxRecorder {
    // The hook captures this and reads answer at the moment a box opens, so a test can change the
    // answer between two clicks. The object has to stay in place while the hook is set.
    AllBoxes() {
        SetMessageBoxHook([this](const QString &text, const QString &, int) {
            texts << text;
            return answer;
        });
    }
    // Removes the hook together with the object, since the lambda would otherwise keep a dangling
    // pointer to it.
    ~AllBoxes() { SetMessageBoxHook({}); }
};

// Starts from synchronised forms: the parent has the 5 fields of DZDOC, the child those 5 as
// copies plus 2 of DZPAY. The grandchild is not synchronised itself, so it holds copies from above
// but no fields for its own table DZTAX.
class Designer : public DesignerDatabase {
protected:
    void SetUp() override {
        DesignerDatabase::SetUp();
        SyncFormFields(*s_, parent_);
        SyncFormFields(*s_, child_);
    }

    // Flattens the tree in display order, parents before their children, with two spaces for each
    // ancestor. A node with two ancestors reads as "    Форма 12", so one list comparison checks
    // order and nesting together.
    QStringList treeShape(QTreeWidget *tree) {
        QStringList out;
        for (QTreeWidgetItemIterator it(tree); *it; ++it) {
            int depth = 0;
            for (QTreeWidgetItem *p = (*it)->parent(); p; p = p->parent())
                ++depth;
            out << QString(depth * 2, QLatin1Char(' ')) + (*it)->text(0);
        }
        return out;
    }
    // Changes the current node as a user's choice would, so the designer reacts through its own
    // handlers and the test need not refresh the field list.
    void selectForm(TfrmForm &d, qint64 id) {
        d.FTree1->TView->setCurrentItem(d.FTree1->FindNode(id));
    }
    // Reads through the session the designer also uses, so it would see uncommitted changes as
    // well. That is why tests check inTransaction() separately.
    QVariant stored(const QString &sql) { return scalar(sql); }

    AllBoxes boxes_;
};

TEST_F(Designer, ShowsFormsLinkedByTheParentsCodeFieldsAndContainersInOrder) {
    // A form without a code: its child does not appear in the tree.
    const qint64 nocode = insertForm(30, QVariant(), QString());
    // insertForm writes a code in every case, so the null has to be set afterwards.
    exec(QStringLiteral("update NFORM set CODE = null where ID_NFORM = %1").arg(nocode));
    insertForm(31, nocode, QString());
    // Keys run against the expected order. Sorting by TOP and then LEFT gives (0, 10), (0, 100),
    // (50, 0), which is keys 3, 2, 1, so a tree ordered by key or by insertion would fail.
    for (const auto &[id, name, top, left] :
         {std::tuple{1, "Низ", 50, 0}, std::tuple{2, "Верх справа", 0, 100},
          std::tuple{3, "Верх слева", 0, 10}}) {
        exec(QStringLiteral("insert into NGROUPITEM (ID_NGROUPITEM, ID_NFORM, NAME, TOP, \"LEFT\") "
                            "values (%1, %2, '%3', %4, %5)")
                 .arg(id)
                 .arg(parent_)
                 .arg(QString::fromUtf8(name))
                 .arg(top)
                 .arg(left));
    }
    s_->commit();
    TfrmForm d(*s_);
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Формы документов"));
    EXPECT_EQ(treeShape(d.FTree1->TView),
              (QStringList{QStringLiteral("Форма 10"), QStringLiteral("  Форма 11"),
                           QStringLiteral("    Форма 12"), QStringLiteral("Форма 30")}));
    // The brackets are empty because these rows have no ID_SGROUPITEM; with one set, its text
    // stands there, as in "Шапка (Панель)".
    EXPECT_EQ(treeShape(d.FTree2->TView),
              (QStringList{QStringLiteral("Верх слева ()"), QStringLiteral("Верх справа ()"),
                           QStringLiteral("Низ ()")}));
    // Nothing has been selected yet: the 5 rows are the DZDOC fields of the first form, which the
    // window shows on opening.
    EXPECT_EQ(d.ODSet->fetchedRows(), 5);
    EXPECT_EQ(d.FGrid1->displayLabel(d.FGrid1->fieldIndex(QStringLiteral("TB8NAME"))),
              QStringLiteral("Таблица хранения"));
    EXPECT_FALSE(d.FGrid1->isFieldVisible(d.FGrid1->fieldIndex(QStringLiteral("ID_NFIELD"))));

    // Selecting the child shows its fields: its own and the copies of its parent's.
    selectForm(d, child_);
    EXPECT_EQ(d.ODSet->fetchedRows(), 7);
    EXPECT_TRUE(treeShape(d.FTree2->TView).isEmpty());
}

TEST_F(Designer, MovesFieldsByTheirNeighboursOrderNumber) {
    const qint64 form = insertForm(40, QVariant(), QString());
    struct Case {
        QList<int> orders; // ORDERFIELD of the rows in list order
        int row;           // the row moved
        bool up;
        QList<int> after; // ORDERFIELD of the fields by their first position
    };
    // The moved row takes its neighbour's number n, and the neighbour steps aside to n + 1 on a
    // move up or n - 1 on a move down. With 5 and 5 the moved row keeps 5 and the other becomes 6,
    // so equal numbers are separated too, where a plain swap would change nothing.
    const QList<Case> cases = {
        {{10, 20}, 1, true, {11, 10}},   // the second up takes 10, the first 11
        {{10, 20}, 0, false, {20, 19}},  // the first down takes 20, the second 19
        {{5, 5}, 1, true, {6, 5}},       // equal numbers: the lower one comes first
        {{10, 20}, 0, true, {10, 20}},   // first up changes nothing
        {{10, 20}, 1, false, {10, 20}}}; // last down changes nothing
    for (const Case &c : cases) {
        // Clears the previous case, because the keys from 500 upwards are used again and the row
        // count is compared with this case's list.
        exec(QStringLiteral("delete from NFIELD where ID_NFORM = %1").arg(form));
        for (int i = 0; i < c.orders.size(); ++i) {
            exec(QStringLiteral("insert into NFIELD (ID_NFIELD, ID_NFORM, NAME, ORDERFIELD) values "
                                "(%1, %2, 'F%1', %3)")
                     .arg(500 + i)
                     .arg(form)
                     .arg(c.orders[i]));
        }
        s_->commit();
        TfrmForm d(*s_);
        selectForm(d, form);
        ASSERT_EQ(d.ODSet->fetchedRows(), c.orders.size());
        // The row has to be made current first, since MoveField is told only the direction.
        d.ODSet->setCurrentRow(c.row);
        d.MoveField(c.up);
        for (int i = 0; i < c.after.size(); ++i) {
            // Reads by key and not by list position: after the first case, field 501 stands above
            // field 500, but after[0] still belongs to 500.
            EXPECT_EQ(stored(QStringLiteral("select ORDERFIELD from NFIELD where ID_NFIELD = %1")
                                 .arg(500 + i))
                          .toInt(),
                      c.after[i])
                << "case " << c.orders[0] << (c.up ? " up " : " down ") << c.row;
        }
        // Currency follows the field and not the row number. In the first case field 501 moves
        // from row 1 to row 0; if row 1 stayed current, the next move would act on the neighbour.
        if (c.after != c.orders) { // the moved field stays current
            EXPECT_EQ(d.ODSet->value(QStringLiteral("ID_NFIELD")).toInt(), 500 + c.row);
        }
        // Checked for the moves that change nothing as well, so an early way out of MoveField must
        // also leave the grid repainting and no transaction open.
        EXPECT_TRUE(d.FGrid1->dbGrid()->updatesEnabled());
        EXPECT_FALSE(s_->inTransaction());
    }
}

TEST_F(Designer, NewCalculatedFieldNeedsAFormAndCancellingLeavesNoRow) {
    {
        // Deletes from the leaves upwards: the fields, then the grandchild, the child and the
        // root. No row is removed while another one still names it as its form or parent.
        exec(QStringLiteral("delete from NFIELD"));
        exec(QStringLiteral("delete from NFORM where ID_NFORM_PARENT is not null and "
                            "ID_NFORM_PARENT <> %1")
                 .arg(parent_));
        exec(QStringLiteral("delete from NFORM where ID_NFORM_PARENT is not null"));
        exec(QStringLiteral("delete from NFORM"));
        s_->commit();
        TfrmForm d(*s_);
        // With no form there is nothing a new field could belong to, so the grid's New action has
        // to be off.
        EXPECT_FALSE(d.FGrid1->New()->isEnabled());
        EXPECT_EQ(d.ODSet->fetchedRows(), 0);
    }
    // This form has a table but is not synchronised, so it starts without fields, and the two zero
    // counts below show that the cancelled insert left nothing.
    const qint64 form = insertForm(41, QVariant(), QStringLiteral("DZPAY"));
    s_->commit();
    TfrmForm d(*s_);
    EXPECT_TRUE(d.FGrid1->New()->isEnabled());
    // The handler is set before NewCalcField opens the dialog, and it has to close the dialog
    // itself so that the call can return.
    onModal<TfrmEdFldCalc>([](TfrmEdFldCalc *e) {
        EXPECT_EQ(e->windowTitle(),
                  QStringLiteral("Настройка вычисляемого поля формы (Добавление)"));
        e->reject(); // the close box
    });
    d.NewCalcField();
    EXPECT_EQ(
        stored(QStringLiteral("select count(*) from NFIELD where ID_NFORM = %1").arg(form)).toInt(),
        0);
    EXPECT_EQ(d.ODSet->fetchedRows(), 0);
}

TEST_F(Designer, CalculatedFieldTakesCaptionAndTypeFromTheChosenColumn) {
    TfrmForm d(*s_);
    onModal<TfrmEdFldCalc>([this](TfrmEdFldCalc *e) {
        // No form is selected here, so the new field goes to the first one, parent_. Its table may
        // differ from the form's own: DZPAY ends up on a form stored in DZDOC.
        e->DBLCBTable->choose(tables_.value(QStringLiteral("DZDOC")));
        e->DBLCBField->choose(QStringLiteral("NUM"));
        EXPECT_EQ(e->edText->text(), QStringLiteral("Номер документа"));
        // NUM is a VARCHAR2 column, which maps to type code 1; typeCode turns the chosen key into
        // that code.
        EXPECT_EQ(typeCode(e->DBLookupComboBox1->currentKey()), 1);
        // Another table empties the column; caption and type stay.
        e->DBLCBTable->choose(tables_.value(QStringLiteral("DZPAY")));
        EXPECT_TRUE(e->DBLCBField->currentKey().isNull());
        EXPECT_EQ(e->edText->text(), QStringLiteral("Номер документа"));
        e->DBLCBField->choose(QStringLiteral("PURPOSE"));
        e->DBEdit1->setText(QStringLiteral("P"));
        // QLineEdit::setText does not emit textEdited, so the signal is sent by hand to make the
        // editor treat the text as typed. The other tests that fill in edits do the same.
        emit e->DBEdit1->textEdited(QStringLiteral("P"));
        e->Button1->click();
    });
    d.NewCalcField();
    // The caption is that of PURPOSE, so choosing a second column replaced the one taken from NUM.
    // ISVISIBLE is 0: a new calculated field starts off the panel.
    const QVariantList f = field(parent_, QStringLiteral("DZPAY"), QStringLiteral("PURPOSE"),
                                 QStringLiteral("ISCALC, TEXT, ALIASTABLE, ISVISIBLE"));
    ASSERT_EQ(f.size(), 4);
    EXPECT_EQ(f[0].toInt(), 1);
    EXPECT_EQ(f[1].toString(), QStringLiteral("Назначение"));
    EXPECT_EQ(f[2].toString(), QStringLiteral("P"));
    EXPECT_EQ(f[3].toInt(), 0);
    EXPECT_FALSE(s_->inTransaction());
}

TEST_F(Designer, FormEditorRefusesAMissingOrTakenCodeThenAddsAndSynchronises) {
    TfrmForm d(*s_);
    selectForm(d, parent_);
    onModal<TfrmEdFrm>([this](TfrmEdFrm *e) {
        EXPECT_EQ(e->windowTitle(), QStringLiteral("Настройка панели формы (Добавление)"));
        e->DBEdit14->setText(QStringLiteral("Новая"));
        emit e->DBEdit14->textEdited(QStringLiteral("Новая"));
        e->DBLCBTable->choose(tables_.value(QStringLiteral("DZPAY")));
        // A refused OK keeps the dialog open, so one handler walks through all three attempts, and
        // the boxes gather in texts in the order they appeared.
        e->Button1->click();
        EXPECT_EQ(boxes_.texts.value(0), QStringLiteral("Не заполнено поле \"Код\""));
        // Code 11 already belongs to child_.
        e->DBEdit9->setText(QStringLiteral("11"));
        emit e->DBEdit9->textEdited(QStringLiteral("11"));
        e->Button1->click();
        EXPECT_EQ(boxes_.texts.value(1), QStringLiteral("Форма с таким кодом уже есть."));
        // Stops the handler if the second refusal closed the editor; the ASSERT leaves the lambda
        // and not the whole test.
        ASSERT_TRUE(e->isVisible());
        e->DBEdit9->setText(QStringLiteral("50"));
        emit e->DBEdit9->textEdited(QStringLiteral("50"));
        e->Button1->click();
    });
    // The selected form, parent_, becomes the parent of the new one, as the check of
    // ID_NFORM_PARENT shows.
    d.AddForm(true);
    const qint64 added =
        stored(QStringLiteral("select ID_NFORM from NFORM where CODE = 50")).toLongLong();
    ASSERT_NE(added, 0);
    EXPECT_EQ(
        stored(QStringLiteral("select ID_NFORM_PARENT from NFORM where CODE = 50")).toLongLong(),
        parent_);
    EXPECT_EQ(fieldCount(added), 5 + 2); // the parent's copies and its own two columns
    // The node is looked up in the window that is already open, so AddForm has to put it into the
    // tree, under its parent, without a refresh by the user.
    QTreeWidgetItem *node = d.FTree1->FindNode(added);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->parent(), d.FTree1->FindNode(parent_));
    EXPECT_EQ(node->text(0), QStringLiteral("Новая"));
    EXPECT_FALSE(s_->inTransaction());
}

TEST_F(Designer, FormEditorCloseBoxLeavesNothingPendingAndOkWithoutChangeStillSyncs) {
    TfrmForm d(*s_);
    selectForm(d, parent_);
    onModal<TfrmEdFrm>([](TfrmEdFrm *e) {
        e->DBEdit14->setText(QStringLiteral("Другая"));
        emit e->DBEdit14->textEdited(QStringLiteral("Другая"));
        e->reject();
    });
    d.EditForm();
    // Closing the box with typed text pending must cancel the edit. If the data set stayed in edit
    // state, the unsaved caption could still be posted later.
    EXPECT_EQ(d.ODSForm->state(), db::DataSet::State::Browse);
    EXPECT_EQ(d.ODSForm->value(QStringLiteral("TEXT")).toString(), QStringLiteral("Форма 10"));

    // Removing the grandchild's copies makes the synchronisation visible: they can return only if
    // OK runs it, although the form itself was not changed.
    exec(QStringLiteral("delete from NFIELD where ID_NFORM = %1").arg(grandchild_));
    s_->commit();
    // Starts at -1, which is neither Rejected (0) nor Accepted (1), so the check also proves that
    // the dialog finished.
    int result = -1;
    onModal<TfrmEdFrm>([&result](TfrmEdFrm *e) {
        QObject::connect(e, &QDialog::finished, [&result](int r) { result = r; });
        e->Button1->click();
    });
    d.EditForm();
    EXPECT_EQ(result, QDialog::Rejected);
    // The count is 5 and not 7, because synchronising the parent hands down the parent's own
    // fields; the two of DZPAY come with the child's synchronisation.
    EXPECT_EQ(fieldCount(grandchild_), 5); // the copies came back
}

// The field editor's enabling rules on a field with and without a foreign key. The drop-down
// rule runs only when its box changes, so a field opens with the reference controls enabled.
TEST_F(Designer, FieldEditorEnablingRules) {
    TfrmForm d(*s_);
    // One opening of the editor: the field, whether it is on the panel, how often cbLkp is
    // clicked, then the expected state of the controls. The number of clicks matters because the
    // rule runs on a change: NUM with 0 clicks and with 2 clicks has the same empty box but
    // different enabling.
    struct Case {
        const char *field;
        bool visible;
        int lkpClicks;
        bool lkp, lkpOnly, lkpButton, lkpMacro, refChooser;
    };
    const QList<Case> cases = {
        {"NUM", true, 0, true, true, true, true, false},      // as opened
        {"NUM", true, 2, true, false, false, false, false},   // box cleared by the user
        {"NUM", true, 1, true, true, true, true, false},      // box checked
        {"NUM", false, 0, false, false, false, false, false}, // not on the panel
        {"BANK_ID", true, 0, false, false, true, true, true}, // foreign key: boxes fixed
        {"BANK_ID", false, 0, false, false, false, false, true}};
    for (const Case &c : cases) {
        // The editor takes its field from the designer's current row, so the row is located before
        // the editor is built.
        ASSERT_TRUE(d.ODSet->locate(QStringLiteral("NAME"), QLatin1String(c.field)));
        TfrmEdFld e(d);
        // Clicks only when the stored state differs from the wanted one, so a case does not depend
        // on how the field was stored.
        if (e.cbVis->isChecked() != c.visible)
            e.cbVis->click();
        for (int i = 0; i < c.lkpClicks; ++i)
            e.cbLkp->click();
        const std::string what = std::string(c.field) + (c.visible ? " visible " : " hidden ") +
                                 std::to_string(c.lkpClicks);
        EXPECT_EQ(e.cbLkp->isEnabled(), c.lkp) << what;
        EXPECT_EQ(e.cbLkpOnly->isEnabled(), c.lkpOnly) << what;
        EXPECT_EQ(e.btLkp->isEnabled(), c.lkpButton) << what;
        EXPECT_EQ(e.edlFile->isEnabled(), c.lkpMacro) << what;
        // Silver has to go together with disabled: the colour tells the user what the enabled flag
        // tells the code, so a rule that changes one must change the other.
        EXPECT_EQ(IsSilver(e.edlFile), !c.lkpMacro) << what;
        EXPECT_EQ(IsSilver(e.edTop), !c.visible) << what;
        // The chooser of the reference column depends on the foreign key alone: it stays enabled
        // for BANK_ID even when the field is hidden, and disabled for NUM even when it is visible.
        EXPECT_EQ(e.DBLookupComboBox2->isEnabled(), c.refChooser) << what;
        EXPECT_EQ(e.DBRGEdit->isEnabled(), c.visible) << what;
        // Drops what the clicks changed, so the next case opens on the stored values.
        e.reject();
    }
    EXPECT_TRUE(IsSilver(TfrmEdFld(d).edName));
}

// The order and the name, which the editor shows and never lets change, are painted readable on
// their silver: a disabled field's grey text would vanish into it.
TEST_F(Designer, FieldEditorPaintsTheOrderAndNameOfItsField) {
    TfrmForm d(*s_);
    ASSERT_TRUE(d.ODSet->locate(QStringLiteral("NAME"), QStringLiteral("NUM")));
    const QString order = d.ODSet->value(QStringLiteral("ORDERFIELD")).toString();
    // An empty order would make the dark pixel check below fail for the wrong reason.
    ASSERT_FALSE(order.isEmpty());
    TfrmEdFld e(d);
    e.show();
    // Waits for the window to be shown before its edits are grabbed, so that the picture is of a
    // laid out editor.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&e));
    // Counts the pixels darker than middle grey in a picture of the widget. Black text has grey
    // value 0 and counts, a light background such as 192 does not. The comparison adds 1 or 0 per
    // pixel.
    const auto darkPixels = [](QWidget *w) {
        const QImage image = w->grab().toImage();
        int dark = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                dark += qGray(image.pixel(x, y)) < 128;
        return dark;
    };
    // The two edits have to be both disabled and readable, which is why the pixels are checked
    // beside the flags. The trace names the edit that failed.
    for (TDBEdit *edit : {e.edNum, e.edName}) {
        SCOPED_TRACE(edit->objectName().toStdString());
        EXPECT_TRUE(IsSilver(edit));
        EXPECT_FALSE(edit->isEnabled());
        EXPECT_GT(darkPixels(edit), 10) << "the text cannot be seen";
    }
    EXPECT_EQ(e.edNum->text(), order);
    EXPECT_EQ(e.edName->text(), QStringLiteral("NUM"));
    // An empty silver field has no such pixels: the count sees the text, not the frame.
    e.edName->setText(QString());
    EXPECT_LE(darkPixels(e.edName), 10);
    e.reject();
}

TEST_F(Designer, FieldEditorTypeAndRightRulesAndCancelDiscards) {
    // LEN 5 is a value the editor will not show for an integer, and ISEDIT 2 is the choice that
    // opens the right chooser. Both differ from what the handler leaves on screen, so a cancel
    // that stored anything would be noticed below.
    exec(QStringLiteral("update NFIELD set LEN = 5, ISEDIT = 2, ID_SRIGHT = null where NAME = "
                        "'ID' and ID_NFORM = %1")
             .arg(parent_));
    exec(QStringLiteral("insert into SRIGHT (ID_SRIGHT, CODE, TEXT) values (9001, 9001, 'Право')"));
    s_->commit();
    TfrmForm d(*s_);
    ASSERT_TRUE(d.ODSet->locate(QStringLiteral("NAME"), QStringLiteral("ID")));
    onModal<TfrmEdFld>([](TfrmEdFld *e) {
        EXPECT_EQ(e->windowTitle(), QStringLiteral("Настройка поля формы (Редактирование)"));
        EXPECT_EQ(e->edLen->text(), QStringLiteral("0")); // an integer has no length
        EXPECT_TRUE(IsSilver(e->edLen));
        EXPECT_TRUE(e->DBLCBEdit->isEnabled());
        // A right is chosen first so that there is something for the next line to empty; otherwise
        // the null check would prove nothing.
        e->DBLCBEdit->choose(9001);
        e->DBRGEdit->choose(1); // "Да" empties the right
        EXPECT_FALSE(e->DBLCBEdit->isEnabled());
        EXPECT_TRUE(e->DBLCBEdit->currentKey().isNull());
        // By now the editor shows length 0, another edit mode and no right. Button2 has to throw
        // all of this away.
        e->Button2->click();
    });
    d.EditField();
    const QVariantList f = field(parent_, QStringLiteral("DZDOC"), QStringLiteral("ID"),
                                 QStringLiteral("LEN, ISEDIT"));
    // The stored 5 and 2 are still there, although the editor showed 0 and had mode 1 chosen.
    EXPECT_EQ(f.value(0).toInt(), 5);
    EXPECT_EQ(f.value(1).toInt(), 2);
    EXPECT_EQ(d.ODSet->state(), db::DataSet::State::Browse);
}

TEST_F(Designer, ContainerApplyThenCancelKeepsTheAppliedChange) {
    exec(QStringLiteral("insert into SGROUPITEM (ID_SGROUPITEM, CODE, TEXT) values (1, 1, "
                        "'Панель')"));
    // TOP is left out, so the column starts without a value given here; the check after the cancel
    // relies on that.
    exec(QStringLiteral("insert into NGROUPITEM (ID_NGROUPITEM, ID_NFORM, ID_SGROUPITEM, NAME) "
                        "values (7, %1, 1, 'Шапка')")
             .arg(parent_));
    s_->commit();
    TfrmForm d(*s_);
    d.FTree2->TView->setCurrentItem(d.FTree2->FindNode(7));
    int result = -1;
    onModal<TfrmEdGroup>([&result](TfrmEdGroup *e) {
        QObject::connect(e, &QDialog::finished, [&result](int r) { result = r; });
        e->DBEdit10->setText(QStringLiteral("Подвал"));
        emit e->DBEdit10->textEdited(QStringLiteral("Подвал"));
        // Splits the edit in two: the name typed before this click is stored, while the top typed
        // after it is still pending when Button2 is clicked.
        e->Button3->click(); // apply
        e->edTop->setText(QStringLiteral("99"));
        emit e->edTop->textEdited(QStringLiteral("99"));
        e->Button2->click();
    });
    d.EditGroup();
    // The result is that of the last button. A caller that sees Rejected therefore cannot conclude
    // that the container's row is unchanged.
    EXPECT_EQ(result, QDialog::Rejected);
    EXPECT_EQ(
        stored(QStringLiteral("select NAME from NGROUPITEM where ID_NGROUPITEM = 7")).toString(),
        QStringLiteral("Подвал"));
    // A null also reads as 0 through toInt, so this says that the 99 did not arrive, not that a
    // zero was stored.
    EXPECT_EQ(stored(QStringLiteral("select TOP from NGROUPITEM where ID_NGROUPITEM = 7")).toInt(),
              0);
    // OK without a change answers Cancel and leaves the node as it was.
    onModal<TfrmEdGroup>([&result](TfrmEdGroup *e) {
        QObject::connect(e, &QDialog::finished, [&result](int r) { result = r; });
        e->Button1->click();
    });
    d.EditGroup();
    EXPECT_EQ(result, QDialog::Rejected);
    EXPECT_EQ(d.FTree2->TView->currentItem()->text(0), QStringLiteral("Шапка (Панель)"));
}

// Adds one reference book: FORM row 61 on DZBANK with the columns 71 (ID) and 72 (NAME). DZBANK is
// also the table that the foreign key BANK_ID points to, so the same book serves the free choice
// and the fixed one. The tests repeat these keys as plain numbers.
class Lookups : public Designer {
protected:
    void SetUp() override {
        Designer::SetUp();
        exec(QStringLiteral("insert into FORM (ID_FORM, CODE, TEXT, ID_NTABLE) values (61, 1, "
                            "'Банки', %1)")
                 .arg(tables_.value(QStringLiteral("DZBANK"))));
        exec(QStringLiteral("insert into FIELD (ID_FIELD, ID_FORM, NAME, TEXT) values (71, 61, "
                            "'ID', 'Код')"));
        exec(QStringLiteral("insert into FIELD (ID_FIELD, ID_FORM, NAME, TEXT) values (72, 61, "
                            "'NAME', 'Банк')"));
        // Names the book's column to show for BANK_ID. The foreign key test passes the same name
        // to its editor and expects field 72 from it.
        exec(QStringLiteral("update NFIELD set REFFIELD = 'NAME' where ID_NFORM = %1 and NAME = "
                            "'BANK_ID'")
                 .arg(parent_));
        s_->commit();
    }
    // Counts the lookups of all fields. The fixture inserts none, so 0 means that the editor has
    // saved nothing.
    qint64 lookups() { return stored(QStringLiteral("select count(*) from NLKP")).toLongLong(); }
};

TEST_F(Lookups, NewLookupCancelledWithNoLeavesNoRowAndOkNeedsAReferenceBook) {
    const qint64 num = fieldId(parent_, QStringLiteral("DZDOC"), QStringLiteral("NUM"));
    // The three empty strings leave the book's table, key and shown column open, which is the case
    // of a field without a foreign key: the user chooses the book, so cbTbl is enabled.
    TfrmEdLkp e(*s_, parent_, num, QString(), QString(), QString());
    e.Prepare();
    // NUM has no NLKP row yet, so Prepare starts a new one, and this pending insert is what the
    // later steps must not leave behind.
    EXPECT_EQ(e.tbLkp->state(), db::DataSet::State::Insert);
    EXPECT_TRUE(e.cbTbl->isEnabled());
    e.btOk->click();
    EXPECT_EQ(boxes_.texts, QStringList{QStringLiteral("Не указан справочник!")});
    // A pair cannot be added while the lookup cannot be saved.
    e.NewPair();
    EXPECT_EQ(stored(QStringLiteral("select count(*) from NLKPFL")).toInt(), 0);
    // Has to be set before the click, because the question on leaving is asked and answered inside
    // it.
    boxes_.answer = forms::AnswerNo;
    e.btExit->click();
    EXPECT_EQ(lookups(), 0);
    EXPECT_FALSE(s_->inTransaction());
}

TEST_F(Lookups, ForeignKeyFixesTheBookAndPresetsItsFirstPairFromRefField) {
    const qint64 bank = fieldId(parent_, QStringLiteral("DZDOC"), QStringLiteral("BANK_ID"));
    // The arguments mirror the key FOREIGN KEY (BANK_ID) REFERENCES DZBANK(ID), with REFFIELD's
    // NAME as the column to show.
    TfrmEdLkp e(*s_, parent_, bank, QStringLiteral("DZBANK"), QStringLiteral("ID"),
                QStringLiteral("NAME"));
    e.Prepare();
    EXPECT_FALSE(e.cbTbl->isEnabled());
    EXPECT_TRUE(IsSilver(e.cbTbl));
    // The book is found through its table: FORM row 61 is the one whose ID_NTABLE is that of
    // DZBANK.
    EXPECT_EQ(e.referenceBook().toInt(), 61);
    // The first pair is given by the foreign key: BANK_ID on the form's side and column 72, NAME,
    // on the book's side. The form's field and the key box are locked, so the user can just save
    // it.
    onModal<TfrmEdLkFl>([bank](TfrmEdLkFl *p) {
        EXPECT_EQ(p->cbDField->currentKey().toLongLong(), bank);
        EXPECT_EQ(p->cbSField->currentKey().toInt(), 72);
        EXPECT_FALSE(p->cbDField->isEnabled());
        EXPECT_FALSE(p->cbKey->isEnabled());
        p->btSave->click();
    });
    e.NewPair(); // saves the lookup first
    EXPECT_EQ(lookups(), 1);
    EXPECT_EQ(stored(QStringLiteral("select ID_FIELD from NLKPFL where ID_NFIELD = %1").arg(bank))
                  .toInt(),
              72);
    ASSERT_EQ(e.tbLFld->fetchedRows(), 1);
    EXPECT_FALSE(e.FGrid1->Delette()->isEnabled());
    // Runs the action directly although it is disabled, to show that the pair is held by more than
    // the state of the button: the count below stays 1.
    e.FGrid1->execute(e.FGrid1->Delette());
    EXPECT_EQ(stored(QStringLiteral("select count(*) from NLKPFL")).toInt(), 1);
    e.btOk->click();
    EXPECT_FALSE(s_->inTransaction());

    // A table without a reference book: the editor is refused.
    const qint64 num = fieldId(parent_, QStringLiteral("DZDOC"), QStringLiteral("NUM"));
    // DZPAY is registered in NTABLE, but no FORM row uses it, so there is no book to offer.
    TfrmEdLkp none(*s_, parent_, num, QStringLiteral("DZPAY"), QStringLiteral("ID"), QString());
    try {
        // The refusal comes from Prepare and not from the constructor, so an editor has to be
        // prepared before its controls can be relied on.
        none.Prepare();
        FAIL() << "no reference book for DZPAY";
    } catch (const AppError &err) {
        EXPECT_EQ(err.message(), QStringLiteral("Таблица выпадающего справочника не "
                                                "зарегистрирована либо отсутствует справочник"));
    }
}

TEST_F(Lookups, SecondLookupRowOfAFieldIsEditedAfterTheFirst) {
    const qint64 num = fieldId(parent_, QStringLiteral("DZDOC"), QStringLiteral("NUM"));
    // The higher key is inserted first, so an editor that took the rows as inserted would open on
    // "второй". The test expects row 91, the lower key.
    exec(QStringLiteral("insert into NLKP (ID_NLKP, ID_NFIELD, ID_FORM, FILTER) values (92, %1, "
                        "61, 'второй')")
             .arg(num));
    exec(QStringLiteral("insert into NLKP (ID_NLKP, ID_NFIELD, ID_FORM, FILTER) values (91, %1, "
                        "61, 'первый')")
             .arg(num));
    s_->commit();
    TfrmEdLkp e(*s_, parent_, num, QString(), QString(), QString());
    e.Prepare();
    EXPECT_EQ(e.edFilter->text(), QStringLiteral("первый"));
    // An existing row is opened for browsing; an Insert state here would add a third lookup on OK,
    // which the count at the end rules out.
    EXPECT_EQ(e.tbLkp->state(), db::DataSet::State::Browse);
    e.btOk->click();
    EXPECT_EQ(lookups(), 2);
}

} // namespace

namespace {

TEST_F(Designer, HoldingAnOrderButtonRepeatsAndPreviewWaitsForASelectedForm) {
    TfrmForm d(*s_);
    QWidget *up = d.FGrid1->TBOrder()->widgetForAction(d.FGrid1->OrderUp());
    ASSERT_NE(up, nullptr);
    // The events are handed to the filter directly, so neither a visible window nor a real pointer
    // is needed. The release carries NoButton because no button is held any more.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(1, 1), QPointF(1, 1), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(1, 1), QPointF(1, 1), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    d.eventFilter(up, &press);
    EXPECT_EQ(d.OrderDirection, 1);
    // No events are processed between the press and the release, so the timer does not fire: the
    // test checks that repeating is armed and stopped, not that a field moves.
    EXPECT_TRUE(d.TimerOrder->isActive());
    EXPECT_EQ(d.TimerOrder->interval(), 200);
    d.eventFilter(up, &release);
    EXPECT_EQ(d.OrderDirection, 0);
    EXPECT_FALSE(d.TimerOrder->isActive());

    QList<qint64> previews;
    // The hook is shared by the program and this lambda holds a reference to a local list, so it
    // is emptied before the test ends.
    formDesignerLinks().previewForm = [&previews](qint64 form) { previews << form; };
    // Three clicks give two previews: parent_, which is current on opening, nothing after the
    // refresh, then child_.
    d.ShowClick();
    d.FTree1->Refrech->trigger();
    d.ShowClick(); // after the tree's refresh: nothing until a form is selected
    selectForm(d, child_);
    d.ShowClick();
    formDesignerLinks().previewForm = {};
    EXPECT_EQ(previews, (QList<qint64>{parent_, child_}));

    // The form's card menu opens in the menu administration (context 2) through its hook.
    QList<QList<int>> menus;
    // The hook records its three numbers, so the expected entry reads as context 2, the form's key
    // and owner 0. The form is child_, still selected from above.
    formDesignerLinks().showMenuItemsEditor = [&menus](int context, int form, int owner) {
        menus << QList<int>{context, form, owner};
    };
    {
        // The inner block destroys the editor before its hook is emptied. The button is clicked
        // without showing the dialog.
        TfrmEdFrm e(d);
        e.btMenuForm->click();
    }
    formDesignerLinks().showMenuItemsEditor = {};
    EXPECT_EQ(menus, (QList<QList<int>>{{2, int(child_), 0}}));
}

} // namespace

// Pictures of the designer and its editors for a look by eye (run on request:
// --gtest_also_run_disabled_tests with TARV_SHOTS_DIR set).
TEST_F(Designer, DISABLED_PicturesOfTheDesignerAndItsEditors) {
    const QString dir = qEnvironmentVariable("TARV_SHOTS_DIR");
    // Without a target directory the pictures would go to the root of the file system, so the test
    // stops here.
    ASSERT_FALSE(dir.isEmpty());
    exec(QStringLiteral("insert into SGROUPITEM (ID_SGROUPITEM, CODE, TEXT) values (1, 1, "
                        "'Панель')"));
    exec(QStringLiteral("insert into NGROUPITEM (ID_NGROUPITEM, ID_NFORM, ID_SGROUPITEM, NAME) "
                        "values (7, %1, 1, 'Шапка')")
             .arg(parent_));
    s_->commit();
    const auto save = [&dir](QWidget *w, const QString &name) {
        w->show();
        // Several rounds, because handling one event can post others, such as a layout followed by
        // a repaint; the grab should see the settled window.
        for (int i = 0; i < 20; ++i)
            QApplication::processEvents();
        EXPECT_TRUE(w->grab().save(dir + QLatin1Char('/') + name));
    };
    TfrmForm d(*s_);
    d.resize(1000, 600);
    selectForm(d, parent_);
    save(&d, QStringLiteral("designer.png"));
    // Both editors below depend on this row: the field editor reads the designer's current field,
    // the lookup editor gets its ID_NFIELD.
    ASSERT_TRUE(d.ODSet->locate(QStringLiteral("NAME"), QLatin1String("NUM")));
    {
        // A block of its own, so that this editor is gone before the next one opens on the same
        // field.
        TfrmEdFld e(d);
        save(&e, QStringLiteral("field-editor.png"));
        e.reject();
    }
    {
        TfrmEdLkp e(*s_, parent_, d.ODSet->value(QStringLiteral("ID_NFIELD")).toLongLong(),
                    QString(), QString(), QString());
        save(&e, QStringLiteral("lookup-editor.png"));
        e.reject();
    }
    d.FTree2->TView->setCurrentItem(d.FTree2->FindNode(7));
    // This editor is opened by EditGroup, which returns once the dialog is closed, so the picture
    // has to be taken inside the handler.
    onModal<TfrmEdGroup>([&save](TfrmEdGroup *e) {
        save(e, QStringLiteral("group-editor.png"));
        e->reject();
    });
    d.EditGroup();
}
