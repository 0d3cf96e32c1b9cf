// The grid frame over the demo payment list: filter bar, filter dialog, saved filters, title
// sorting, counts and sums, export and delete.
#include "listfixture.h"

#include "core/globals.h"
#include "core/russian.h"
#include <QComboBox>
#include <QCoreApplication>
#include <QDomDocument>
#include <QFile>
#include <QLineEdit>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>
#include <algorithm>

namespace {

// Counts straight from the table, independently of the list's own query, so it can serve as the
// expected value for a filter. The condition is pasted into the statement and may qualify its
// columns with PAYM. The result is text, which is why callers convert rows() with QString::number.
QString expectedCount(db::Session &s, const QString &condition) {
    db::Query q(s);
    return q.scalar(QStringLiteral("select count(*) from PAYM where ") + condition).toString();
}

TEST_F(PaymentList, FilterBarFiltersWithTypedBindsAndClears) {
    const int all = rows();
    // The account comes from a listed row, so the filter is bound to match at least one.
    const QString account = ds_->value(3, column(QStringLiteral("PAYM8PAYERACCOUNT"))).toString();
    ASSERT_FALSE(account.isEmpty());
    FilterHeader *bar = grid_.dbGrid()->filterHeader();
    EXPECT_TRUE(grid_.filterClearButton()->isHidden());
    EXPECT_EQ(grid_.Send()->toolTip(), QStringLiteral("Отправить как вложение"));
    bar->setFilterValue(column(QStringLiteral("PAYM8PAYERACCOUNT")), account);
    // Values are first set in the bar and then applied together by headerChanged, which lets the
    // next step empty one column and fill another before the list is queried again.
    grid_.filter()->headerChanged();
    // The value goes into the query as a bind and does not appear in the text. Only the start of
    // the bind's name is checked, so the test does not depend on how the name ends.
    EXPECT_TRUE(ds_->sql().contains(QStringLiteral("AND (PAYM.PAYERACCOUNT = :FILTERVAR")));
    db::Query expected(*s_, QStringLiteral("select count(*) from PAYM where PAYERACCOUNT = :A"));
    expected.bind(QStringLiteral("A"), account);
    EXPECT_EQ(QString::number(rows()), expected.scalar(expected.sql()).toString());
    // The bar still shows its value after the list has been queried again.
    EXPECT_EQ(bar->filterValue(column(QStringLiteral("PAYM8PAYERACCOUNT"))), account);

    // A number column compares with a number.
    bar->setFilterValue(column(QStringLiteral("PAYM8PAYERACCOUNT")), QString());
    // The account filter was emptied just before, so only the priority condition may remain;
    // otherwise the count below would be too small.
    bar->setFilterValue(column(QStringLiteral("PAYM8PRIORITY")), QStringLiteral("1"));
    grid_.filter()->headerChanged();
    EXPECT_EQ(QString::number(rows()), expectedCount(*s_, QStringLiteral("PRIORITY = 1")));

    // The list shows that a filter is set; one click removes it.
    EXPECT_FALSE(grid_.filterClearButton()->isHidden());
    grid_.filterClearButton()->click();
    EXPECT_TRUE(grid_.filterClearButton()->isHidden());
    EXPECT_TRUE(bar->filterValue(column(QStringLiteral("PAYM8PRIORITY"))).isEmpty());
    EXPECT_EQ(rows(), all);
    EXPECT_FALSE(ds_->sql().contains(QStringLiteral("FILTERVAR")));
    // Clearing gives back the original text exactly, not merely an equivalent one. The bind has to
    // go as well, since its placeholder is no longer in the statement.
    EXPECT_EQ(ds_->sql(), sql_);
    EXPECT_TRUE(ds_->params().bindNames().filter(QStringLiteral("FILTERVAR")).isEmpty());
}

// The list as a clerk reads it: columns wide enough for their titles and values, numbers and
// amounts to the right, and the record count right after every open, filter and refresh.
TEST_F(PaymentList, ColumnsFitNumbersStandRightAndTheCountIsCurrent) {
    // Fitted before the list is shown (a window not yet laid out shows hardly a row), every
    // value of the first rows fits its column.
    {
        // At this size the view has room for hardly a row, so a fit that measured only the visible
        // rows would miss the wider values further down.
        grid_.resize(120, 40);
        grid_.FitColumns();
        const QFontMetrics metrics(grid_.dbGrid()->font());
        const int rows = std::min(grid_.gridModel()->rowCount(), 50);
        for (int c = 0; c < ds_->fieldCount(); ++c)
            for (int r = 0; r < rows; ++r) {
                const QString text = grid_.gridModel()->index(r, c).data().toString();
                // A text wider than MaxColumnWidth need not fit, so the limit is the smaller of
                // the two. The unary plus makes a plain value of the constant, because std::min
                // takes its arguments by reference.
                EXPECT_GE(grid_.dbGrid()->columnWidth(c),
                          std::min(metrics.horizontalAdvance(text), +TFGrid::MaxColumnWidth))
                    << text.toStdString();
            }
    }
    grid_.show();
    const int account = column(QStringLiteral("PAYM8PAYERACCOUNT"));
    const int amount = column(QStringLiteral("PAYM8AMOUNT"));
    const QFontMetrics metrics(grid_.dbGrid()->font());
    const QString accountText = grid_.gridModel()->index(0, account).data().toString();
    // Makes sure that the width check below works on a full 20-character account and not on a
    // short or empty text.
    ASSERT_EQ(accountText.size(), 20);
    EXPECT_GE(grid_.dbGrid()->columnWidth(account), metrics.horizontalAdvance(accountText));
    for (int c = 0; c < ds_->fieldCount(); ++c) {
        // Qt reports width 0 for a hidden column, which would fail the title check.
        if (grid_.dbGrid()->isColumnHidden(c))
            continue;
        const QString title = grid_.gridModel()->caption(c);
        // The title is measured in the header's font, which may differ from that of the cells.
        EXPECT_GE(grid_.dbGrid()->columnWidth(c),
                  QFontMetrics(grid_.dbGrid()->horizontalHeader()->font()).horizontalAdvance(title))
            << title.toStdString();
        EXPECT_LE(grid_.dbGrid()->columnWidth(c), TFGrid::MaxColumnWidth);
    }
    const QModelIndex money = grid_.gridModel()->index(0, amount);
    // The alignment value also holds the vertical flags; the mask leaves the horizontal part for
    // the comparison.
    EXPECT_EQ(money.data(Qt::TextAlignmentRole).value<Qt::Alignment>() & Qt::AlignHorizontal_Mask,
              Qt::AlignRight);
    EXPECT_TRUE(money.data().toString().contains(QLatin1Char(',')));
    // An account consists of digits but is a text, so it must not be aligned like a number.
    EXPECT_FALSE(grid_.gridModel()
                     ->index(0, account)
                     .data(Qt::TextAlignmentRole)
                     .value<Qt::Alignment>()
                     .testFlag(Qt::AlignRight));

    grid_.AttachFetchPrompt();
    auto count = [this] { return grid_.statusBar()->currentMessage(); };
    // The expected message names the rows received so far, which need not be all the rows of the
    // list.
    auto fetched = [this] {
        return QStringLiteral("Получено записей: ") + QString::number(ds_->fetchedRows());
    };
    ds_->open(); // a refresh
    EXPECT_EQ(count(), fetched());
    grid_.dbGrid()->filterHeader()->setFilterValue(column(QStringLiteral("PAYM8PRIORITY")),
                                                   QStringLiteral("1"));
    grid_.filter()->headerChanged();
    EXPECT_EQ(count(), fetched());
}

// A list opened and then given its field list is fitted once, by the field list; a list left
// without one is fitted before its grid is used. Either way the widths are those of a fresh fit.
TEST_F(PaymentList, OpeningFitsTheColumnsAsAFreshFitDoes) {
    const auto widths = [](TFGrid &grid) {
        QList<int> out;
        for (int c = 0; c < grid.gridModel()->columnCount(); ++c)
            out << grid.dbGrid()->columnWidth(c);
        return out;
    };
    // Taken before this test calls FitColumns, so these are the widths that opening the list
    // produced.
    const QList<int> opened = widths(grid_);
    grid_.FitColumns();
    EXPECT_EQ(opened, widths(grid_));

    TFGrid bare;
    bare.setDataSet(ds_);
    // No events are processed between setDataSet and this reading, so a fit that waited for the
    // event loop would come too late here.
    const QList<int> unlisted = widths(bare);
    bare.FitColumns();
    EXPECT_EQ(unlisted, widths(bare));
    // A width set before the event loop turns is not fitted over afterwards.
    bare.setDataSet(nullptr);
    // Detaching and attaching again starts a new opening, so a fit is due once more when the width
    // is set.
    bare.setDataSet(ds_);
    bare.dbGrid()->setColumnWidth(0, 77);
    // Gives a fit still waiting in the event queue the chance to run; the 77 has to survive it.
    QCoreApplication::processEvents();
    EXPECT_EQ(bare.dbGrid()->columnWidth(0), 77);
    // ds_ belongs to the fixture and is shown by grid_ too, so the second grid lets go of it
    // before it is destroyed.
    bare.setDataSet(nullptr);
}

TEST_F(PaymentList, FilterDialogAppliesRangesDatesAndNullTests) {
    BoxRecorder boxes;
    const int amount = column(QStringLiteral("PAYM8AMOUNT"));
    const int valueDate = column(QStringLiteral("PAYM8VALUEDATE"));
    // The date is read from the data, so the filter date below lies at a known distance from a
    // listed row.
    const QDate someDate = ds_->value(0, valueDate).toDateTime().date();
    ASSERT_TRUE(someDate.isValid());
    // The dialog's filter replaces the filter bar's, whose values are cleared.
    grid_.dbGrid()->filterHeader()->setFilterValue(column(QStringLiteral("PAYM8PRIORITY")),
                                                   QStringLiteral("1"));
    // The handler has to be in place before execute() opens the dialog, because the checks after
    // execute() count on the dialog having been filled in and confirmed by then.
    onModal<TscrFilter>([&](TscrFilter *f) {
        for (int row = 0; row < f->rowCount(); ++row) {
            // Each row's condition box carries its column index in the property "tag", so rows are
            // found by column and not by their position in the dialog.
            const int tag = f->Conditions[row]->property("tag").toInt();
            if (tag == amount) {
                // Index 7 is the range condition, the one that uses a second edit for the upper
                // bound. It is chosen before upperEdit is asked for, since that may return a null
                // pointer.
                f->Conditions[row]->setCurrentIndex(7);
                f->Values[row]->setText(QStringLiteral("1000"));
                ASSERT_NE(f->upperEdit(row), nullptr);
                // Typed with a decimal comma; the expected count below uses the same number as
                // 50000.5.
                f->upperEdit(row)->setText(QStringLiteral("50000,5"));
            } else if (tag == valueDate) {
                // The expected count below names only AMOUNT. The comparison therefore holds only
                // while this limit, 400 days before the date of a listed row, drops no row of the
                // amount range.
                f->Conditions[row]->setCurrentIndex(3);
                f->Values[row]->setText(
                    someDate.addDays(-400).toString(QStringLiteral("dd.MM.yyyy")));
            }
        }
        f->Button3Click();
    });
    grid_.filter()->execute();
    EXPECT_EQ(QString::number(rows()),
              expectedCount(*s_, QStringLiteral("AMOUNT BETWEEN 1000 AND 50000.5")));
    EXPECT_TRUE(ds_->sql().contains(QStringLiteral("PAYM.AMOUNT BETWEEN :FILTERVAR")));
    EXPECT_TRUE(grid_.dbGrid()
                    ->filterHeader()
                    ->filterValue(column(QStringLiteral("PAYM8PRIORITY")))
                    .isEmpty());
    EXPECT_TRUE(boxes.texts.isEmpty()) << boxes.texts.join(QLatin1Char('|')).toStdString();

    // A range without its upper bound keeps the dialog open with its message.
    onModal<TscrFilter>([&](TscrFilter *f) {
        // The dialog opens again with the last filter still in it: the range is there, and
        // emptying its upper bound is enough to make it incomplete.
        for (int row = 0; row < f->rowCount(); ++row)
            if (f->Conditions[row]->property("tag").toInt() == amount)
                f->upperEdit(row)->clear();
        f->Button3Click();
        EXPECT_TRUE(f->isVisible());
        // Removes the remaining conditions, the date among them, so that only the not-null test
        // set next reaches the query. The expected count at the end relies on this.
        f->ClearExecute();
        for (int row = 0; row < f->rowCount(); ++row)
            if (f->Conditions[row]->property("tag").toInt() == amount)
                f->Conditions[row]->setCurrentIndex(5); // не пусто
        f->Button3Click();
    });
    grid_.filter()->execute();
    // One message in all: the first Button3Click was refused, the second went through silently.
    ASSERT_EQ(boxes.texts.size(), 1);
    EXPECT_EQ(boxes.texts[0], QStringLiteral("Для поля 'Сумма' должны быть заданы оба значения!"));
    EXPECT_EQ(QString::number(rows()), expectedCount(*s_, QStringLiteral("AMOUNT IS NOT NULL")));
}

TEST_F(PaymentList, SavedFilterComesBackAndRenameKeepsOtherFilters) {
    BoxRecorder boxes;
    const QString user = QStringLiteral("7");
    const QString list = QStringLiteral("frAllDoc");
    // The dialog is never shown. BuildRows fills it from the columns of the grid, and the test
    // then works its controls directly.
    TscrFilter f;
    f.BuildRows(&grid_, list, user);
    // The search runs once, on the spot, and gives -1 if the column has no row; the assertion that
    // follows stops the test before -1 is used as an index.
    const int amountRow = [&] {
        for (int row = 0; row < f.rowCount(); ++row)
            if (f.Conditions[row]->objectName() == QLatin1String("PAYM8AMOUNT"))
                return row;
        return -1;
    }();
    ASSERT_GE(amountRow, 0);
    f.Conditions[amountRow]->setCurrentIndex(7);
    f.Values[amountRow]->setText(QStringLiteral("100"));
    f.upperEdit(amountRow)->setText(QStringLiteral("200"));
    f.Edit1->setText(QStringLiteral("X = 1"));
    // Dropping a column label appends the column's SQL name after a space: "X = 1" becomes "X = 1
    // PAYM.AMOUNT". The name is the qualified column and not the list alias PAYM8AMOUNT.
    f.Edit1DragDrop(f.Labels[amountRow]);
    EXPECT_EQ(f.Edit1->text(), QStringLiteral("X = 1 PAYM.AMOUNT"));
    f.Edit1->setText(QStringLiteral("PAYM.PRIORITY = 0"));
    const QString xml = f.filterXml();

    // Saves through the dialog and tells whether it was accepted; a QDialog that was never
    // accepted reports Rejected. Id 0 stands for a new filter, any other id for renaming that
    // filter, and an empty text for the XML built above.
    auto save = [&](const QString &name, qint64 id = 0, const QString &text = {}) {
        TfrmSavFlt dlg(*s_);
        dlg.Prepare(user, list, id, id == 0, QString(), text.isEmpty() ? xml : text);
        dlg.edFlt->setText(name);
        dlg.BtOkClick();
        return dlg.result() == QDialog::Accepted;
    };
    // A name made only of spaces counts as no name.
    EXPECT_FALSE(save(QStringLiteral("   ")));
    EXPECT_EQ(boxes.texts.value(0), QStringLiteral("Не задано имя фильтра."));
    EXPECT_TRUE(save(QStringLiteral("Крупные")));
    EXPECT_TRUE(save(QStringLiteral("Другой"), 0, QStringLiteral("<Filter/>")));

    TfrmLoaFlt load(*s_);
    load.Prepare(user, list, QString());
    // Two rows: the refused save with the blank name left nothing behind.
    EXPECT_EQ(load.FGrid1->dbGrid()->model()->rowCount(), 2);
    load.FGrid1->setCurrentRow(1); // ordered by name: Другой, Крупные
    // The double click takes the current row and fills CurrentName and PickedXml, which are then
    // handed to a dialog.
    load.FGrid1DBGridDblClick();
    EXPECT_EQ(load.CurrentName, QStringLiteral("Крупные"));
    EXPECT_EQ(load.PickedXml, xml);

    // A second dialog shows that the XML alone restores the filter. amountRow is valid here too,
    // since both dialogs build their rows from the same grid.
    TscrFilter g;
    g.BuildRows(&grid_, list, user);
    ASSERT_TRUE(g.applyXml(load.PickedXml));
    EXPECT_EQ(g.Conditions[amountRow]->currentIndex(), 7);
    EXPECT_EQ(g.Values[amountRow]->text(), QStringLiteral("100"));
    EXPECT_EQ(g.upperEdit(amountRow)->text(), QStringLiteral("200"));
    EXPECT_EQ(g.Edit1->text(), QStringLiteral("PAYM.PRIORITY = 0"));
    // A different root element is refused with a message and the return value false.
    EXPECT_FALSE(g.applyXml(QStringLiteral("<Other/>")));
    EXPECT_EQ(boxes.texts.last(), QStringLiteral("Неправильный формат фильтра."));

    // Renaming "Крупные" to "Другой" is refused; "Другой" keeps its text.
    const qint64 bigId =
        scalar(QStringLiteral("select ID_NFLT from NFLT where NAME = 'Крупные'")).toLongLong();
    // With an id given, a name already taken is refused outright. A new filter under a taken name
    // leads to a question instead, as shown further down.
    EXPECT_FALSE(save(QStringLiteral("Другой"), bigId));
    EXPECT_EQ(boxes.texts.last(), QStringLiteral("Фильтр с таким именем уже есть."));
    EXPECT_EQ(scalar(QStringLiteral("select FILTER from NFLT where NAME = 'Другой'")).toString(),
              QStringLiteral("<Filter/>"));
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from NFLT")).toInt(), 2);

    // Saving a new filter under an existing name overwrites it after Yes and keeps its id.
    boxes.answer = forms::AnswerYes;
    // The id is read before the overwrite, to show afterwards that the row was updated and not
    // deleted and inserted anew.
    const qint64 otherId =
        scalar(QStringLiteral("select ID_NFLT from NFLT where NAME = 'Другой'")).toLongLong();
    EXPECT_TRUE(save(QStringLiteral("Другой"), 0,
                     QStringLiteral("<Filter><SQL><Value>1=1</Value></SQL></Filter>")));
    EXPECT_EQ(boxes.texts.last(), QStringLiteral("Фильтр с таким именем уже есть.\rПереписать?"));
    EXPECT_EQ(scalar(QStringLiteral("select ID_NFLT from NFLT where NAME = 'Другой'")).toLongLong(),
              otherId);
    // A plain rename moves the name, and another user sees neither filter.
    EXPECT_TRUE(save(QStringLiteral("Средние"), bigId));
    // Looked up by id, so this is the same row under its new name and not a further filter.
    EXPECT_EQ(
        scalar(QStringLiteral("select NAME from NFLT where ID_NFLT = %1").arg(bigId)).toString(),
        QStringLiteral("Средние"));
    TfrmLoaFlt foreign(*s_);
    foreign.Prepare(QString(), list, QString());
    EXPECT_EQ(foreign.FGrid1->dbGrid()->model()->rowCount(), 0);
}

TEST_F(PaymentList, ThreeTitleClicksSortAndRestore) {
    // The order of the keys before any sorting; the third click on a title has to bring back
    // exactly this sequence.
    const QVector<QVariant> original = columnValues(key_);
    const int amount = column(QStringLiteral("PAYM8AMOUNT"));
    // The hidden column and the changed width are set before the sorting, so the checks at the end
    // cover all the requeries in between.
    grid_.HideField(QStringLiteral("ID_NFORM"));
    grid_.dbGrid()->setColumnWidth(amount, 123);
    grid_.sort()->titleClick(amount);
    QVector<QVariant> v = columnValues(QStringLiteral("PAYM8AMOUNT"));
    // The comparison is a strict "less than", so neighbouring rows with equal amounts still count
    // as sorted.
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end(), [](const QVariant &a, const QVariant &b) {
        return a.toDouble() < b.toDouble();
    }));
    EXPECT_EQ(grid_.sort()->mark(amount), SortMark::Ascending);
    grid_.sort()->titleClick(amount);
    v = columnValues(QStringLiteral("PAYM8AMOUNT"));
    // With "greater than" as the order, is_sorted accepts only a descending column.
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end(), [](const QVariant &a, const QVariant &b) {
        return a.toDouble() > b.toDouble();
    }));
    grid_.sort()->titleClick(amount);
    EXPECT_EQ(grid_.sort()->mark(amount), SortMark::None);
    EXPECT_EQ(columnValues(key_), original);
    // Document numbers are texts of digits and sort as numbers: 9 before 10, both ways.
    const int number = column(QStringLiteral("PAYM8NUMREFERDOC"));
    const auto numbers = [&] {
        QVector<qlonglong> n;
        for (const QVariant &x : columnValues(QStringLiteral("PAYM8NUMREFERDOC")))
            n << x.toLongLong();
        return n;
    };
    grid_.sort()->titleClick(number);
    QVector<qlonglong> n = numbers();
    EXPECT_TRUE(std::is_sorted(n.begin(), n.end()));
    // Counting from 1, the ninth number is 9. Sorted as text, 10 would stand directly after 1 and
    // 9 much further down.
    EXPECT_EQ(n.value(8), 9);
    grid_.sort()->titleClick(number);
    n = numbers();
    // Read from the back, a descending list is an ascending one.
    EXPECT_TRUE(std::is_sorted(n.rbegin(), n.rend()));
    grid_.sort()->titleClick(number);
    EXPECT_EQ(columnValues(key_), original);
    // Once the sorting is taken off, the text of the query is the original one again, with no
    // order clause left over.
    EXPECT_EQ(ds_->sql(), sql_);
    // Rewriting the query and refreshing keep the columns as the host and the user left them.
    grid_.RefrechExecute();
    EXPECT_TRUE(grid_.dbGrid()->isColumnHidden(column(QStringLiteral("ID_NFORM"))));
    EXPECT_EQ(grid_.dbGrid()->columnWidth(amount), 123);
}

