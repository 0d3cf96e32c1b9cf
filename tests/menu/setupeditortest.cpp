// The settings editor over the settings tree: the tree in code order, a value edited and
// committed, the check of integer keys, a delete after a refused value, the refresh, new
// sections and keys, and the settings read again when the window closes.
#include "menufixture.h"

#include "db/dataset.h"
#include "forms/forms.h"
#include "shell/frsetup.h"

#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

namespace {

class SetupEditor : public menutest::MenuDb {
protected:
    void SetUp() override {
        MenuDb::SetUp();
        // Codes order the siblings, not the keys: SLEEPTIME (code 1) before OWNNODE (code 2).
        // Keys above the sequence's first values, which the editor draws for new rows.
        row(101, {}, 1, DefaultSettingsRoot);
        row(102, 101, 2, QStringLiteral("OWNNODE"), QStringLiteral("1"));
        row(103, 101, 1, QStringLiteral("SLEEPTIME"), QStringLiteral("0"));
        row(104, 101, 100, QStringLiteral("Протоколирование"));
        row(105, 104, 1, QStringLiteral("LOGREPCOUNT"), QStringLiteral("10"));
        s().commit();
        SLEEPTIME = 0;
        editor = std::make_unique<TfrmSetup>();
    }
    void TearDown() override {
        editor.reset();
        MenuDb::TearDown();
    }
    void row(int id, const QVariant &owner, int code, const QString &name,
             const QString &value = {}) {
        insert("SETUP", {"ID_SETUP", "ID_SETUPOWN", "CODE", "NAME", "VALUE"},
               {id, owner, code, name, value});
    }
    QStringList tree() {
        QStringList lines;
        for (QTreeWidgetItemIterator it(editor->FTree1->TView); *it; ++it) {
            int depth = 0;
            for (auto *p = (*it)->parent(); p; p = p->parent())
                ++depth;
            lines << QString(depth * 2, QLatin1Char(' ')) + (*it)->text(0);
        }
        return lines;
    }
    void select(qint64 key) {
        editor->FTree1->TView->setCurrentItem(editor->FTree1->FindNode(key));
    }
    QVariant stored(const QString &sql) {
        auto other = database.open();
        db::Query q(*other);
        return q.scalar(sql.arg(database.schema() + QStringLiteral(".SETUP")));
    }

