// The list's companions over a demo installation: priority dialog, attached files, postings,
// linked lists, manual order, whole-document delete and the card's step.
#include "core/core.h"
#include "core/datamodule.h"
#include "core/frnabs.h"
#include "db/dataset.h"
#include "db/query.h"
#include "documents/alldoc.h"
#include "documents/documents.h"
#include "documents/frchprio.h"
#include "documents/frpayfil.h"
#include "documents/frpayprv.h"
#include "listfixture.h"
#include "server/server.h"
#include "sizelimit.h"
#include "testdb.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <tuple>

namespace {

// Null when no list is shown; the tests below use that to check that a refused or closed list left
// none behind.
TfrmAllDoc *shownList() {
    return ShownDocumentList();
}

// The tests drive the real list, dialogs and document objects over the demo data. Modal windows
// are answered by a handler that onModal is given before the blocking call, message boxes are
// collected by a Boxes object, and the card is replaced through documentCardLinks().
class DocLists : public DemoListFixture {
protected:
    DocLists() : DemoListFixture(12) {}
    void SetUp() override {
        DemoListFixture::SetUp();
        // The smallest payment id serves as the sample document. It can be read only after the
        // base SetUp, which provides the tables.
        firstDoc =
            scalar(QStringLiteral("select min(ID_PAYM) from %1").arg(table("PAYM"))).toLongLong();
    }
    // The settings of the foreign interface are global. They are cleared here and not in the test,
    // so that a test which stops at a failed ASSERT does not leave its function pointer and flags
    // to the next one.
    void TearDown() override {
        FRNABS = false;
        NOFERROWIN = false;
        FrnAbsFunctions.FrnABSPrvGet = nullptr;
        FrnAbsFunctions.State = {};
        DemoListFixture::TearDown();
    }
    // Runs on the shared session, so it sees both committed rows and the test's own pending ones.
    QVariant scalar(const QString &sql) { return db::Query(s()).scalar(sql); }
    // Looks up the document's form first, because a document object is acquired for a form and
    // only then opened by id. A failed open is reported with LastError but the object is still
    // returned. The caller gives it back by setting InUse to false.
    TDoc *openDoc(qint64 id) {
        TDoc *doc = AcquireDoc(scalar(QStringLiteral("select ID_NFORM from %1 where ID_PAYM = %2")
                                          .arg(table("PAYM"))
                                          .arg(id))
                                   .toInt(),
                               0, 0);
        EXPECT_TRUE(doc->Open(id, 0)) << doc->LastError.toStdString();
        return doc;
    }

    qint64 firstDoc = 0;
};

} // namespace

TEST_F(DocLists, PriorityDialogTakesOnlyPositiveValues) {
    Boxes boxes;
    int priority = 5;
    // AskPriority blocks until its window closes, so the answer has to be queued before the call.
    // The handler tries both sides of the limit in one showing: 0 is refused with a message and
    // the window stays, 1 is the smallest value taken.
    onModal([](QWidget *w) {
        auto *d = qobject_cast<TfrmChPrio *>(w);
        d->edPrio->setValue(0);
        d->Button1Click(); // refused, stays open
        EXPECT_TRUE(d->isVisible());
        d->edPrio->setValue(1);
        d->Button1Click();
    });
    EXPECT_TRUE(AskPriority(priority));
    EXPECT_EQ(priority, 1);
    EXPECT_EQ(boxes.texts, QStringList{QStringLiteral("Очередность должна быть больше 0!")});

    // Cancelling must not pass the edited value on: 9 is typed, the window is rejected, and the
    // variable keeps the 1 of the first round.
    onModal([](QWidget *w) {
        qobject_cast<TfrmChPrio *>(w)->edPrio->setValue(9);
        qobject_cast<QDialog *>(w)->reject();
    });
    EXPECT_FALSE(AskPriority(priority));
    EXPECT_EQ(priority, 1);
}