// Counted here, or with all rows counted on a worker session of the pool.
TEST_F(PaymentList, CountsAndSumsOfAllEarlierAndMarkedRows) {
    db::Pool pool;
    // The worker logs on to the same database and schema as the test session, so both count the
    // same rows.
    pool.setLogon(db_->database(), db_->schema(), {}, {});
    grid_.dbGrid()->setMultiSelect(true);
    // With row 5 current, the earlier rows are 0 to 4, five in all. The cursor is placed before
    // the marking, so moving it cannot disturb the two marked rows.
    grid_.setCurrentRow(5);
    grid_.dbGrid()->selectionModel()->select(
        grid_.gridModel()->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    grid_.dbGrid()->selectionModel()->select(
        grid_.gridModel()->index(5, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    const int amount = column(QStringLiteral("PAYM8AMOUNT"));
    double before = 0;
    // The sums are made of absolute amounts, in the list as in the statement below, so a negative
    // amount would add and not subtract.
    for (int r = 0; r < 5; ++r)
        before += std::abs(ds_->value(r, amount).toDouble());
    const double marked =
        std::abs(ds_->value(1, amount).toDouble()) + std::abs(ds_->value(5, amount).toDouble());
    const double all = scalar(QStringLiteral("select sum(abs(AMOUNT)) from PAYM")).toDouble();
    // Noted before counting, to show afterwards that the count did not make the list fetch more
    // rows.
    const int fetched = ds_->fetchedRows();
    QLocale::setDefault(QLocale::c());
    // Both passes must give the same figures: first without a pool, counted here, then with one,
    // counted by a worker.
    for (db::Pool *worker : {(db::Pool *)nullptr, &pool}) {
        QStringList cells;
        const auto readWindow = [&] {
            // Row 0 and column 0 are left out. The remaining cells are read row by row, count
            // before sum: all rows, the earlier ones, the marked ones.
            onModal<TfrmShAmm>([&](TfrmShAmm *d) {
                for (int row = 1; row < 4; ++row)
                    for (int col = 1; col < d->columnCount(); ++col)
                        cells << d->cellText(col, row);
                d->accept();
            });
        };
        grid_.setPool(worker);
        // Connected before the command starts, so a quick answer from the worker cannot be missed.
        QSignalSpy ready(&grid_, &TFGrid::countsReady);
        // The window shows once the worker has counted.
        QMetaObject::Connection shown = QObject::connect(&grid_, &TFGrid::countsReady, readWindow);
        // Without a worker the window opens during CalcRecordExecute itself, so its handler has to
        // be set up beforehand. With a worker, the connection above does this when the counts are
        // ready.
        if (!worker)
            readWindow();
        grid_.CalcRecordExecute();
        if (worker) {
            ASSERT_TRUE(ready.wait(10000));
        }
        // The connected lambda refers to variables of this pass and must not be called once they
        // are gone.
        QObject::disconnect(shown);
        EXPECT_EQ(cells, (QStringList{QStringLiteral("40"), RuAmount(all), QStringLiteral("5"),
                                      RuAmount(before), QStringLiteral("2"), RuAmount(marked)}))
            << (worker ? "worker" : "here");
        // Counting the earlier rows leaves the cursor where it was.
        EXPECT_EQ(grid_.currentRow(), 5);
        // All rows were counted by the database: the list is not fetched to the end for it.
        EXPECT_EQ(ds_->fetchedRows(), fetched);
    }
}

// The find dialog's search over the displayed text, here or on a worker session: from the
// first row, on from the current one, and a value that is not there.
TEST_F(PaymentList, SearchFindsTheDisplayedTextHereAndOnAWorker) {
    db::Pool pool;
    pool.setLogon(db_->database(), db_->schema(), {}, {});
    const int account = column(QStringLiteral("PAYM8PAYERACCOUNT"));
    const int last = rows() - 1;
    const QString wanted = grid_.gridModel()->index(last, account).data().toString();
    // Accounts may repeat in the list. A search from the top stops at the first match, so that is
    // the row to expect and not necessarily the last one, from which the text was taken.
    int first = -1;
    for (int r = 0; r <= last && first < 0; ++r)
        if (grid_.gridModel()->index(r, account).data().toString() == wanted)
            first = r;
    ASSERT_GE(first, 0);
    // The dialog offers the columns by their captions.
    QStringList offered;
    onModal<QDialog>([&](QDialog *d) {
        auto *fields = d->findChild<QComboBox *>(QStringLiteral("cbField"));
        ASSERT_NE(fields, nullptr);
        for (int i = 0; i < fields->count(); ++i)
            offered << fields->itemText(i);
        // Only the choice of columns matters here, so the dialog is closed without starting a
        // search.
        d->reject();
    });
    grid_.search()->execute();
    EXPECT_TRUE(offered.contains(grid_.displayLabel(account)));
    // PAYM8 is the prefix of the list's aliases, which must not show through to the user.
    EXPECT_FALSE(offered.join(QString()).contains(QStringLiteral("PAYM8")))
        << offered.join(',').toStdString();
    for (db::Pool *worker : {(db::Pool *)nullptr, &pool}) {
        grid_.setPool(worker);
        GridSearch *search = grid_.search();
        QSignalSpy finished(search, &GridSearch::finished);
        // A search on this session may have reported by the time find() returns, one on a worker
        // reports later; hence the wait only if no signal has come yet. Taking the signal out
        // leaves the spy empty for the next call. Its first argument tells whether the value was
        // found.
        const auto find = [&](const QString &value, bool fromCurrent) {
            search->find(account, value, fromCurrent);
            if (finished.isEmpty()) {
                EXPECT_TRUE(finished.wait(10000));
            }
            return finished.takeFirst().at(0).toBool();
        };
        grid_.setCurrentRow(0);
        EXPECT_TRUE(find(wanted.toLower(), false)); // the case does not matter
        EXPECT_EQ(grid_.currentRow(), first);
        grid_.setCurrentRow(last - 1);
        // The last six characters are enough: the search also matches a part of the displayed
        // text.
        EXPECT_TRUE(find(wanted.right(6), true));
        EXPECT_EQ(grid_.currentRow(), last);
        EXPECT_FALSE(find(QStringLiteral("нет такого"), false));
        // A search without a hit leaves the cursor on the row it was on.
        EXPECT_EQ(grid_.currentRow(), last);
        EXPECT_EQ(search->value(), QStringLiteral("нет такого"));
    }
}

TEST_F(PaymentList, ExportWritesEveryRowWithNumberCells) {
    BoxRecorder boxes;
    // /bin/true ends at once and does nothing, so it can stand in as the program named by this
    // variable.
    qputenv("TARV_SPREADSHEET", "/bin/true");
    grid_.ExpXMLExecute();
    // Unset before the first ASSERT, since a failing one leaves the test at once and the variable
    // would stay set for later tests.
    qunsetenv("TARV_SPREADSHEET");
    EXPECT_TRUE(boxes.texts.isEmpty());
    ASSERT_FALSE(ExportFiles().isEmpty());
    QFile file(ExportFiles().last());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QDomDocument doc;
    // The second argument turns on namespace processing, which the lookups with
    // elementsByTagNameNS and attributeNS need.
    ASSERT_TRUE(doc.setContent(&file, true));
    const QString ss = QStringLiteral("urn:schemas-microsoft-com:office:spreadsheet");
    const QDomNodeList rowsXml = doc.elementsByTagNameNS(ss, QStringLiteral("Row"));
    // 40 payments and one row of titles.
    EXPECT_EQ(rowsXml.size(), 41);
    // The cells follow the visible columns, so the position of the amount is its index in this
    // list and not its column in the data set.
    const QVector<int> cols = grid_.visibleColumns();
    const int amountPos = int(cols.indexOf(column(QStringLiteral("PAYM8AMOUNT"))));
    ASSERT_GE(amountPos, 0);
    // Row 0 holds the titles, so row 1 is the first payment, the one read from ds_ below.
    const QDomElement cell = rowsXml.at(1)
                                 .toElement()
                                 .elementsByTagNameNS(ss, QStringLiteral("Cell"))
                                 .at(amountPos)
                                 .toElement();
    EXPECT_EQ(cell.attributeNS(ss, QStringLiteral("StyleID")), QStringLiteral("Summ_style"));
    const QDomElement data = cell.firstChildElement(QStringLiteral("Data"));
    EXPECT_EQ(data.attributeNS(ss, QStringLiteral("Type")), QStringLiteral("Number"));
    // the amount as the list shows it, in the shortest form with a dot
    const double amount = ds_->value(0, column(QStringLiteral("PAYM8AMOUNT"))).toDouble();
    // Rounded to two places first and then written without trailing zeros: 1234.50 gives "1234.5"
    // and 1000.00 gives "1000".
    EXPECT_EQ(data.text(), QString::number(QString::number(amount, 'f', 2).toDouble(), 'f',
                                           QLocale::FloatingPointShortest));
}

TEST_F(PaymentList, DeleteCommitsOnlyItsOwnDelete) {
    BoxRecorder boxes;
    db::Query history(*s_);
    history.execute(QStringLiteral("delete from PAYHST"));
    // Ends the transaction, so that the first delete runs with no other work pending; the case
    // with pending work follows below.
    s_->commit();
    // Read before the delete, because row 0 is a different payment afterwards.
    const QVariant firstKey = ds_->value(0, column(key_));
    grid_.setCurrentRow(0);
    grid_.DeletteExecute();
    EXPECT_EQ(boxes.texts, QStringList{QStringLiteral("Удалить запись?")});
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from PAYM")).toInt(), 39);

    // Work of another window is pending on the shared session: the grid's delete neither
    // commits nor undoes it.
    db::Query pending(*s_);
    pending.execute(QStringLiteral("update PAYM set PRIORITY = 7 where ID_PAYM = %1")
                        .arg(ds_->value(1, column(key_)).toLongLong()));
    // The precondition of this half: without an open transaction the delete would take the same
    // path as the first one.
    ASSERT_TRUE(s_->inTransaction());
    // Row 2, while the pending update holds row 1. In PostgreSQL a delete of the updated row from
    // another session would wait for its lock.
    const QVariant secondKey = ds_->value(2, column(key_));
    grid_.setCurrentRow(2);
    grid_.DeletteExecute();
    // The other window's transaction is still open after the delete; the rollback then removes the
    // priority 7, which shows that the delete had not committed it either.
    EXPECT_TRUE(s_->inTransaction());
    s_->rollback();
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from PAYM where PRIORITY = 7")).toInt(), 0);
    const int left = scalar(QStringLiteral("select count(*) from PAYM where ID_PAYM = %1")
                                .arg(secondKey.toLongLong()))
                         .toInt();
    if (testdb::postgresLane()) {
        EXPECT_EQ(left, 0); // deleted and committed on a session of its own
    } else {
        // The embedded database has one writer: the delete waits, fails and is reported.
        EXPECT_EQ(left, 1);
        EXPECT_TRUE(boxes.texts.last().size() > 0);
    }
    // The first delete outlives the rollback, so it had been committed by itself.
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from PAYM where ID_PAYM = %1")
                         .arg(firstKey.toLongLong()))
                  .toInt(),
              0);
}

TEST_F(PaymentList, AutoRefreshCountsDownAndStandsStillWhileBusy) {
    QStandardPaths::setTestModeEnabled(true);
    // The process id keeps the settings of test runs going on at the same time apart.
    grid_.SettingsKey =
        QStringLiteral("formsdb-autorefresh-%1").arg(QCoreApplication::applicationPid());
    // Removes the stored settings when the test ends, also when an ASSERT leaves it early.
    struct Forget {
        QString key;
        ~Forget() {
            QSettings(QStringLiteral("Veltrona"), QStringLiteral("Tarvoltine"))
                .remove(QStringLiteral("2.1/") + key);
        }
    } forget{grid_.SettingsKey};
    int refreshes = 0;
    // The counter takes the place of the real refresh, so the test sees how often it is triggered
    // and the list itself is not queried.
    grid_.setHandler(grid_.Refrech(), [&] { ++refreshes; });
    grid_.AutoRefr()->setEnabled(true);
    grid_.LoadAutoRefresh();
    GridAutoRefresh *refresh = grid_.autoRefresh();
    auto *sec10 = grid_.findChild<QAction *>(QStringLiteral("Sec10"));
    ASSERT_NE(sec10, nullptr);
    // Nothing is stored under the new key yet, so these are the defaults: 30 seconds chosen,
    // switched off.
    EXPECT_EQ(refresh->chosen(), 30);
    EXPECT_FALSE(refresh->isOn());
    // Choosing a period only marks it; the refresh starts with the AutoRefr command below.
    sec10->trigger();
    EXPECT_TRUE(sec10->isChecked());
    grid_.execute(grid_.AutoRefr());
    ASSERT_TRUE(refresh->isOn());
    EXPECT_EQ(refresh->period(), 10);
    // The ticks are given by hand. Nine of them take the countdown from 10 to 1, and no refresh is
    // due yet.
    for (int tick = 1; tick <= 9; ++tick)
        refresh->tick();
    EXPECT_EQ(refreshes, 0);
    EXPECT_EQ(refresh->countdown(), 1);
    // Busy is a global flag, so it is set for this one tick only. The tick passes without lowering
    // the countdown.
    Busy = true;
    refresh->tick();
    Busy = false;
    EXPECT_EQ(refresh->countdown(), 1);
    // The tenth tick that counts triggers the refresh and starts the countdown again at 10.
    refresh->tick();
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(refresh->countdown(), 10);
    EXPECT_EQ(grid_.statusBar()->currentMessage(), QStringLiteral("До обновления: 10"));
    grid_.SaveAutoRefresh();

    // A second grid with the same key takes over both the period and the switched-on state from
    // the settings.
    TFGrid other;
    other.SettingsKey = grid_.SettingsKey;
    other.AutoRefr()->setEnabled(true);
    other.LoadAutoRefresh();
    EXPECT_TRUE(other.autoRefresh()->isOn());
    EXPECT_EQ(other.autoRefresh()->period(), 10);
    // The same command switches off again, and period() then gives 0 instead of the chosen 10.
    other.execute(other.AutoRefr());
    EXPECT_FALSE(other.autoRefresh()->isOn());
    EXPECT_EQ(other.autoRefresh()->period(), 0);
}

class LongList : public PaymentList {
protected:
    // More than the 10000 rows at which the question comes, so that reading the whole list has to
    // pass it.
    int documents() const override { return 12000; }
};

// "Нет" stops the fetch and the export goes on over the rows received; "Отмена" abandons the
// command that was fetching (the export writes no file, Ctrl+End leaves the current row); after
// "Да" Ctrl+End reaches the last row of the whole list.
TEST_F(LongList, FetchQuestionStopsCancelsOrGoesOn) {
    BoxRecorder boxes;
    grid_.AttachFetchPrompt();
    qputenv("TARV_SPREADSHEET", "/bin/true");
    const QString question = QStringLiteral("Уже получена выборка из 10000 записей.\nПродолжать?");

    boxes.answer = forms::AnswerNo;
    grid_.ExpXMLExecute();
    EXPECT_EQ(boxes.texts, QStringList{question});
    const int fetched = ds_->fetchedRows();
    // The fetch halts at the number named in the question and takes no further row after "Нет".
    EXPECT_EQ(fetched, 10000);
    EXPECT_EQ(grid_.statusBar()->currentMessage(),
              QStringLiteral("Получено записей: ") + QString::number(fetched));
    ASSERT_FALSE(ExportFiles().isEmpty());
    QFile file(ExportFiles().last());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // One row of titles comes on top of the payments.
    EXPECT_EQ(file.readAll().count("<ss:Row>"), fetched + 1);

    // From the top again: a refresh would read the rows received once more and ask at once, so
    // the list is opened anew and the question comes during the command.
    boxes.answer = forms::AnswerCancel;
    // Closes the list and opens it again with only its first rows. The ASSERT inside leaves just
    // this lambda: a failure is reported, but the test goes on.
    const auto reopen = [this] {
        ds_->close();
        ds_->open();
        QApplication::processEvents();
        ASSERT_LT(ds_->fetchedRows(), 10000);
    };
    reopen();
    // The number of files before the command, since the export answered with "Нет" has already
    // written one.
    const qsizetype exports = ExportFiles().size();
    grid_.ExpXMLExecute();
    EXPECT_EQ(ExportFiles().size(), exports);
    // The recorder keeps the texts of the whole test, so the expected size grows by one with each
    // question: 2 here, then 3, 4 and 5.
    EXPECT_EQ(boxes.texts.size(), 2);
    qunsetenv("TARV_SPREADSHEET");

    reopen();
    grid_.setCurrentRow(3);
    // Sent as a key press, so the test takes the same way through the view as the user does.
    QTest::keyClick(grid_.dbGrid(), Qt::Key_End, Qt::ControlModifier);
    QApplication::processEvents();
    EXPECT_EQ(grid_.currentRow(), 3);
    EXPECT_EQ(boxes.texts.size(), 3);

    // The view reading on as it is scrolled down stops where it was asked: "Нет" keeps the
    // 10 000 rows.
    boxes.answer = forms::AnswerNo;
    reopen();
    grid_.show();
    // The limit of 200 keeps the test from running forever if the fetch never stops. Each scroll
    // to the bottom makes the view ask for more rows.
    for (int i = 0; i < 200 && !grid_.gridModel()->fetchStopped(); ++i) {
        grid_.dbGrid()->scrollToBottom();
        QApplication::processEvents();
    }
    EXPECT_EQ(boxes.texts.size(), 4);
    EXPECT_EQ(ds_->fetchedRows(), 10000);
    grid_.hide();

    boxes.answer = forms::AnswerYes;
    // Starts afresh after the stop above. The refresh and the Ctrl+End together add a single
    // question.
    grid_.RefrechExecute();
    QApplication::processEvents();
    grid_.setCurrentRow(0);
    QTest::keyClick(grid_.dbGrid(), Qt::Key_End, Qt::ControlModifier);
    QApplication::processEvents();
    EXPECT_EQ(ds_->fetchedRows(), 12000);
    EXPECT_EQ(grid_.currentRow(), 11999);
    EXPECT_EQ(boxes.texts.size(), 5);
}

// The list's search on a worker session over 12 000 rows, of which the list holds its first
// block: the row is found, the list fetched on to it, and the cursor put on it.
class LongListSearch : public LongList {
protected:
    // The base SetUp has to run first: it provides the database, the grid and the open list that
    // the pool logon and column() rely on.
    void SetUp() override {
        LongList::SetUp();
        pool_.setLogon(db_->database(), db_->schema(), {}, {});
        grid_.setPool(&pool_);
        account_ = column(QStringLiteral("PAYM8PAYERACCOUNT"));
    }
    // The account of the row at the position in the list's order, read by the database.
    QString accountAt(int row) {
        // Ordering by the key stands for the list's own order. The offset counts from 0 like the
        // grid's rows, so position 11999 is the last of 12000.
        db::Query q(*s_, QStringLiteral("select PAYERACCOUNT from PAYM order by ID_PAYM "
                                        "limit 1 offset :R"));
        q.bind(QStringLiteral("R"), row);
        return q.scalar(q.sql()).toString();
    }
    // The progress bar can only be visible in a window that is shown. An ASSERT that fails in here
    // leaves this helper and not the calling test.
    void showActive() {
        grid_.show();
        QApplication::setActiveWindow(&grid_);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&grid_));
    }

    db::Pool pool_;
    // Set in SetUp, once the list is open.
    int account_ = -1;
};