    std::unique_ptr<TfrmSetup> editor;
    forms::BoxAnswer answer = forms::AnswerOk;
};

TEST_F(SetupEditor, EditedValueIsCommittedAndReadWhenTheWindowCloses) {
    EXPECT_EQ(tree(), (QStringList{DefaultSettingsRoot, "  SLEEPTIME", "  OWNNODE",
                                   "  Протоколирование", "    LOGREPCOUNT"}));
    select(103);
    EXPECT_EQ(editor->DBMemoName->toPlainText(), QStringLiteral("SLEEPTIME"));
    editor->DBMemoValue->setPlainText(QStringLiteral("45"));
    EXPECT_TRUE(editor->DBMemoValueExit());
    select(102); // leaving the row posts and commits it
    EXPECT_EQ(stored(QStringLiteral("select VALUE from %1 where ID_SETUP = 103")).toString(),
              QStringLiteral("45"));
    EXPECT_EQ(SLEEPTIME, 0); // not before the window has closed
    EXPECT_TRUE(editor->close());
    editor.reset();
    EXPECT_EQ(SLEEPTIME, 45);
}

// Tab in the value moves on to the next field; it never types a tab character into a setting.
TEST_F(SetupEditor, TabInTheValueMovesOn) {
    select(103);
    editor->show();
    QApplication::setActiveWindow(editor.get());
    editor->DBMemoValue->setFocus();
    editor->DBMemoValue->setPlainText(QStringLiteral("45"));
    QTest::keyClick(editor->DBMemoValue, Qt::Key_Tab);
    EXPECT_EQ(editor->DBMemoValue->toPlainText(), QStringLiteral("45"));
    EXPECT_FALSE(editor->DBMemoValue->hasFocus());
}

TEST_F(SetupEditor, IntegerKeysRefuseOtherValuesAlsoOnClosing) {
    select(103);
    editor->DBMemoValue->setPlainText(QStringLiteral("abc"));
    EXPECT_FALSE(editor->DBMemoValueExit());
    EXPECT_FALSE(editor->close());
    EXPECT_EQ(boxes,
              (QStringList(
                  2, QStringLiteral("Значение для настройки SLEEPTIME должно быть целым числом"))));
    editor->DBMemoValue->setPlainText(QStringLiteral("15"));
    EXPECT_TRUE(editor->close());
    editor.reset();
    EXPECT_EQ(SLEEPTIME, 15);
}

// A value the check refuses is never stored: the selection stays on its row, by click or
// otherwise, until the value is valid or Esc has brought the stored value back.
TEST_F(SetupEditor, RefusedValueKeepsTheSelectionOnItsRow) {
    select(103);
    editor->show();
    QApplication::setActiveWindow(editor.get());
    QTreeWidget *view = editor->FTree1->TView;
    auto click = [&](qint64 key) {
        QTreeWidgetItem *node = editor->FTree1->FindNode(key);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                          view->visualItemRect(node).center());
    };
    auto current = [&] { return TFTree::nodeKey(view->currentItem()); };
    auto value = [&] {
        return stored(QStringLiteral("select VALUE from %1 where ID_SETUP = 103")).toString();
    };
    editor->DBMemoValue->setFocus();
    editor->DBMemoValue->selectAll();
    QTest::keyClicks(editor->DBMemoValue, QStringLiteral("abc"));
    click(102);
    EXPECT_EQ(current(), 103);
    select(102);
    EXPECT_EQ(current(), 103);
    EXPECT_EQ(value(), QStringLiteral("0"));
    EXPECT_EQ(boxes, QStringList{QStringLiteral(
                         "Значение для настройки SLEEPTIME должно быть целым числом")});

    QTest::keyClick(editor->DBMemoValue, Qt::Key_Escape);
    EXPECT_TRUE(editor->isVisible());
    EXPECT_EQ(editor->DBMemoValue->toPlainText(), QStringLiteral("0"));
    click(102);
    EXPECT_EQ(current(), 102);
    EXPECT_EQ(value(), QStringLiteral("0"));

    select(103);
    editor->DBMemoValue->setFocus();
    editor->DBMemoValue->selectAll();
    QTest::keyClicks(editor->DBMemoValue, QStringLiteral("30"));
    click(102);
    EXPECT_EQ(current(), 102);
    EXPECT_EQ(value(), QStringLiteral("30"));
    EXPECT_EQ(boxes.size(), 1);
}