TEST_F(DocLists, AttachedFilesAddSaveAndDelete) {
    QTemporaryDir files;
    const QString deep = files.path() + QStringLiteral("/a/b/c");
    QDir().mkpath(deep);
    // The name is 91 + 4 = 95 characters, longer than the 80 the NAME column is expected to keep.
    // The stored name is thus 80 times x, with the extension cut off. The deep directory shows
    // that only the file's name is stored, not its path.
    const QString longName = QString(91, QLatin1Char('x')) + QStringLiteral(".txt");
    ASSERT_EQ(longName.size(), 95);
    QFile source(deep + QLatin1Char('/') + longName);
    ASSERT_TRUE(source.open(QIODevice::WriteOnly));
    // The length is given because the data holds a zero byte: 7 + 1 + 5 = 13. Taken as a C string
    // it would end after "payload", and the test could not tell whether content is cut at a zero.
    source.write("payload\0bytes", 13);
    source.close();
    CurrentUserId = QStringLiteral("ADMIN");

    // The last argument allows changes. With no file yet there is nothing to save or open, but a
    // new one can be added; the read-only dialog at the end of the test passes false.
    TfrmPayFil dialog(QStringLiteral("PAYFIL"), QStringLiteral("ID_PAYFIL"),
                      QStringLiteral("ID_PAYM"), firstDoc, true);
    EXPECT_TRUE(dialog.FGrid1->isEmpty());
    EXPECT_FALSE(dialog.FGrid1->Save()->isEnabled());
    EXPECT_FALSE(dialog.FGrid1->Edit()->isEnabled());
    EXPECT_TRUE(dialog.FGrid1->New()->isEnabled());

    dialog.AddFile(source.fileName());
    ASSERT_FALSE(dialog.FGrid1->isEmpty());
    EXPECT_EQ(dialog.tbFil->value(QStringLiteral("NAME")).toString(), longName.left(80));
    EXPECT_EQ(dialog.tbFil->value(QStringLiteral("FSIZE")).toInt(), 13);
    EXPECT_EQ(dialog.tbFil->value(QStringLiteral("USERNICK")).toString(), CurrentUserId);
    EXPECT_TRUE(dialog.FGrid1->Save()->isEnabled());
    EXPECT_TRUE(dialog.FGrid1->Delette()->isEnabled());
    // Committed on its own: a rollback of the shared session keeps it.
    s().rollback();
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from %1 where ID_PAYM = %2")
                         .arg(table("PAYFIL"))
                         .arg(firstDoc))
                  .toInt(),
              1);

    // Saving over an existing file asks; No leaves it as it was.
    const QString target = files.path() + QStringLiteral("/copy.bin");
    {
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("old");
    }
    {
        // Each Boxes lives in its own block, so its answer holds for one save only and its texts
        // are those of that save.
        Boxes no(forms::AnswerNo);
        dialog.SaveFile(target);
        EXPECT_EQ(no.texts, QStringList{QStringLiteral("Файл существует! Заменить?")});
    }
    QFile saved(target);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), QByteArray("old"));
    // Closed at once, because the same QFile object is opened again after the next save to read
    // the new content.
    saved.close();
    {
        Boxes yes(forms::AnswerYes);
        dialog.SaveFile(target);
    }
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), QByteArray("payload\0bytes", 13));
    saved.close();

    // A file that cannot be read or written is named with the reason in Russian, whatever the
    // machine's language; nothing is attached or written.
    for (const auto &[what, act, said] :
         {std::tuple{"attach", std::function<void()>([&] {
                         dialog.AddFile(files.path() + QStringLiteral("/missing.txt"));
                     }),
                     QStringLiteral("Не удалось открыть файл %1/missing.txt: нет такого файла или "
                                    "каталога")
                         .arg(files.path())},
          std::tuple{"save", std::function<void()>([&] {
                         dialog.SaveFile(files.path() + QStringLiteral("/no-dir/copy.bin"));
                     }),
                     QStringLiteral("Не удалось записать файл %1/no-dir/copy.bin: нет такого файла "
                                    "или каталога")
                         .arg(files.path())},
          std::tuple{"save into a file", std::function<void()>([&] {
                         dialog.SaveFile(source.fileName() + QStringLiteral("/copy.bin"));
                     }),
                     QStringLiteral("Не удалось записать файл %1/copy.bin: часть пути не является "
                                    "каталогом")
                         .arg(source.fileName())}}) {
        // Wrapping each lambda in std::function gives the three tuples one common type, which the
        // braced list in the loop needs. The last two cases differ in what is wrong with the path:
        // a directory that does not exist, and a regular file used as a directory, each with its
        // own reason in the message.
        SCOPED_TRACE(what);
        Boxes shown;
        act();
        EXPECT_EQ(shown.texts, QStringList{said});
    }
    // The failed attach added no row: the count is still the one file attached at the start.
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from %1 where ID_PAYM = %2")
                         .arg(table("PAYFIL"))
                         .arg(firstDoc))
                  .toInt(),
              1);

    // A save the disk cannot take whole leaves the file there as it was and nothing beside it.
    {
        // 2 << 20 is 2097152 bytes, twice the limit of 1 << 20 = 1048576 set below, so the write
        // fails only after a good part of the data could be written.
        const QByteArray large(2 << 20, 'z');
        QFile big(files.path() + QStringLiteral("/large.bin"));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        big.write(large);
        big.close();
        dialog.AddFile(big.fileName());
        // SaveFile writes the file of the current row, so the large one has to be made current
        // first.
        ASSERT_TRUE(dialog.tbFil->locate(QStringLiteral("NAME"), QStringLiteral("large.bin")));
        // The source is removed before the directory is listed. The list then holds copy.bin
        // alone, and a partly written file left beside it would show as a difference.
        big.remove();
        const QStringList before = QDir(files.path()).entryList(QDir::Files);
        Boxes yes(forms::AnswerYes);
        SetMessageBoxHook([](const QString &, const QString &, int) { return int(AnswerNo); });
        {
            // The limit is held to its own block around the save, so the reads, the checks and the
            // deletion after it run without it.
            FileSizeLimit full(1 << 20);
            dialog.SaveFile(target);
        }
        SetMessageBoxHook({});
        EXPECT_EQ(
            yes.texts,
            (QStringList{
                QStringLiteral("Файл существует! Заменить?"),
                QStringLiteral("Не удалось записать файл %1: файл слишком велик").arg(target)}));
        // The earlier content must still be complete: the new data may not have been written over
        // the file in place.
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
        EXPECT_EQ(saved.readAll(), QByteArray("payload\0bytes", 13));
        saved.close();
        EXPECT_EQ(QDir(files.path()).entryList(QDir::Files), before);
        // The large file's row is removed again, which leaves one attached file. The steps below
        // work on that row, and the check for an empty grid near the end counts on it being the
        // last.
        Boxes remove;
        dialog.FGrid1DeletteExecute();
    }

    // The temporary copy keeps only the name's last part.
    exec(QStringLiteral("update %1 set NAME = :V0 where ID_PAYM = :V1").arg(table("PAYFIL")),
         {QStringLiteral("..\\..\\etc/passwd"), firstDoc});
    // The name was changed behind the dialog, which still holds the fetched row, so the data set
    // is refreshed before the copy is made. The name mixes both separators, and after
    // "..\..\etc/passwd" is cut at either of them only "passwd" is left.
    s().commit();
    dialog.tbFil->refresh();
    const QString copy = dialog.TempCopy();
    EXPECT_EQ(QFileInfo(copy).fileName(), QStringLiteral("passwd"));
    // The copy must lie directly in the directory for attached files: the ".." parts of the stored
    // name may not lead out of it.
    EXPECT_EQ(QFileInfo(copy).absolutePath(), QDir(AttachedFilesTempDir()).absolutePath());

    // The mailed copy stays for the mail program, which reads it after it returned.
    QString mailed;
    // Stands in for the mail program: it keeps the path it was given and reports success. It holds
    // a reference to a local variable, so it is taken out again right after the call.
    documentMacroLinks().sendMailWithAttachment = [&](const QString &, const QString &path) {
        mailed = path;
        return true;
    };
    dialog.FGrid1SendExecute();
    documentMacroLinks().sendMailWithAttachment = {};
    EXPECT_FALSE(mailed.isEmpty());
    EXPECT_TRUE(QFile::exists(mailed));

    // A file that cannot be opened is named in Russian with the opener's code and why; the
    // opener's own words, in the machine's language, go to the log only.
    const QString opener = files.path() + QStringLiteral("/opener");
    {
        QFile script(opener);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // The script plays an opener that starts, complains on its error output and ends with code
        // 3. The execute permission is added because a new file does not have it.
        script.write("#!/bin/sh\necho 'no application for this type' >&2\nexit 3\n");
        script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
    }
    // Two ways to fail. The first program runs and returns 3, which the user sees as the code
    // while its English words go to the log. The second does not exist, so there is no exit code
    // and -1 is shown with the path of the program.
    const struct {
        QString program, shown, logged;
    } failures[] = {
        {opener,
         QStringLiteral("Ошибка:  3\r\nоткрытия файла passwd\r\nНет программы для открытия "
                        "файлов этого типа"),
         QStringLiteral("no application for this type")},
        {files.path() + QStringLiteral("/none"),
         QStringLiteral("Ошибка:  -1\r\nоткрытия файла passwd\r\nНе запускается программа "
                        "открытия файлов ") +
             files.path() + QStringLiteral("/none"),
         files.path() + QStringLiteral("/none")},
    };
    for (const auto &f : failures) {
        SCOPED_TRACE(f.program.toStdString());
        Boxes shown;
        QStringList logged;
        // The sink refers to a list that lives for one pass of the loop, so it is removed before
        // the pass ends.
        SetLogWindowSink([&logged](const QString &line) { logged << line; });
        qputenv("TARV_OPENER", f.program.toLocal8Bit());
        dialog.FGrid1EditExecute();
        // The opener runs as a separate process and its failure arrives through the event loop.
        // The wait ends with the first message and gives up after 250 * 20 ms = 5 seconds.
        for (int i = 0; i < 250 && shown.texts.isEmpty(); ++i)
            QTest::qWait(20);
        SetLogWindowSink({});
        EXPECT_EQ(shown.texts, QStringList{f.shown});
        // An ASSERT, because the checks after it read the first element of the list.
        ASSERT_EQ(logged.size(), 1);
        // The log names the same path that TempCopy returned earlier: opening the same attached
        // file again uses the same temporary copy.
        EXPECT_TRUE(logged.first().startsWith(QStringLiteral("Открытие файла ") + copy))
            << logged.first().toStdString();
        EXPECT_TRUE(logged.first().contains(f.logged)) << logged.first().toStdString();
    }

    // A double click on the file opens it once; Enter on the grid saves it to disk.
    const QString opened = files.path() + QStringLiteral("/opened");
    {
        // Rewriting the existing file keeps its execute permission, so it is not set again. The
        // new script adds one line per start to a file, which turns the number of openings into
        // the number of line breaks.
        QFile script(opener);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
        script.write(("#!/bin/sh\necho \"$1\" >> '" + opened + "'\n").toLocal8Bit());
    }
    qputenv("TARV_OPENER", opener.toLocal8Bit());
    const auto openings = [&opened] {
        QFile f(opened);
        // Until the opener has run for the first time the file does not exist, and that counts as
        // no opening.
        return f.open(QIODevice::ReadOnly) ? int(f.readAll().count('\n')) : 0;
    };
    // The grid has to be shown for its cells to have a place on the screen that the mouse events
    // can hit.
    dialog.show();
    TSMDBGrid *grid = dialog.FGrid1->dbGrid();
    {
        Boxes shown;
        // As a mouse sends it: a click, then the second press as a double click.
        const QPoint row = grid->visualRect(grid->model()->index(0, grid->columnAt(1))).center();
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, row);
        QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, row);
        QTest::mouseRelease(grid->viewport(), Qt::LeftButton, {}, row);
        // Waits up to 100 * 20 ms = 2 seconds for the first opening; the fixed pause after it is
        // what would reveal a second one.
        for (int i = 0; i < 100 && openings() < 1; ++i)
            QTest::qWait(20);
        QTest::qWait(300); // a second opener would have written by now
        EXPECT_EQ(openings(), 1);
        const QString typed = files.path() + QStringLiteral("/entered.bin");
        QString offered;
        // The handler notes the file name the chooser offers before it replaces it with its own
        // target, so both the suggestion and the saved file can be checked.
        onModal([&](QWidget *w) {
            auto *chooser = qobject_cast<QFileDialog *>(w);
            ASSERT_NE(chooser, nullptr);
            offered = chooser->selectedFiles().value(0);
            chooser->selectFile(typed);
            static_cast<QDialog *>(chooser)->accept(); // QFileDialog keeps it protected
        });
        grid->setFocus();
        // The key press returns only after the chooser it brings up has closed, so the saved file
        // can be read right away.
        QTest::keyClick(grid, Qt::Key_Return);
        EXPECT_EQ(QFileInfo(offered).fileName(), QStringLiteral("passwd"));
        QFile entered(typed);
        ASSERT_TRUE(entered.open(QIODevice::ReadOnly));
        EXPECT_EQ(entered.readAll(), QByteArray("payload\0bytes", 13));
        // Enter must save and not also open the file. Opening is asynchronous, so the count is
        // looked at again only after a pause, and it is still the 1 of the double click.
        QTest::qWait(300);
        EXPECT_EQ(openings(), 1);
        EXPECT_TRUE(shown.texts.isEmpty()) << shown.texts.join('\n').toStdString();
    }
    dialog.hide();
    // The variable belongs to the whole process and would otherwise name a script in a directory
    // that is deleted with this test.
    qunsetenv("TARV_OPENER");

    {
        Boxes ok;
        // Takes the last attached file away after one question, and the grid is empty again.
        dialog.FGrid1DeletteExecute();
        EXPECT_EQ(ok.texts, QStringList{QStringLiteral("Удалить файл?")});
    }
    EXPECT_TRUE(dialog.FGrid1->isEmpty());

    // Read only: no adding or deleting, saving still works.
    TfrmPayFil readOnly(QStringLiteral("PAYFIL"), QStringLiteral("ID_PAYFIL"),
                        QStringLiteral("ID_PAYM"), firstDoc, false);
    // The grid is empty here just as it was for the first dialog, where adding was allowed, so it
    // is the flag that switches it off.
    EXPECT_FALSE(readOnly.FGrid1->New()->isEnabled());
    EXPECT_FALSE(readOnly.FGrid1->Delette()->isEnabled());
}