TEST_F(LongListSearch, FindsFirstMiddleAndLastRowOrSaysNotFound) {
    BoxRecorder boxes;
    grid_.AttachFetchPrompt();
    boxes.answer = forms::AnswerYes;
    showActive();
    GridSearch *search = grid_.search();
    QSignalSpy finished(search, &GridSearch::finished);
    struct Case {
        int row; // -1: not there
        QStringList boxes;
    };
    const QString question = QStringLiteral("Уже получена выборка из 10000 записей.\nПродолжать?");
    // Rows 0 and 6000 lie below the limit of 10000 and are reached without a question. Row 11999
    // makes the list fetch past the limit, so the question comes once. A value that is not there
    // gives only the message.
    const Case cases[] = {
        {0, {}}, {6000, {}}, {11999, {question}}, {-1, {QStringLiteral("Значение не найдено")}}};
    for (const Case &c : cases) {
        boxes.texts.clear();
        const QString value = c.row >= 0 ? accountAt(c.row) : QStringLiteral("нет такого");
        // The starting row. Finding row 0 from here shows that the search begins at the top of the
        // list, and a search without a hit has to leave the cursor here.
        grid_.setCurrentRow(3);
        // The find dialog, as the user fills it in.
        onModal<QDialog>([&](QDialog *d) {
            d->findChild<QComboBox *>(QStringLiteral("cbField"))
                ->setCurrentText(grid_.displayLabel(account_));
            d->findChild<QLineEdit *>(QStringLiteral("edValue"))->setText(value);
            d->accept();
        });
        search->execute();
        // The search may end during execute() or later; waiting after the signal has come would
        // run into the timeout.
        if (finished.isEmpty()) {
            EXPECT_TRUE(finished.wait(20000)) << c.row;
        }
        // Each search reports its end exactly once, whether it found something or not.
        ASSERT_EQ(finished.size(), 1) << c.row;
        EXPECT_EQ(finished.takeFirst().at(0).toBool(), c.row >= 0);
        EXPECT_EQ(grid_.currentRow(), c.row >= 0 ? c.row : 3);
        EXPECT_EQ(boxes.texts, c.boxes) << c.row;
        EXPECT_FALSE(search->isRunning());
        EXPECT_TRUE(
            grid_.statusBar()->findChild<QWidget *>(QStringLiteral("pbSearch"))->isHidden());
    }
}