// After a refused value a click on another setting leaves the highlight, the fields and the
// commands on the refused row: the delete names that row and deletes it, never the clicked one.
TEST_F(SetupEditor, DeleteAfterARefusedValueActsOnTheRowShownAndNamesIt) {
    forms::SetBoxHook([this](const QString &text, const QString &, int) {
        boxes << text;
        return int(answer);
    });
    select(103);
    editor->show();
    QApplication::setActiveWindow(editor.get());
    QTreeWidget *view = editor->FTree1->TView;
    auto click = [&](qint64 key) {
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                          view->visualItemRect(editor->FTree1->FindNode(key)).center());
    };
    // The highlighted node, the current node and the row the fields show are one.
    auto same = [&] {
        const QList<QTreeWidgetItem *> lit = view->selectedItems();
        return lit.size() == 1 && lit.first() == view->currentItem() &&
               lit.first()->text(0) == editor->DBMemoName->toPlainText();
    };
    auto count = [&](qint64 key) {
        return stored(QStringLiteral("select count(*) from %1 where ID_SETUP = %2")
                          .arg(QStringLiteral("%1"), QString::number(key)))
            .toInt();
    };
    editor->DBMemoValue->setFocus();
    editor->DBMemoValue->selectAll();
    QTest::keyClicks(editor->DBMemoValue, QStringLiteral("abc"));
    click(102);
    EXPECT_TRUE(same());
    EXPECT_EQ(view->selectedItems().value(0)->text(0), QStringLiteral("SLEEPTIME"));
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {},
                       view->visualItemRect(editor->FTree1->FindNode(105)).center());
    EXPECT_TRUE(same());
    EXPECT_EQ(TFTree::nodeKey(view->currentItem()), 103);

    boxes.clear();
    answer = forms::AnswerCancel;
    editor->FTree1->Delette->trigger();
    EXPECT_EQ(boxes, QStringList{QStringLiteral("Удалить настройку «SLEEPTIME»?")});
    EXPECT_EQ(count(103), 1);

    boxes.clear();
    answer = forms::AnswerOk;
    editor->FTree1->Delette->trigger();
    EXPECT_EQ(boxes, QStringList{QStringLiteral("Удалить настройку «SLEEPTIME»?")});
    EXPECT_EQ(count(103), 0);
    EXPECT_EQ(count(102), 1);
    EXPECT_EQ(editor->FTree1->FindNode(103), nullptr);
    EXPECT_TRUE(same());

    // Once the row may be left, the click moves all three, and the delete follows.
    click(102);
    EXPECT_TRUE(same());
    EXPECT_EQ(editor->DBMemoName->toPlainText(), QStringLiteral("OWNNODE"));
    boxes.clear();
    editor->FTree1->Delette->trigger();
    EXPECT_EQ(boxes, QStringList{QStringLiteral("Удалить настройку «OWNNODE»?")});
    EXPECT_EQ(count(102), 0);
    EXPECT_TRUE(same());
    forms::SetBoxHook({});
}

// "Обновить" keeps the highlighted setting in the fields (a value typed there is stored first);
// a setting gone meanwhile leaves nothing highlighted and nothing in the fields to type into.
TEST_F(SetupEditor, RefreshShowsTheHighlightedRowOrNothing) {
    select(103);
    editor->show();
    QApplication::setActiveWindow(editor.get());
    QTreeWidget *view = editor->FTree1->TView;
    auto value = [&](qint64 key) {
        return stored(QStringLiteral("select VALUE from %1 where ID_SETUP = %2")
                          .arg(QStringLiteral("%1"), QString::number(key)))
            .toString();
    };
    editor->DBMemoValue->setFocus();
    editor->DBMemoValue->selectAll();
    QTest::keyClicks(editor->DBMemoValue, QStringLiteral("30"));
    editor->FTree1->Refrech->trigger();
    EXPECT_EQ(value(103), QStringLiteral("30"));
    ASSERT_NE(view->currentItem(), nullptr);
    EXPECT_EQ(TFTree::nodeKey(view->currentItem()), 103);
    EXPECT_EQ(view->selectedItems().value(0), view->currentItem());
    EXPECT_EQ(editor->DBMemoName->toPlainText(), QStringLiteral("SLEEPTIME"));
    EXPECT_EQ(editor->DBMemoValue->toPlainText(), QStringLiteral("30"));

    // Typed after the refresh: stored in the setting shown, not in the data set's last row.
    editor->DBMemoValue->setFocus();
    editor->DBMemoValue->selectAll();
    QTest::keyClicks(editor->DBMemoValue, QStringLiteral("40"));
    select(102);
    EXPECT_EQ(value(103), QStringLiteral("40"));
    EXPECT_EQ(value(105), QStringLiteral("10"));

    // Another workstation deletes the setting shown.
    select(103);
    {
        auto other = database.open();
        db::Query q(*other);
        q.execute(
            QStringLiteral("delete from %1.SETUP where ID_SETUP = 103").arg(database.schema()));
        other->commit();
    }
    editor->FTree1->Refrech->trigger();
    EXPECT_EQ(editor->FTree1->FindNode(103), nullptr);
    EXPECT_EQ(view->currentItem(), nullptr);
    for (QPlainTextEdit *field : {editor->DBMemoName, editor->DBMemoValue})
        EXPECT_TRUE(field->toPlainText().isEmpty());
    EXPECT_TRUE(editor->DBMemoValue->isReadOnly());
    editor->DBMemoValue->setFocus();
    QTest::keyClicks(editor->DBMemoValue, QStringLiteral("99"));
    editor.reset();
    EXPECT_EQ(value(105), QStringLiteral("10"));
    EXPECT_EQ(stored(QStringLiteral("select count(*) from %1 where VALUE = '99'")).toInt(), 0);
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join('\n').toStdString();
}