namespace {

// The foreign interface's answer for every posting: state 3, value date, accounts, amounts in
// hundredths.
int32_t fakePrvGet(void *buffer, int32_t) {
    // The posting records of all layouts begin with the same head, so the status, date and first
    // account can be filled in before the layout is known.
    auto *head = static_cast<FrnAbsPostingHead *>(buffer);
    head->status = 3;
    // The date is packed into one integer: the year from bit 16 up, the month in the next byte and
    // the day in the lowest one. The value here is 14 March 2026, the date the test expects in
    // VALDATE.
    head->valueDate = (2026 << 16) | (3 << 8) | 14;
    strcpy(head->firstAccount, "40702810000000000001");
    const bool layout = FrnAbsFunctions.State.recordLayout != 0;
    const bool coverage = FrnAbsFunctions.State.coverage != 0;
    // The two flags select the record the caller reads the buffer as: both give the full one, the
    // layout flag alone the one with sides but no coverage, and without the layout flag it is the
    // single-amount record. Writing the wrong one would put the values at offsets the dialog does
    // not read them from.
    if (layout && coverage) {
        auto *p = static_cast<FrnAbsPostingFull *>(buffer);
        // Amounts are whole hundredths: 12345 is shown as 123.45. The coverage differs by layout,
        // 100 here and 300 in the single record, so the test can tell from 1.0 or 3.0 which record
        // was read.
        p->firstAmount = 12345;
        p->firstCoverage = 100;
        strcpy(p->secondAccount, "30101810000000000002");
        strcpy(p->secondCurrency, "810");
        p->secondAmount = 12345;
        p->secondCoverage = 200;
    } else if (layout) {
        auto *p = static_cast<FrnAbsPostingSides *>(buffer);
        p->firstAmount = 12345;
        strcpy(p->secondAccount, "30101810000000000002");
        strcpy(p->secondCurrency, "810");
        p->secondAmount = 12345;
    } else {
        // The single record is filled the same way whether coverage is on or off. When it is off,
        // the test expects the coverage column to be hidden although the buffer holds 300.
        auto *p = static_cast<FrnAbsPostingSingle *>(buffer);
        strcpy(p->secondAccount, "30101810000000000002");
        p->amount = 12345;
        p->coverage = 300;
    }
    return 0;
}

} // namespace