// Esc stops the search while the worker looks through the rows and while the list fetches on
// to the row found: the cursor stays, and nothing moves it afterwards.
TEST_F(LongListSearch, EscapeStopsTheSearchAndTheCursorStays) {
    showActive();
    GridSearch *search = grid_.search();
    QSignalSpy finished(search, &GridSearch::finished);
    // The account of the last row, so that both the worker and the list have as far to go as
    // possible before Esc arrives.
    const QString last = accountAt(11999);
    // Checks what both ways of stopping have in common: one report with the result false, the
    // cursor still on row 5, and the message of the broken-off search. Taking the signal out also
    // leaves the spy empty for the second half.
    const auto settled = [&] {
        QTest::qWait(300); // a late answer of the worker would arrive meanwhile
        EXPECT_EQ(finished.size(), 1);
        EXPECT_FALSE(finished.takeFirst().at(0).toBool());
        EXPECT_EQ(grid_.currentRow(), 5);
        EXPECT_FALSE(search->isRunning());
        EXPECT_EQ(grid_.statusBar()->currentMessage(), QStringLiteral("Поиск прерван"));
    };

    // While the worker looks.
    grid_.setCurrentRow(5);
    search->find(account_, last, false);
    // find() has returned while the worker is still looking; without this state the Esc below
    // would stop nothing.
    ASSERT_TRUE(search->isRunning());
    auto *progress = grid_.statusBar()->findChild<QWidget *>(QStringLiteral("pbSearch"));
    ASSERT_NE(progress, nullptr);
    EXPECT_TRUE(progress->isVisible());
    QTest::keyClick(grid_.dbGrid(), Qt::Key_Escape);
    EXPECT_TRUE(progress->isHidden());
    settled();

    // While the list fetches on: Esc at its first block.
    bool pressed = false;
    // Sends Esc from within the fetch itself. Blocks that arrive when no search is running, or
    // after the key was pressed once, are passed over.
    const QMetaObject::Connection atBlock = QObject::connect(ds_, &db::DataSet::rowsFetched, [&] {
        if (pressed || !search->isRunning())
            return;
        // Set before the key press, so a further block reported while the key is handled does not
        // send Esc again.
        pressed = true;
        QTest::keyClick(grid_.dbGrid(), Qt::Key_Escape);
    });
    search->find(account_, last, false);
    EXPECT_TRUE(finished.wait(20000));
    QObject::disconnect(atBlock);
    EXPECT_TRUE(pressed);
    // The fetch broke off on its way and did not run on to the end of the list.
    EXPECT_LT(ds_->fetchedRows(), 12000);
    ASSERT_EQ(finished.size(), 1);
    settled();
}

} // namespace