// Delete while a refused value is pending, with the program's own boxes: the question alone, not
// the refusal stacked over it.
TEST_F(SetupEditor, DeleteWithARefusedValuePendingShowsOneBox) {
    SetMessageBoxHook({});
    select(103);
    editor->show();
    QApplication::setActiveWindow(editor.get());
    editor->DBMemoValue->setFocus();
    editor->DBMemoValue->selectAll();
    QTest::keyClicks(editor->DBMemoValue, QStringLiteral("abc"));
    // Each box is answered once it has been the active window for a moment, so that whatever
    // its opening sets off has happened.
    QStringList shown;
    QPointer<QMessageBox> seen;
    QMessageBox::StandardButton press = QMessageBox::Cancel;
    QTimer answerer;
    QObject::connect(&answerer, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isActiveWindow())
            return;
        if (box != seen) {
            seen = box;
            return;
        }
        shown << box->text();
        QAbstractButton *button = box->button(press);
        (button ? button : box->button(QMessageBox::Ok))->click();
        seen = nullptr;
    });
    answerer.start(20);
    auto count = [&] {
        return stored(QStringLiteral("select count(*) from %1 where ID_SETUP = 103")).toInt();
    };
    editor->FTree1->Delette->trigger();
    EXPECT_EQ(shown, QStringList{QStringLiteral("Удалить настройку «SLEEPTIME»?")});
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(editor->DBMemoValue->toPlainText(), QStringLiteral("abc"));

    shown.clear();
    press = QMessageBox::Ok;
    editor->FTree1->Delette->trigger();
    EXPECT_EQ(shown, QStringList{QStringLiteral("Удалить настройку «SLEEPTIME»?")});
    EXPECT_EQ(count(), 0);
    answerer.stop();
}

TEST_F(SetupEditor, NewSectionsAndKeysTakeTheirPlaceAndName) {
    // Add section with a key selected: a sibling of the key in its section.
    select(105);
    editor->FTree1->NewFolder->trigger();
    QTreeWidgetItem *node = editor->FTree1->TView->currentItem();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->text(0), QStringLiteral("Новая настройка"));
    EXPECT_EQ(TFTree::nodeKey(node->parent()), 104);
    node->setText(0, QStringLiteral("DBLOGS"));
    editor->FTree1TViewEdited(node, node->text(0));
    const qint64 key = TFTree::nodeKey(node);
    EXPECT_EQ(stored(QStringLiteral("select NAME from %1 where ID_SETUP = %2 and ID_SETUPOWN = 104")
                         .arg(QStringLiteral("%1"), QString::number(key)))
                  .toString(),
              QStringLiteral("DBLOGS"));

    // Add subsection: a child of the selected row; Add section on a root: a new root.
    editor->FTree1->New->trigger();
    EXPECT_EQ(TFTree::nodeKey(editor->FTree1->TView->currentItem()->parent()), key);
    select(101);
    editor->FTree1->NewFolder->trigger();
    EXPECT_EQ(editor->FTree1->TView->currentItem()->parent(), nullptr);
    EXPECT_FALSE(editor->FTree1->Edit->isEnabled());
    editor.reset();
    EXPECT_EQ(
        stored(QStringLiteral("select count(*) from %1 where NAME = 'Новая настройка'")).toInt(),
        2);
}

} // namespace