TEST_F(DocLists, PostingsInEveryLayoutLeaveNoScratchRows) {
    // The minimum over an empty table is null and becomes 0; the link row then gets a null
    // reference instead of an id that does not exist.
    const qint64 sfi =
        scalar(QStringLiteral("select min(ID_SFI) from %1").arg(table("SFI"))).toLongLong();
    exec(QStringLiteral("insert into %1 (ID_PAYM, ID_SFI, APPLICATIONKEY, APPLICATIONKIND) values "
                        "(:V0, :V1, 'K-1', 5)")
             .arg(table("DOCLNK")),
         {firstDoc, sfi == 0 ? QVariant() : QVariant(sfi)});
    // Committed, so the link row is not part of the pending work that the last section of the test
    // is about.
    s().commit();
    TDoc *doc = openDoc(firstDoc);
    // Asks by column name, since the position of a field in the grid is not fixed across the
    // layouts.
    const auto visible = [](TfrmPayPrv &d, const char *column) {
        return d.FGrid1->isFieldVisible(d.FGrid1->fieldIndex(QString::fromLatin1(column)));
    };
    // coverageD is the debit coverage after the division by 100: 100 gives 1.0 in the full record,
    // 300 gives 3.0 in the single one. A 0 means the column is expected to be hidden and its value
    // is not read.
    const struct {
        bool layout, coverage;
        double coverageD; // AMMPD, 0 when the layout has none
        bool creditSide;  // FIIDC, AMMC shown
    } cases[] = {{true, true, 1.0, true},
                 {true, false, 0, true},
                 {false, true, 3.0, false},
                 {false, false, 0, false}};
    // Both the switch and the function are set before the first dialog is built; the two layout
    // flags change with each case.
    FRNABS = true;
    FrnAbsFunctions.FrnABSPrvGet = fakePrvGet;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.layout << c.coverage);
        FrnAbsFunctions.State.recordLayout = c.layout;
        FrnAbsFunctions.State.coverage = c.coverage;
        {
            // The dialog has a block of its own so that it is destroyed before the scratch table
            // is counted: by then its rows must be gone, in each layout.
            TfrmPayPrv dialog(doc);
            dialog.tbPrv->fetchAll();
            ASSERT_EQ(dialog.tbPrv->fetchedRows(), 1);
            EXPECT_EQ(dialog.tbPrv->value(QStringLiteral("TYP")).toString(),
                      QStringLiteral("План."));
            EXPECT_DOUBLE_EQ(dialog.tbPrv->value(QStringLiteral("AMMD")).toDouble(), 123.45);
            EXPECT_EQ(dialog.tbPrv->value(QStringLiteral("ACCC")).toString(),
                      QStringLiteral("30101810000000000002"));
            EXPECT_EQ(dialog.tbPrv->value(QStringLiteral("VALDATE")).toDateTime().date(),
                      QDate(2026, 3, 14));
            EXPECT_EQ(visible(dialog, "AMMPD"), c.coverageD != 0);
            if (c.coverageD != 0) {
                EXPECT_DOUBLE_EQ(dialog.tbPrv->value(QStringLiteral("AMMPD")).toDouble(),
                                 c.coverageD);
            }
            EXPECT_EQ(visible(dialog, "AMMC"), c.creditSide);
            EXPECT_FALSE(visible(dialog, "APPLICATIONKEY"));
            if (!c.creditSide) {
                // The credit account stands just before the debit account.
                auto *h = dialog.FGrid1->dbGrid()->horizontalHeader();
                // The header's visual index is the place on the screen, while fieldIndex gives the
                // logical column, so the order the user sees can be checked even though the
                // query's columns keep theirs.
                EXPECT_EQ(h->visualIndex(dialog.FGrid1->fieldIndex(QStringLiteral("ACCC"))) + 1,
                          h->visualIndex(dialog.FGrid1->fieldIndex(QStringLiteral("ACCD"))));
            }
        }
        EXPECT_EQ(scalar(QStringLiteral("select count(*) from TMP_DOCLNK")).toInt(), 0);
    }
    // Without asking anybody only the link rows show; pending work of the caller stays.
    FRNABS = false;
    NOFERROWIN = true;
    // Left uncommitted on purpose. If the dialog rolled the shared session back to clear its
    // scratch rows, this change would be lost and the last check would not find 77.
    exec(QStringLiteral("update %1 set PRIORITY = 77 where ID_PAYM = :V0").arg(table("PAYM")),
         {firstDoc});
    {
        TfrmPayPrv dialog(doc);
        dialog.tbPrv->fetchAll();
        EXPECT_EQ(dialog.tbPrv->fetchedRows(), 1);
        // Nobody was asked about the posting, so the link row is listed without a type.
        EXPECT_TRUE(dialog.tbPrv->value(QStringLiteral("TYP")).isNull());
    }
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from TMP_DOCLNK")).toInt(), 0);
    EXPECT_EQ(scalar(QStringLiteral("select PRIORITY from %1 where ID_PAYM = %2")
                         .arg(table("PAYM"))
                         .arg(firstDoc))
                  .toInt(),
              77);
    // Hands the document back to the pool; it was held over all the dialogs above.
    doc->InUse = false;
}