TEST_F(PaymentList, FreeSqlLineReadsOnlyTheListsOwnColumns) {
    BoxRecorder boxes;
    // Each line goes through the dialog's SQL field in turn. The line with exists has to stay the
    // first of the refused ones, because the full message compared after the loop is the one it
    // causes.
    const struct {
        const char *line;
        const char *refused; // the word the message names; none for an accepted line
    } cases[] = {
        {"PAYM.AMOUNT > 100 AND upper(PAYM.NUMREFERDOC) LIKE '1%'", nullptr},
        {"PAYM.PRIORITY IN (1, 2) OR NOT PAYM.ID_SERROR IS NULL", nullptr},
        {"coalesce(PAYM.PRIORITY, 0) BETWEEN 1 AND 3 AND length(trim(PAYM.PAYERACCOUNT)) = 20",
         nullptr},
        {"abs(round(PAYM.AMOUNT)) >= 0 AND substr(PAYM.PAYERACCOUNT, 1, 5) <> '40703'", nullptr},
        {"PAYM.VALUEDATE >= date_trunc('month', PAYM.VALUEDATE)", nullptr},
        {"PAYM.NODEID = 1 AND (PAYM.AMOUNT * 2 - 1) / 3 > 0", nullptr}, // not shown, still its own
        {"exists (select 1 from USERS u where u.USERNICK = 'admin')", "exists"},
        {"PAYM.AMOUNT > (select 0)", "select"},
        {"nextval('SEQUENCE_PAYM') > 0", "nextval"},
        {"pg_sleep(100) IS NULL", "pg_sleep"},
        {"pg_catalog.pg_sleep(1) IS NULL", "pg_catalog.pg_sleep"},
        {"PAYM.AMOUNT > 0; delete from PAYM", ";"},
        {"PAYM.AMOUNT > 0 -- x", "--"},
        {"PAYM.AMOUNT > 0 /* x */", "/*"},
        {"USERS.PAROL IS NULL", "USERS.PAROL"},
        {"PAROL IS NULL", "PAROL"},
        {"PAYM.AMOUNT::text = '1'", "::"},
        {"current_user = 'admin'", "current_user"},
        {"PAYM.AMOUNT > 0 UNION select 1", "UNION"},
        {"PAYM.NUMREFERDOC = 'x", "кавычка ' в позиции 20 не закрыта"},
    };
    QString firstRefusal;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const QString line = QString::fromUtf8(c.line);
        // Still contains the last accepted line. A refused line must leave that filter in force,
        // so text and row count are compared with these values and not with the unfiltered list.
        const QString before = ds_->sql();
        const int rowsBefore = rows();
        boxes.texts.clear();
        onModal<TscrFilter>([&](TscrFilter *f) {
            f->Edit1->setText(line);
            f->Button3Click();
        });
        grid_.filter()->execute();
        if (!c.refused) {
            EXPECT_TRUE(boxes.texts.isEmpty()) << boxes.texts.join(QLatin1Char('|')).toStdString();
            // An accepted line goes into the query as it was typed.
            EXPECT_TRUE(ds_->sql().contains(line));
            // The same line serves as the condition of a direct count, which works because its
            // columns belong to PAYM.
            EXPECT_EQ(QString::number(rows()), expectedCount(*s_, line));
            continue;
        }
        ASSERT_EQ(boxes.texts.size(), 1);
        if (firstRefusal.isEmpty())
            firstRefusal = boxes.texts[0];
        const QString refused = QString::fromUtf8(c.refused);
        // A refused word appears in double quotes in the message. The open quotation mark is
        // reported by its position instead, counted from 1: "PAYM.NUMREFERDOC" takes 16
        // characters, then come a space, the equals sign and a space, so the mark is character 20.
        EXPECT_TRUE(boxes.texts[0].contains(refused.startsWith(QStringLiteral("кавычка"))
                                                ? refused
                                                : QLatin1Char('"') + refused + QLatin1Char('"')))
            << boxes.texts[0].toStdString();
        EXPECT_EQ(ds_->sql(), before);
        EXPECT_EQ(rows(), rowsBefore);
    }
    EXPECT_EQ(firstRefusal,
              QStringLiteral("Выражение SQL фильтра не принято: недопустимо \"exists\". В "
                             "выражении можно использовать только столбцы списка, значения, "
                             "операторы сравнения, логические и арифметические операторы, LIKE, "
                             "IN, BETWEEN, IS NULL, скобки и функции upper, lower, trim, substr, "
                             "length, coalesce, abs, round, date_trunc, to_char."));
}

