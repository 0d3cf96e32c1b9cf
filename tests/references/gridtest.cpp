// The reference-book list: choosing a record by key, the read and edit rights, the titles of
// looked-up columns, and deleting with replication rows and the export line.
#include "screenfixture.h"

#include "references/frnsigrd.h"
#include "references/frnsipnl.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Counts the modal windows shown while fn runs and closes each at once.
int modalsDuring(const std::function<void()> &fn) {
    int shown = 0;
    // The timer can only fire inside an event loop, and fn runs one only if it opens a modal
    // window. A call that shows nothing therefore returns with shown still 0, without any wait.
    QTimer t;
    QObject::connect(&t, &QTimer::timeout, [&shown] {
        if (auto *d = qobject_cast<QDialog *>(QApplication::activeModalWidget())) {
            ++shown;
            d->reject();
        }
    });
    t.start(5);
    fn();
    return shown;
}

// Reads the current row, so the result tells where the list or a chooser left the cursor. toInt
// turns a null into 0.
int currentId(PSpr *spr, const char *column) {
    return spr->DataSet().value(QString::fromLatin1(column)).toInt();
}

} // namespace

class SprGridTest : public SprScreenTest {};

// The cases share one loop: a handler is registered first, then the chooser is called, and it
// blocks until the handler's key press closes the list. The lower-case "b2" does not match the
// code B2 of row 4, so that list opens on its first row, ID_X 1.
TEST_F(SprGridTest, ChoosersPositionByKeyAndAnswerWhetherARecordWasConfirmed) {
    const struct {
        const char *what;
        std::function<bool(PSpr *)> call;
        int key;       // ID_X when the list shows; 0: no list
        Qt::Key press; // what the user presses
        // What the chooser must return: true after Enter, false after Escape and false when no
        // list opens.
        bool answer;
    } cases[] = {
        {"one key", [](PSpr *x) { return ChooseSprRecord(2, x, "ID_X"); }, 2, Qt::Key_Return, true},
        {"two keys",
         [](PSpr *x) {
             // The names, split by semicolons, pair with the values by position: CODE is B2 and
             // NAME is Второй, which together are the row with ID_X 4.
             return ChooseSprRecordAt("CODE;NAME", QVariantList{"B2", "Второй"}, x);
         },
         4, Qt::Key_Return, true},
        {"number typed as text", [](PSpr *x) { return ChooseSprRecordAt("ID_X", "3", x); }, 3,
         Qt::Key_Return, true},
        {"no such key: the first record", [](PSpr *x) { return ChooseSprRecord("b2", x, "CODE"); },
         1, Qt::Key_Return, true},
        {"escape", [](PSpr *x) { return ChooseSprRecord(4, x, "ID_X"); }, 4, Qt::Key_Escape, false},
        {"unassigned value: no search", [](PSpr *x) { return ChooseSprRecord(QVariant(), x, ""); },
         1, Qt::Key_Return, true},
        {"value without key names", [](PSpr *x) { return ChooseSprRecord(3, x, ""); }, 0,
         Qt::Key_Return, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        boxes.clear();
        PSpr *x = GetSpr(BookX);
        ASSERT_NE(x, nullptr);
        // Each case starts from a closed data set, so the position seen in the list comes from the
        // chooser's own opening and search, not from the case before.
        x->DataSet().close();
        int shownAt = 0;
        // A case with key 0 expects no list, so it registers no handler and shownAt keeps the 0
        // that is compared with the key below.
        if (c.key != 0) {
            whenShown<TfrmNSIGrd>([&shownAt, x, &c](TfrmNSIGrd *grid) {
                EXPECT_TRUE(grid->ChooseMode);
                EXPECT_EQ(grid->windowTitle(), "Справочник Справочник SPRX");
                // Taken before the key press, so it is the row the chooser searched for and not
                // one the user moved to.
                shownAt = currentId(x, "ID_X");
                QTest::keyClick(grid->FGrid1->dbGrid(), c.press);
            });
        }
        EXPECT_EQ(c.call(x), c.answer);
        EXPECT_EQ(shownAt, c.key);
        // A confirmed choice leaves the cursor on the chosen record, since callers read its
        // columns from the book's data set afterwards.
        if (c.answer) {
            EXPECT_EQ(currentId(x, "ID_X"), c.key);
        }
        // Boxes are recorded as "title|text". Naming no key column while giving a value is the one
        // case that must report an error; an unassigned value with no names just opens the list.
        EXPECT_EQ(boxes, c.key ? QStringList() : QStringList{"Ошибка|Функционал не реализован"});
        x->Release();
    }
}

TEST_F(SprGridTest, EnterOnAnEmptyBookDoesNothingAndWithoutReadRightNothingOpens) {
    // No row has a negative ID_X, so the list opens empty and there is nothing that Enter could
    // confirm.
    PSpr *x = GetSpr(BookX, "SPRX.ID_X < 0");
    bool stillOpen = false;
    whenShown<TfrmNSIGrd>([&stillOpen](TfrmNSIGrd *grid) {
        QTest::keyClick(grid->FGrid1->dbGrid(), Qt::Key_Return);
        // Read between the two keys: Enter must leave the list open, and Escape then ends the
        // modal call, which would otherwise block the test.
        stillOpen = grid->isVisible();
        QTest::keyClick(grid->FGrid1->dbGrid(), Qt::Key_Escape);
    });
    EXPECT_FALSE(ChooseSprRecordAt("ID_X", 1, x));
    EXPECT_TRUE(stillOpen);
    x->Release();

    // Without the read right both entry points return before any window is shown, and the chooser
    // answers false just as it does for a cancelled choice. The refusal is silent, as the empty
    // boxes show; so is the unknown book 999.
    revoke(ReadRight);
    EXPECT_EQ(modalsDuring([] { ShowReferenceBook(BookX); }), 0);
    x = GetSpr(BookX);
    EXPECT_EQ(modalsDuring([x] { EXPECT_FALSE(ChooseSprRecord(1, x, "ID_X")); }), 0);
    x->Release();
    EXPECT_EQ(modalsDuring([] { ShowReferenceBook(999); }), 0);
    EXPECT_TRUE(boxes.isEmpty());
}

TEST_F(SprGridTest, WithoutTheEditRightTheListAndItsPanelAreReadOnly) {
    // Gives book X a panel column, because the loop below opens the record panel with Enter. LEFT
    // is a reserved word in SQL and has to be quoted as a column name.
    exec("update %1.field set ISPANEL = 1, TOP = 8, \"LEFT\" = 100 where ID_FIELD = 22");
    // Takes the edit right's id from book C. A book with no such id is read-only, even while the
    // user still holds the edit right.
    exec("update %1.form set ID_SRIGHT_EDIT = NULL where ID_FORM = 3");
    DM->OSMain.commit();
    const struct {
        const char *what;
        int book;
        bool revokeEdit;
        bool editable;
    } cases[] = {{"editable", BookX, false, true},
                 {"no right id", BookC, false, false},
                 {"right not held", BookX, true, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The right is not given back inside the loop, so the case that revokes it has to stand
        // last.
        if (c.revokeEdit)
            revoke(EditRight);
        // The pool keeps loaded books, so without the reset a case could get a definition read
        // under the settings of the case before.
        ResetAllSpr();
        PSpr *spr = GetSpr(c.book);
        TfrmNSIGrd grid(spr);
        grid.SetupGrid(0);
        EXPECT_EQ(grid.Editable, c.editable);
        EXPECT_EQ(grid.FGrid1->New()->isEnabled(), c.editable);
        EXPECT_EQ(grid.FGrid1->Delette()->isEnabled(), c.editable);
        if (c.book == BookX) {
            bool saveShown = true;
            whenShown<TfrmNSIPnl>([&saveShown](TfrmNSIPnl *panel) {
                // isHidden tells whether the button itself was hidden, whatever the state of the
                // window around it.
                saveShown = !panel->btSave->isHidden();
                QTest::keyClick(panel->btExit, Qt::Key_Escape);
            });
            // Enter on a row opens the record panel in both modes; only the save button in it
            // depends on the right.
            QTest::keyClick(grid.FGrid1->dbGrid(), Qt::Key_Return);
            EXPECT_EQ(saveShown, c.editable);
        }
        spr->Release();
    }
}

TEST_F(SprGridTest, LookedUpColumnsShowInsteadOfTheirKeyWithTheirCaptions) {
    // Renders the visible columns as "field=caption", for example "CODE=Код", so one list checks
    // both which columns show and what they are called.
    const auto titles = [](PSpr *spr) {
        TfrmNSIGrd grid(spr);
        grid.SetupGrid(0);
        QStringList shown;
        for (int c : grid.FGrid1->visibleColumns())
            shown << grid.FGrid1->fieldName(c) + '=' + grid.FGrid1->displayLabel(c);
        return shown;
    };
    PSpr *a = GetSpr(BookA);
    const QStringList two = titles(a);
    a->Release();
    // The part before the 8 is the joined table and the part after it the column: SPRX8ID_X is
    // SPRX.ID_X.
    EXPECT_TRUE(two.contains("SPRX8ID_X=Ключ")) << two.join(',').toStdString();
    EXPECT_TRUE(two.contains("SPRX8NAME=Наименование"));
    EXPECT_TRUE(two.contains("CODE=Код"));
    // The keys ID_X1 and ID_X2 give way to the columns they look up, and ROWID_, the alias the
    // query gives to the book's own key, stays out of the list.
    for (const QString &s : two)
        EXPECT_FALSE(s.startsWith("ID_X1=") || s.startsWith("ID_X2=") || s.startsWith("ROWID_"))
            << s.toStdString();

    // Takes one column pair out of the lookup definitions. After the reset the book is read anew
    // and the same column SPRX8NAME is titled X1 instead of Наименование.
    exec("delete from %1.lkpfl where ID_LKPFL = 41");
    ResetAllSpr();
    a = GetSpr(BookA);
    const QStringList one = titles(a);
    a->Release();
    EXPECT_TRUE(one.contains("SPRX8NAME=X1")) << one.join(',').toStdString();
}

TEST_F(SprGridTest, DeleteQueuesAndExportsTheRowAndAFailedOneChangesNothing) {
    QTemporaryDir dir;
    const QString file = dir.filePath("small.xml");
    // An export file that already holds one record, so the test can tell an added line from a
    // rewritten file and an untouched file byte for byte.
    const QByteArray before = "<?xml version=\"1.0\" encoding=\"utf-8\"?><Table Name=\"SMALL\">"
                              "<Record Mode=\"UPDATE\"/></Table>";
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(before);
    f.close();
    exec("update %1.form set ISEXPORT = 1, FLEXPORT = :V0 where ID_FORM = 4", {file});
    // A second row, so that one can fail to be deleted and the other can still be deleted
    // afterwards.
    exec("insert into %1.small (ID_S, N, T) values (2, 16, 'CD')");
    DM->OSMain.commit();
    ResetAllSpr();
    const auto readFile = [&file] {
        QFile r(file);
        EXPECT_TRUE(r.open(QIODevice::ReadOnly));
        return r.readAll();
    };
    const auto count = [this](const char *sql) { return scalar(sql).toInt(); };

    PSpr *spr = GetSpr(BookS);
    TfrmNSIGrd grid(spr);
    grid.SetupGrid(0);
    // Work of another screen pending on the session stays pending whatever the delete does.
    exec("insert into %1.sprx (ID_X, CODE) values (9, 'P')");

    // Another user changed the row: the delete fails and takes back only its own work.
    exec("update %1.small set VERSIONREC = 7 where ID_S = 1");
    // The list still holds the version it read for row 1, which no longer equals the 7 just
    // stored. The user confirms, the delete fails, and a second box follows the question.
    answers = {forms::AnswerOk};
    grid.btDelClick();
    ASSERT_EQ(boxes.size(), 2);
    EXPECT_EQ(boxes[0], "Подтверждение|Удалить запись?");
    EXPECT_EQ(readFile(), before);
    EXPECT_EQ(count("select count(*) from %1.gbuf"), 0);
    EXPECT_EQ(count("select count(*) from %1.small"), 2);
    // Rolling back the whole transaction would have lost this uncommitted row as well, so the
    // failed delete may undo no more than its own statements.
    EXPECT_EQ(count("select count(*) from %1.sprx where ID_X = 9"), 1);
    EXPECT_EQ(spr->DataSet().fetchedRows(), 2);

    // Cancel in the question deletes nothing.
    boxes.clear();
    answers = {forms::AnswerCancel};
    grid.btDelClick();
    EXPECT_EQ(count("select count(*) from %1.small"), 2);

    // Rows count from 0, so this is ID_S 2, whose version nobody has changed.
    spr->DataSet().setCurrentRow(1);
    answers = {forms::AnswerOk};
    grid.btDelClick();
    // The boxes were cleared before the cancelled attempt, so these two are its question and the
    // one just confirmed, with no error box.
    EXPECT_EQ(boxes.size(), 2) << boxes.join('\n').toStdString();
    EXPECT_EQ(count("select count(*) from %1.small where ID_S = 2"), 0);
    EXPECT_EQ(count("select count(*) from %1.gbuf"), 2);
    // The export line names the deleted row's values, here N 16, under the mode DELETE.
    EXPECT_TRUE(readFile().contains("<Record Mode=\"DELETE\"><Field Name=\"N\" Value=\"16\"/>"));
    EXPECT_EQ(count("select count(*) from %1.sprx where ID_X = 9"), 1);
    // Ends the open transaction and with it the pending row 9.
    DM->OSMain.rollback();
    spr->Release();
}

TEST_F(SprGridTest, LayoutsOfTwoBooksAreKeptApart) {
    // The CODE column's width as the list restores it, then changed and saved.
    const auto codeWidth = [](int book, int width) {
        // Opens a list on the book, reads the CODE width it came up with, and changes it only when
        // width is not 0. The inner block destroys the grid before the book goes back to the pool.
        PSpr *spr = GetSpr(book);
        int restored = 0;
        {
            TfrmNSIGrd grid(spr);
            grid.SetupGrid(0);
            const int c = grid.FGrid1->fieldIndex("CODE");
            restored = grid.FGrid1->dbGrid()->columnWidth(c);
            if (width)
                grid.FGrid1->dbGrid()->setColumnWidth(c, width);
            // Closes the list through done, as a user's exit would, so the new width is stored
            // before the next call builds another grid.
            grid.done(QDialog::Rejected);
        }
        spr->Release();
        return restored;
    };
    // First makes sure that 123 is not the width the list comes up with anyway, or the next check
    // would prove nothing.
    EXPECT_NE(codeWidth(BookA, 123), 123);
    EXPECT_EQ(codeWidth(BookA, 0), 123);
    // Book X has a CODE column too, so a layout stored by column name alone would show 123 here.
    EXPECT_NE(codeWidth(BookX, 0), 123);
}