TEST_F(DocLists, LinkedListsNeedTheirSettingsAndFilterByTheValue) {
    const int form = scalar(QStringLiteral("select ID_NFORM from %1 where ID_PAYM = %2")
                                .arg(table("PAYM"))
                                .arg(firstDoc))
                         .toInt();
    // One row per missing setting. byKey selects which of the two entry points is called, because
    // they word their messages differently: the second one adds the id of the menu item.
    const struct {
        QString tbnm, clnm1, clnm2, message;
        bool byKey;
    } refusals[] = {
        {QStringLiteral("PAYM"),
         {},
         {},
         QStringLiteral("Не задано поле связи в настройках пункта меню"),
         true},
        {{},
         {},
         QStringLiteral("ID_PAYM"),
         QStringLiteral("Не задана таблица связи в настройках пункта меню"),
         true},
        {{},
         {},
         {},
         QStringLiteral("Не задана таблица связи для пункта меню ИД %1").arg(item),
         false},
        {QStringLiteral("PAYHST"),
         {},
         QStringLiteral("ID_PAYM"),
         QStringLiteral("Не заданы поля связи в настройках пункта меню ИД %1").arg(item),
         false},
    };
    for (const auto &r : refusals) {
        try {
            if (r.byKey)
                ShowLinkedDocListByKey(form, item, form, firstDoc, r.tbnm, r.clnm1, r.clnm2, -1);
            else
                ShowLinkedDocList(form, item, form, firstDoc, r.tbnm, r.clnm1, r.clnm2, -1);
            // Reached only if the call did not throw, which is a failure of its own.
            ADD_FAILURE() << r.message.toStdString();
        } catch (const AppError &e) {
            EXPECT_EQ(e.message(), r.message);
        }
        // The settings are checked before a list is shown, so a refusal leaves no window behind.
        EXPECT_EQ(shownList(), nullptr);
    }

    // By key: the one document; value 0: every document.
    ShowLinkedDocListByKey(form, item, form, firstDoc, QStringLiteral("PAYM"), {},
                           QStringLiteral("ID_PAYM"), -1);
    TfrmAllDoc *list = shownList();
    ASSERT_NE(list, nullptr);
    list->tbPay->fetchAll();
    EXPECT_EQ(list->tbPay->fetchedRows(), 1);
    EXPECT_EQ(list->tbPay->value(list->KeyColumn).toLongLong(), firstDoc);

    // A new document of the linked list carries the link value before the card shows.
    QVariant seen;
    // Replaces the card and notes what the new document already holds when the card would appear.
    // The column PAYM.PRIORITY is read from the data set under the name PAYM8PRIORITY. The 0
    // returned moves the document neither on nor back.
    documentCardLinks().showCardModal = [&](TDoc *doc, bool, const QString &, const QString &) {
        seen = doc->DataSet->value(QStringLiteral("PAYM8PRIORITY"));
        return 0;
    };
    // The link is set on the open list by hand: the priority is easier to tell from a default than
    // the document's own key, by which the list was opened.
    list->LinkKeyColumn = QStringLiteral("PAYM.PRIORITY");
    list->LinkValue = 4;
    list->Params.ISEDIT = 1;
    list->Params.ID_SRIGHT_I = 0; // a list anyone may enter documents in
    list->NewExecute();
    EXPECT_EQ(seen.toInt(), 4);
    // The stub refers to a local variable, so it is removed as soon as it has served.
    documentCardLinks().showCardModal = {};
    // The list is deleted before the next one is opened, so that shownList() finds the new one.
    delete list;

    ShowLinkedDocListByKey(form, item, form, 0, QStringLiteral("PAYM"), {},
                           QStringLiteral("ID_PAYM"), -1);
    list = shownList();
    ASSERT_NE(list, nullptr);
    list->tbPay->fetchAll();
    EXPECT_EQ(list->tbPay->fetchedRows(),
              scalar(QStringLiteral("select count(*) from %1").arg(table("PAYM"))).toInt());
    delete list;

    // Related documents through a link table: the payments with history of one state.
    const int state =
        scalar(QStringLiteral("select min(ID_SSTATE) from %1").arg(table("PAYHST"))).toInt();
    // Here the value filters one column of the link table and another column names the documents:
    // rows of PAYHST with this ID_SSTATE give the ID_PAYM values to list.
    ShowLinkedDocList(form, item, form, state, QStringLiteral("PAYHST"),
                      QStringLiteral("ID_SSTATE"), QStringLiteral("ID_PAYM"), -1);
    list = shownList();
    ASSERT_NE(list, nullptr);
    list->tbPay->fetchAll();
    // A document can have passed through the same state more than once. It has several history
    // rows then but stands in the list once, hence the count of distinct ids.
    EXPECT_EQ(list->tbPay->fetchedRows(),
              scalar(QStringLiteral("select count(distinct ID_PAYM) from %1 where ID_SSTATE = %2")
                         .arg(table("PAYHST"))
                         .arg(state))
                  .toInt());
}

TEST_F(DocLists, MainDocumentCardFromTheLinkField) {
    const int form = scalar(QStringLiteral("select ID_NFORM from %1 where ID_PAYM = %2")
                                .arg(table("PAYM"))
                                .arg(firstDoc))
                         .toInt();
    TDoc *doc = openDoc(firstDoc);
    qint64 shown = -1;
    // The stub only notes which document the card was asked to show; -1 means that it was not
    // called.
    documentCardLinks().showCardModal = [&](TDoc *d, bool, const QString &, const QString &) {
        shown = d->DocId;
        return 0;
    };
    // The document's own key names the main document: its own card.
    OpenLinkedDocCard(doc, item, form, QStringLiteral("PAYM"), QStringLiteral("ID_PAYM"), -1);
    EXPECT_EQ(shown, firstDoc);
    // A link field holding 0 names none.
    Boxes boxes;
    // Set back to -1, otherwise the id of the first call would hide that the second one shows
    // nothing.
    shown = -1;
    // The 0 exists only in the row being edited and is taken back by cancel() below, so the
    // payment in the database is not changed. It also shows that the link is read from the open
    // document and not from the table.
    doc->DataSet->edit();
    doc->DataSet->setValue(QStringLiteral("PAYM8PRIORITY"), 0);
    OpenLinkedDocCard(doc, item, form, QStringLiteral("PAYM"), QStringLiteral("PRIORITY"), -1);
    EXPECT_EQ(shown, -1);
    EXPECT_EQ(boxes.texts, QStringList{QStringLiteral("Отсутствует главная форма ")});
    doc->DataSet->cancel();
    doc->InUse = false;
    documentCardLinks().showCardModal = {};
}