TEST_F(PaymentList, RowWithoutVersionIsDeletedAlsoBesidePendingWork) {
    BoxRecorder boxes;
    db::Query q(*s_);
    q.execute(QStringLiteral("delete from PAYHST"));
    // In SQL a comparison with null by "=" is never true, so a delete that matched the version in
    // that way alone would find no row.
    q.execute(QStringLiteral("update PAYM set VERSIONREC = null"));
    s_->commit();
    // The list has to hold the null versions; the rows read before the update still carry the old
    // ones.
    ds_->refresh();
    // Both keys are read now, because the first delete moves the rows up by one.
    const qint64 first = ds_->value(0, column(key_)).toLongLong();
    const qint64 second = ds_->value(1, column(key_)).toLongLong();
    auto present = [this](qint64 id) {
        return scalar(QStringLiteral("select count(*) from PAYM where ID_PAYM = %1").arg(id))
            .toInt();
    };
    grid_.setCurrentRow(0);
    grid_.DeletteExecute();
    EXPECT_EQ(present(first), 0);

    // Work of another window is pending: the delete runs on a session of its own there.
    q.execute(QStringLiteral("update PAYM set PRIORITY = 7 where ID_PAYM = %1").arg(second + 1));
    // The pending update is on the key second + 1, so it does not lock the row about to be
    // deleted.
    ASSERT_TRUE(s_->inTransaction());
    grid_.setCurrentRow(0);
    // After the first delete the former row 1 stands at the top, so the cursor on row 0 means the
    // second payment.
    ASSERT_EQ(ds_->value(0, column(key_)).toLongLong(), second);
    boxes.texts.clear();
    grid_.DeletteExecute();
    // Undoes only the other window's update. A delete committed on its own session is not touched
    // by it, which the check for PostgreSQL below relies on.
    s_->rollback();
    if (testdb::postgresLane()) {
        // Nothing but the usual question: an empty version raises no message about a changed row.
        EXPECT_EQ(boxes.texts, QStringList{QStringLiteral("Удалить запись?")});
        EXPECT_EQ(present(second), 0);
    } else {
        // The embedded database has one writer: the delete is refused, not taken for a change.
        EXPECT_EQ(present(second), 1);
        EXPECT_FALSE(boxes.texts.join(QLatin1Char('|')).contains(QStringLiteral("изменена")));
    }
}