TEST_F(DocLists, DeleteTakesTheDocumentsOwnRecordsAndRefusesAPostedOne) {
    actAs(QStringLiteral("admin")); // who holds the list's right to delete
    ShowAllDocList(0, item);
    TfrmAllDoc *list = shownList();
    ASSERT_NE(list, nullptr);
    // The next payment after the sample one. The first gets records of its own that go with it,
    // the second a posting link that forbids its deletion.
    const qint64 second = scalar(QStringLiteral("select min(ID_PAYM) from %1 where ID_PAYM > %2")
                                     .arg(table("PAYM"))
                                     .arg(firstDoc))
                              .toLongLong();
    exec(QStringLiteral("insert into %1 (ID_PAYM, NAME, FSIZE) values (:V0, 'a.txt', 1)")
             .arg(table("PAYFIL")),
         {firstDoc});
    exec(QStringLiteral("insert into %1 (ID_PAYM, ID_SSTATE) select ID_PAYM, ID_SSTATE from %2 "
                        "where ID_PAYM = :V0")
             .arg(table("PAYHST"), table("PAYM")),
         {firstDoc});
    exec(QStringLiteral("insert into %1 (ID_PAYM, APPLICATIONKEY) values (:V0, 'K')")
             .arg(table("DOCLNK")),
         {second});
    // Committed before the deletion, so the rows remain whatever DeleteRow does with its own unit
    // of work.
    s().commit();
    const auto count = [&](const char *t, qint64 id) {
        return scalar(QStringLiteral("select count(*) from %1 where ID_PAYM = %2")
                          .arg(table(QString::fromLatin1(t)))
                          .arg(id))
            .toInt();
    };
    // DeleteRow is told the record version the caller knows. It is read just before the call, so
    // neither outcome below is due to an outdated version.
    const auto version = [&](qint64 id) {
        return scalar(QStringLiteral("select VERSIONREC from %1 where ID_PAYM = %2")
                          .arg(table("PAYM"))
                          .arg(id))
            .toLongLong();
    };
    EXPECT_TRUE(list->DeleteRow(list->FormId, firstDoc, version(firstDoc)));
    for (const char *t : {"PAYM", "PAYFIL", "PAYHST"})
        EXPECT_EQ(count(t, firstDoc), 0) << t;
    // The refusal must leave everything in place: the payment as well as its posting link.
    EXPECT_FALSE(list->DeleteRow(list->FormId, second, version(second)));
    for (const char *t : {"PAYM", "DOCLNK"})
        EXPECT_EQ(count(t, second), 1) << t;
}

TEST_F(DocLists, ManualOrderMovesRowsAndReportsChangedOnes) {
    // The settings are changed before the list is opened, as it takes its order and filter from
    // them. The filter is bound as a value, so its doubled quote is stored as it stands and reads
    // as the SQL literal it's. Moving rows thus has to work with a filter that contains a quote.
    exec(QStringLiteral("update %1 set ISUSERORDER = 1, ORDERFIELDS = 'PRIORITY', ID_SSTATE = 0, "
                        "FILTR = :V0 where ID_NMENU = :V1")
             .arg(table("NMENU_PARAMLIST")),
         {QStringLiteral("PAYM.NUMREFERDOC <> 'it''s'"), item});
    // Every payment gets a priority of its own, so the starting order is definite.
    exec(QStringLiteral("update %1 set PRIORITY = ID_PAYM").arg(table("PAYM")));
    s().commit();
    ShowAllDocList(0, item);
    TfrmAllDoc *list = shownList();
    ASSERT_NE(list, nullptr);
    list->tbPay->fetchAll();
    const int keyCol = list->tbPay->fieldIndex(list->KeyColumn);
    // The ids in the order the list shows them; comparing two such lists tells exactly which rows
    // moved.
    const auto keys = [&] {
        QList<qint64> k;
        for (int r = 0; r < list->tbPay->fetchedRows(); ++r)
            k << list->tbPay->value(r, keyCol).toLongLong();
        return k;
    };
    const QList<qint64> before = keys();
    // Three marked rows and a target apart from them are needed, with some rows in between.
    ASSERT_GE(before.size(), 6);
    Boxes boxes;

    // Up from the top: nothing moves, nothing is said.
    list->FGrid1->setCurrentRow(0);
    list->FGrid1TBMoveClick(list->FGrid1->OrderUp());
    EXPECT_EQ(keys(), before);
    EXPECT_TRUE(boxes.texts.isEmpty());

    // Down from the top: the first two change places.
    list->FGrid1->setCurrentRow(0);
    list->FGrid1TBMoveClick(list->FGrid1->OrderDown());
    // The list was read again by the move, so all its rows have to be fetched before the order is
    // compared.
    list->tbPay->fetchAll();
    QList<qint64> expected = before;
    expected.swapItemsAt(0, 1);
    EXPECT_EQ(keys(), expected);
    EXPECT_TRUE(boxes.texts.isEmpty()) << boxes.texts.join('|').toStdString();

    // Three marked rows after the last one; the second was changed meanwhile.
    const QList<qint64> now = keys();
    auto *sel = list->FGrid1->dbGrid()->selectionModel();
    // The current row is the target of the move. Making it current may also select it, so the
    // selection is cleared before the three rows are marked; a target among the marked rows would
    // be refused.
    list->FGrid1->setCurrentRow(int(now.size()) - 1);
    sel->clearSelection();
    for (int row : {0, 1, 2})
        sel->select(list->FGrid1->gridModel()->index(row, 0),
                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    ASSERT_EQ(list->FGrid1->dbGrid()->markedRows(), (QVector<int>{0, 1, 2}));
    // Another user's change is imitated: the version in the table goes up by one while the list
    // keeps the one it read. The move must recognise by this that the second marked row is not the
    // one the user saw.
    exec(QStringLiteral("update %1 set VERSIONREC = VERSIONREC + 1 where ID_PAYM = :V0")
             .arg(table("PAYM")),
         {now[1]});
    s().commit();
    list->FGrid1TBMoveClick(list->FGrid1->MoveAfter());
    // Of the three marked rows the changed one is left out, and the message reports 3 marked and 2
    // moved.
    EXPECT_EQ(list->LastUpdatedRows, 2);
    ASSERT_EQ(boxes.texts.size(), 1);
    EXPECT_TRUE(boxes.texts[0].endsWith(QStringLiteral("Отмечено строк: 3\rПеремещено строк: 2")))
        << boxes.texts[0].toStdString();
    list->tbPay->fetchAll();
    const QList<qint64> after = keys();
    // The moved rows keep their order among themselves. From a, b, c, ..., z with a and c moved
    // after z comes b, ..., z, a, c: the changed row b is now first.
    EXPECT_EQ(after.last(), now[2]);
    EXPECT_EQ(after[after.size() - 2], now[0]);
    EXPECT_EQ(after.first(), now[1]);
    EXPECT_TRUE(list->FGrid1->dbGrid()->markedRows().isEmpty());

    // The target among the marked rows: a warning and nothing moved.
    boxes.texts.clear();
    // Row 0 is made the target and is marked as well, which is the refused case.
    list->FGrid1->setCurrentRow(0);
    sel->select(list->FGrid1->gridModel()->index(0, 0),
                QItemSelectionModel::Select | QItemSelectionModel::Rows);
    list->FGrid1TBMoveClick(list->FGrid1->MoveBefore());
    EXPECT_EQ(boxes.texts, QStringList{QStringLiteral(
                               "Позиция перемещения не должна быть среди выделенных записей")});
    list->tbPay->fetchAll();
    EXPECT_EQ(keys(), after);
    // The scratch table of the move is empty again, after the successful moves as well as after
    // the refused one.
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from TMP_USERORDER")).toInt(), 0);
}

TEST_F(DocLists, CardNextAndBackMoveTheDocument) {
    // The payments' form keeps no signatures here: the card's steps check none (the demo day
    // tests the check with the installation's plug-in).
    exec(QStringLiteral("update %1 set TABSIGN = null").arg(table("NFORM")));
    s().commit();
    actAs(QStringLiteral("kontr")); // the controller, who holds the control list's right
    const int control = scalar(QStringLiteral("select ID_NMENU from %1 where MENUNAME = "
                                              "'Документы на контроле'")
                                   .arg(table("NMENU")))
                            .toInt();
    const auto stateOf = [&](qint64 id) {
        return scalar(QStringLiteral("select ID_SSTATE from %1 where ID_PAYM = %2")
                          .arg(table("PAYM"))
                          .arg(id))
            .toInt();
    };
    // The expected states are read from the list's own settings and not written into the test, so
    // they follow the demo installation.
    const auto listParam = [&](const char *column) {
        return scalar(QStringLiteral("select %1 from %2 where ID_NMENU = %3")
                          .arg(QString::fromLatin1(column), table("NMENU_PARAMLIST"))
                          .arg(control))
            .toInt();
    };
    // What the card returns: 1 for the forward step, 2 for the step back. The stub refers to this
    // variable, so changing it later changes the next answer.
    int answer = 1;
    documentCardLinks().showCardModal = [&](TDoc *, bool, const QString &next,
                                            const QString &back) {
        EXPECT_EQ(next, QStringLiteral("Провести"));
        EXPECT_EQ(back, QStringLiteral("Отказать"));
        return answer;
    };
    ShowAllDocList(0, control);
    TfrmAllDoc *list = shownList();
    ASSERT_NE(list, nullptr);
    list->tbPay->fetchAll();
    const int rows = list->tbPay->fetchedRows();
    // One document is used up by the forward step and another by the step back.
    ASSERT_GE(rows, 2);
    const int keyCol = list->tbPay->fieldIndex(list->KeyColumn);
    // Noted before the step, because afterwards the document is no longer in the list.
    const qint64 first = list->tbPay->value(0, keyCol).toLongLong();
    list->FGrid1->setCurrentRow(0);
    list->btOpenClick();
    EXPECT_EQ(stateOf(first), listParam("ID_SSTATENEXT"));
    // In its new state the document no longer meets the list's condition, so the list is one row
    // shorter.
    EXPECT_EQ(list->tbPay->fetchedRows(), rows - 1);

    // Back asks the reason; the refusal reaches the back state.
    answer = 2;
    // Row 0 now holds the next document, since the first one has left the list.
    const qint64 second = list->tbPay->value(0, keyCol).toLongLong();
    // The window asking for the reason appears inside btOpenClick, so its handler is queued first.
    // It enters a text and confirms.
    onModal([](QWidget *w) {
        auto *d = static_cast<TscrMessage *>(w);
        d->memText->setPlainText(QStringLiteral("Нет подписи"));
        d->btYes->click();
    });
    list->FGrid1->setCurrentRow(0);
    list->btOpenClick();
    EXPECT_EQ(stateOf(second), listParam("ID_SSTATEBACK"));
    documentCardLinks().showCardModal = {};
}

TEST_F(DocLists, UserMenuItemsWithoutAButtonAreInTheContextMenu) {
    // The list's menus are built for the user of the session. The name is set directly for that
    // and cleared once the list is open.
    s().context().userId = QStringLiteral("admin");
    // The new item gets the same right as the list itself, so whoever may open the list also sees
    // the item.
    const QVariant right = scalar(QStringLiteral("select ID_SRIGHT from %1 where ID_NMENU = %2")
                                      .arg(table("NMENU"))
                                      .arg(item));
    const int macro =
        scalar(QStringLiteral("select ID_SMENU from %1 where CODE = 10").arg(table("SMENU")))
            .toInt();
    // One more than the largest id in use, so the item cannot collide with the demo menu.
    const int id =
        scalar(QStringLiteral("select max(ID_NMENU) + 1 from %1").arg(table("NMENU"))).toInt();
    // ISTOOLBAR is 0, so the item gets no button. MAINNAME becomes the submenu it stands in and
    // MENUNAME its own text.
    exec(QStringLiteral("insert into %1 (ID_NMENU, TYPE, NUM, MAINNAME, MENUNAME, ID_NMENUOWNER, "
                        "ID_SMENU, ID_SRIGHT, ISTOOLBAR, MACROFILE, MACROPROC) values (:V0, 1, "
                        ":V0, 'Сервис', 'Без кнопки', :V1, :V2, :V3, 0, 'LISTMOD', 'LISTPROC')")
             .arg(table("NMENU")),
         {id, item, macro, right});
    ShowAllDocList(0, item);
    TfrmAllDoc *list = shownList();
    ASSERT_NE(list, nullptr);
    s().context().userId.clear();
    EXPECT_TRUE(list->FGrid1->ToolBarUser()->actions().isEmpty());
    QMenu *popup = list->FGrid1->PMenu();
    // The signal is sent by hand, so the menu is brought up to date as if it were about to open
    // but no window blocks the test.
    emit popup->aboutToShow();
    QMenu *service = nullptr;
    for (QAction *a : popup->actions())
        if (a->text() == QStringLiteral("Сервис"))
            service = a->menu();
    ASSERT_NE(service, nullptr);
    ASSERT_EQ(service->actions().size(), 1);
    EXPECT_EQ(service->actions().first()->text(), QStringLiteral("Без кнопки"));
}

TEST_F(DocLists, PrintWithoutAPrintMacroSaysWhy) {
    // Both the file and the procedure are cleared for all forms, so no parent form can supply a
    // print macro either. The change need not be committed: the list works on the same session.
    exec(QStringLiteral("update %1 set PRNFILE = null, PRNPROC = null").arg(table("NFORM")));
    ShowAllDocList(0, item);
    TfrmAllDoc *list = shownList();
    ASSERT_NE(list, nullptr);
    Boxes boxes;
    list->btPrintClick();
    EXPECT_EQ(boxes.texts,
              QStringList{QStringLiteral(
                  "Печать невозможна: для формы \"Платежный документ\" не задан макрос печати")});
}

TEST_F(DocLists, UserMenuRunsTheMacroOrOpensTheReferenceBook) {
    actAs(QStringLiteral("admin"));
    ShowAllDocList(0, item);
    TfrmAllDoc *list = shownList();
    ASSERT_NE(list, nullptr);
    const int form = scalar(QStringLiteral("select ID_NFORM from %1 where ID_PAYM = %2")
                                .arg(table("PAYM"))
                                .arg(firstDoc))
                         .toInt();
    // One user item of the list per action code, under the list's right.
    const auto userItem = [&](int code) {
        const int action = scalar(QStringLiteral("select ID_SMENU from %1 where CODE = %2")
                                      .arg(table("SMENU"))
                                      .arg(code))
                               .toInt();
        const int id =
            scalar(QStringLiteral("select max(ID_NMENU) + 1 from %1").arg(table("NMENU"))).toInt();
        // The right is copied from the list's own menu item. Every such item gets both a macro and
        // reference book 77; the action code decides which of them is used.
        exec(QStringLiteral("insert into %1 (ID_NMENU, TYPE, MENUNAME, ID_NMENUOWNER, ID_SMENU, "
                            "MACROFILE, MACROPROC, ID_FORMSPR, ID_SRIGHT) select :V0, 1, 'Пункт', "
                            ":V1, :V2, 'LISTMOD', 'LISTPROC', 77, ID_SRIGHT from %1 where "
                            "ID_NMENU = :V1")
                 .arg(table("NMENU")),
             {id, item, action});
        // The list owns the action, so it goes when the list is deleted. The tag is what connects
        // it with the menu row.
        auto *a = new QAction(list);
        SetMenuTag(a, id);
        return a;
    };
    DocumentMacroLinks saved = documentMacroLinks();
    // Puts the macro links back when the test ends, even if a failed ASSERT leaves it early. The
    // functions set below refer to local variables and must not stay in place after them.
    struct Restore {
        DocumentMacroLinks saved;
        ~Restore() { documentMacroLinks() = saved; }
    } restore{saved};

    // Code 10: the macro runs with the item, sees the list and its grid, and its document is
    // shown in the card only when it is of the list's form.
    QStringList calls;
    int returnedForm = form;
    bool refresh = false, exit = false;
    QString shownCard;
    documentCardLinks().showCardModal = [&](TDoc *doc, bool, const QString &, const QString &) {
        shownCard = QString::number(doc->DocId);
        return 0;
    };
    // Plays the macro. It checks what a macro can rely on while it runs: the list's grid and data
    // set are published, the program is marked busy and the grid is locked. Then it opens a
    // document, gives it the form id the test wants, hands it over through the callback and
    // releases it.
    documentMacroLinks().runMacroForDocument = [&](const QString &module, const QString &proc,
                                                   int value,
                                                   const std::function<void(TDoc *)> &returned) {
        calls << QStringLiteral("%1.%2(%3)").arg(module, proc).arg(value);
        EXPECT_EQ(MacroListGrid, list->FGrid1->dbGrid());
        EXPECT_EQ(MacroListDataSet, list->tbPay);
        EXPECT_TRUE(Busy);
        EXPECT_FALSE(list->FGrid1->isEnabled());
        TDoc *doc = AcquireDoc(form, 0, 0);
        EXPECT_TRUE(doc->Open(firstDoc, 0));
        doc->FormId = returnedForm;
        returned(doc);
        doc->InUse = false;
        // The requests are taken from the test's variables at each call, so the same stub can also
        // ask for nothing.
        RefreshRequested = refresh;
        ExitRequested = exit;
    };
    QAction *macro = userItem(10);
    {
        Boxes boxes;
        list->UserMenuExecute(macro);
        // The macro receives the menu id of the list, not the id of the user item that started it.
        EXPECT_EQ(calls, QStringList{QStringLiteral("LISTMOD.LISTPROC(%1)").arg(item)});
        EXPECT_EQ(shownCard, QString::number(firstDoc));
        EXPECT_TRUE(boxes.texts.isEmpty());
        // Everything published for the macro is withdrawn after it returns, so later code cannot
        // mistake this list for one with a macro running.
        EXPECT_EQ(MacroListGrid, nullptr);
        EXPECT_EQ(MacroListDataSet, nullptr);
        EXPECT_FALSE(Busy);
        EXPECT_TRUE(list->FGrid1->isEnabled());

        // A document of another form is refused with its form's id.
        shownCard.clear();
        // An id different from the list's form: the document must not reach the card, and the
        // message names this id.
        returnedForm = 99999;
        list->UserMenuExecute(macro);
        EXPECT_TRUE(shownCard.isEmpty());
        EXPECT_EQ(boxes.texts, QStringList{QStringLiteral(
                                   "Макрос вернул объект неправильной формы. ИД формы 99999")});

        // A user without the item's right, the menu built for another, runs nothing.
        actAs(QStringLiteral("security"));
        // The earlier calls and messages are cleared, so what is found afterwards comes from the
        // refused attempt alone. The right is asked for at the click, not only when the menu is
        // built.
        calls.clear();
        boxes.texts.clear();
        list->UserMenuExecute(macro);
        EXPECT_TRUE(calls.isEmpty());
        EXPECT_EQ(boxes.texts, QStringList{QStringLiteral("Нет права на пункт меню «Пункт»")});
        actAs(QStringLiteral("admin"));
    }
    documentCardLinks().showCardModal = {};

    // A refresh asked by the macro re-reads the list; an exit closes it.
    returnedForm = form;
    // The version is changed in the table after the list has read its rows, so 500 can appear in
    // the list only if it is read again.
    exec(QStringLiteral("update %1 set VERSIONREC = 500 where ID_PAYM = :V0").arg(table("PAYM")),
         {firstDoc});
    s().commit();
    const auto listedVersion = [&] {
        EXPECT_TRUE(list->tbPay->locate(list->KeyColumn, firstDoc));
        return list->tbPay->value(VersionColumnName()).toInt();
    };
    // Confirms that the list still shows the old version; otherwise the check after the macro
    // would prove nothing.
    ASSERT_NE(listedVersion(), 500);
    refresh = true;
    documentCardLinks().showCardModal = [](TDoc *, bool, const QString &, const QString &) {
        return 0;
    };
    // A simpler macro that returns no document and only passes on the two requests, each read at
    // the time of the call.
    documentMacroLinks().runMacroForDocument = [&](const QString &, const QString &, int,
                                                   const std::function<void(TDoc *)> &) {
        RefreshRequested = refresh;
        ExitRequested = exit;
    };
    list->UserMenuExecute(macro);
    EXPECT_EQ(listedVersion(), 500);
    exit = true;
    list->UserMenuExecute(macro);
    // The list is not closed inside the macro call that asked for it but through the event loop,
    // so the events are processed before looking for it.
    QApplication::processEvents();
    EXPECT_EQ(shownList(), nullptr);
    documentCardLinks().showCardModal = {};

    // Code 20: the item's reference book.
    ShowAllDocList(0, item);
    list = shownList();
    ASSERT_NE(list, nullptr);
    int book = 0;
    // Notes which book is asked for, and that the program is marked busy while it is shown.
    documentMacroLinks().showReferenceBook = [&](int formId) {
        EXPECT_TRUE(Busy);
        book = formId;
    };
    // The same kind of menu row with action code 20: its macro is ignored and the 77 from
    // ID_FORMSPR is passed on.
    list->UserMenuExecute(userItem(20));
    EXPECT_EQ(book, 77);
    EXPECT_FALSE(Busy);
}
