// The filters of the clerk's entry list on a demo installation with its sample payments: the
// filter dialog's free line, a saved filter and the filter row under the titles only narrow
// what the list shows, a line that could leave its brackets or names no column of the list is
// refused in Russian, and the filter row stays under its columns through a sort and filters
// each column as it shows its values.
#include "core/datamodule.h"
#include "db/dataset.h"
#include "db/query.h"
#include "demoinstall.h"
#include "documents/frmaket.h"
#include "forms/filter.h"
#include "forms/frlodflt.h"
#include "forms/frsavflt.h"
#include "forms/smdbgrid.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QSet>
#include <QTest>

using namespace demoinstall;

namespace {

class ListFilter : public DemoInstallation<30> {
protected:
    // The list of the menu item as the clerk opens it from his main window.
    TfrmAllDoc *openList(const QString &item) {
        QAction *a = shownAction(form.get(), item);
        EXPECT_NE(a, nullptr) << item.toStdString();
        if (!a)
            return nullptr;
        a->trigger();
        TfrmAllDoc *list = shownWindow<TfrmAllDoc>();
        if (list)
            list->tbPay->fetchAll();
        return list;
    }
    // The payment keys the list shows.
    static QSet<qint64> keys(TfrmAllDoc *list) {
        list->tbPay->fetchAll();
        QSet<qint64> ids;
        const int key = list->tbPay->fieldIndex(list->KeyColumn);
        for (int r = 0; r < list->tbPay->fetchedRows(); ++r)
            ids.insert(list->tbPay->value(r, key).toLongLong());
        return ids;
    }
    int payments() {
        return db::Query(DM->OSMain)
            .scalar(QStringLiteral("select count(*) from %1.PAYM").arg(DM->OSMain.schema()))
            .toInt();
    }
    // The filter dialog's free line applied with OK; the boxes shown on the way.
    QStringList filterLine(TfrmAllDoc *list, const QString &line) {
        boxes.clear();
        onModal<TscrFilter>([line](TscrFilter *f) {
            f->ClearExecute();
            f->Edit1->setText(line);
            f->Button3Click();
        });
        list->FGrid1->execute(list->FGrid1->Filter());
        return boxes;
    }
    // The grid column of the payment column (its alias is PAYM8 and the column).
    static int column(TfrmAllDoc *list, const char *name) {
        return list->tbPay->fieldIndex(QStringLiteral("PAYM8") + QLatin1String(name));
    }

    void SetUp() override {
        DemoInstallation::SetUp();
        form = start(QStringLiteral("oper"));
        // The entry list shows the entered payments not signed yet: the sample payments'
        // signatures are not the subject here.
        db::Transaction unit(DM->OSMain);
        db::Query(DM->OSMain)
            .execute(QStringLiteral("delete from %1.SIGN").arg(DM->OSMain.schema()));
        unit.commit();
    }
    void TearDown() override {
        stop(form);
        DemoInstallation::TearDown();
    }

    TDM dm;
    std::unique_ptr<TForm1> form;
};

// Every line the dialog accepts narrows the entry list: a line that would widen it shows the
// list's own rows and nothing outside them; a saved filter comes back the same way.
TEST_F(ListFilter, FreeLineAndSavedFilterOnlyNarrowTheEntryList) {
    TfrmAllDoc *list = openList(QStringLiteral("Ввод документов"));
    ASSERT_NE(list, nullptr);
    const QSet<qint64> own = keys(list);
    ASSERT_EQ(own.size(), 10); // the entered payments of 30, none signed
    ASSERT_EQ(payments(), 30);
    const struct {
        const char *line;
        int rows; // -1: the list's own rows
    } cases[] = {
        {"PAYM.AMOUNT > 0 OR 1=1", -1},
        {"1=1 OR PAYM.ID_SSTATE <> 0", -1},
        {"PAYM.NUMREFERDOC = '1' OR PAYM.NUMREFERDOC = '2' OR PAYM.NUMREFERDOC = '4'", 2},
        {"(PAYM.NUMREFERDOC = '2') OR (PAYM.NUMREFERDOC = '3')", 0},
        {"NUMREFERDOC IN ('1', '7') OR PAYM.ID_SSTATE IS NULL", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_TRUE(filterLine(list, QString::fromUtf8(c.line)).isEmpty())
            << boxes.join('\n').toStdString();
        const QSet<qint64> shown = keys(list);
        EXPECT_TRUE(own.contains(shown));
        EXPECT_EQ(shown.size(), c.rows < 0 ? own.size() : c.rows);
    }

    // A saved filter whose line would widen the list comes back through the load dialog and
    // narrows it as the typed line does.
    const QString xml = QStringLiteral(
        "<?xml version=\"1.0\"?><Filter><SQL><Value>PAYM.PRIORITY &lt;&gt; 0 OR 1=1</Value>"
        "</SQL></Filter>");
    {
        TfrmSavFlt save(DM->OSMain);
        save.Prepare(CurrentUserId, list->FGrid1->SettingsKey, 0, true, QString(), xml);
        save.edFlt->setText(QStringLiteral("Все"));
        save.BtOkClick();
        ASSERT_EQ(save.result(), QDialog::Accepted) << boxes.join('\n').toStdString();
    }
    list->FGrid1->filter()->clear();
    boxes.clear();
    onModal<TscrFilter>([](TscrFilter *f) {
        onModal<TfrmLoaFlt>([](TfrmLoaFlt *load) { load->FGrid1DBGridDblClick(); });
        f->LoadExecute();
        EXPECT_EQ(f->Edit1->text(), QStringLiteral("PAYM.PRIORITY <> 0 OR 1=1"));
        f->Button3Click();
    });
    list->FGrid1->execute(list->FGrid1->Filter());
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join('\n').toStdString();
    EXPECT_EQ(keys(list), own);
    EXPECT_TRUE(list->tbPay->sql().contains(QStringLiteral("AND ((PAYM.PRIORITY <> 0 OR 1=1))")))
        << list->tbPay->sql().toStdString();
}

// A line that could leave its brackets, or that names a column the list's query does not have,
// is refused with a Russian message before the database sees it; the list stays as it was.
TEST_F(ListFilter, LinesThatLeaveTheirBracketsOrNameNoColumnAreRefused) {
    TfrmAllDoc *list = openList(QStringLiteral("Ввод документов"));
    ASSERT_NE(list, nullptr);
    const QSet<qint64> own = keys(list);
    const QString brackets =
        QStringLiteral("Выражение SQL фильтра не принято: скобки не парные. Каждой открывающей "
                       "скобке \"(\" должна соответствовать закрывающая \")\" после неё.");
    const auto refusedWord = [](const char *word) {
        return QStringLiteral("Выражение SQL фильтра не принято: недопустимо \"%1\".")
            .arg(QString::fromUtf8(word));
    };
    const auto noColumn = [](const char *name) {
        return QStringLiteral("Выражение SQL фильтра не принято: в списке нет столбца \"%1\". В "
                              "выражении можно использовать только столбцы списка.")
            .arg(QString::fromUtf8(name));
    };
    const struct {
        const char *line;
        QString message; // the whole message, or its beginning
    } cases[] = {
        {"1=1) OR (1=1", brackets},
        {"PAYM.AMOUNT > 0) OR (PAYM.AMOUNT > 0", brackets},
        {"(PAYM.AMOUNT > 0", brackets},
        {"PAYM.AMOUNT > 0 OR 1=1 --", refusedWord("--")},
        {"PAYM.AMOUNT > 0 /* ) */", refusedWord("/*")},
        {"PAYM.AMOUNT > 0; delete from PAYM", refusedWord(";")},
        {"PAYM.NUMREFERDOC = ') OR (1=1",
         QStringLiteral("Выражение SQL фильтра не принято: кавычка ' в позиции 20 не закрыта. "
                        "Текст в кавычках должен заканчиваться такой же кавычкой.")},
        {"PAYM.NUMREFERDOC = \"A", QStringLiteral("Выражение SQL фильтра не принято: кавычка \" "
                                                  "в позиции 20 не закрыта.")},
        {"PAYM.NOSUCH > 1", noColumn("PAYM.NOSUCH")},
        // the subquery of the list's own condition reads SIGN: its columns are not the list's
        {"KEYID IS NULL", noColumn("KEYID")},
        {"g.KEYID IS NULL", noColumn("g.KEYID")},
        // a column the list selects is named by its table in a list with a filter slot
        {"PAYM8AMOUNT > 15000", noColumn("PAYM8AMOUNT")},
        // a column of two of the list's tables is written with its table
        {"ID_SSTATE IS NULL",
         QStringLiteral("Выражение SQL фильтра не принято: столбец \"ID_SSTATE\" есть в "
                        "нескольких таблицах списка.")},
    };
    const QString sql = list->tbPay->sql();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const QStringList shown = filterLine(list, QString::fromUtf8(c.line));
        ASSERT_EQ(shown.size(), 1) << shown.join('\n').toStdString();
        EXPECT_TRUE(shown[0].startsWith(c.message)) << shown[0].toStdString();
        EXPECT_EQ(list->tbPay->sql(), sql);
        EXPECT_EQ(keys(list), own);
    }

    // The list of every payment has no filter slot: the line stands around its query, where the
    // columns are those it selects. A table's column is refused by name, not by the database.
    delete list;
    TfrmAllDoc *all = openList(QStringLiteral("Платежные документы"));
    ASSERT_NE(all, nullptr);
    ASSERT_EQ(keys(all).size(), 30);
    QStringList shown = filterLine(all, QStringLiteral("PAYM.AMOUNT > 15000"));
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0], noColumn("PAYM.AMOUNT"));
    EXPECT_EQ(keys(all).size(), 30);
    EXPECT_TRUE(filterLine(all, QStringLiteral("PAYM8AMOUNT > 15000 OR 1=1")).isEmpty())
        << boxes.join('\n').toStdString();
    EXPECT_EQ(keys(all).size(), 30);
    EXPECT_TRUE(filterLine(all, QStringLiteral("PAYM8NUMREFERDOC = '2'")).isEmpty());
    EXPECT_EQ(keys(all).size(), 1);
}

// Each cell of the filter row stands under its column after the columns are moved, resized and
// hidden and the list is sorted by a title click, and a value typed there filters that column
// as it shows its values: "1" under the document number finds document 1, an amount as shown
// finds it too, a word under the amount is refused in Russian. Return in a cell opens no card.
TEST_F(ListFilter, FilterRowFollowsItsColumnsAndFiltersAsTheyShow) {
    TfrmAllDoc *list = openList(QStringLiteral("Ввод документов"));
    ASSERT_NE(list, nullptr);
    list->resize(1200, 500);
    TSMDBGrid *grid = list->FGrid1->dbGrid();
    FilterHeader *header = grid->filterHeader();
    const int number = column(list, "NUMREFERDOC");
    const int amount = column(list, "AMOUNT");
    const int payer = column(list, "PAYERACCOUNT");
    ASSERT_GE(number, 0);
    ASSERT_GE(amount, 0);
    EXPECT_EQ(list->FGrid1->displayLabel(number).trimmed(), QStringLiteral("Номер документа"));
    const auto aligned = [&] {
        QStringList wrong;
        for (int c = 0; c < header->count(); ++c) {
            QLineEdit *e = header->filterEdit(c);
            if (!e)
                return QStringLiteral("no cell under column %1").arg(c);
            if (header->isSectionHidden(c)) {
                if (e->isVisible())
                    wrong << QStringLiteral("%1 shown while hidden").arg(c);
                continue;
            }
            const QRect want(header->sectionViewportPosition(c) + 1, e->y(),
                             header->sectionSize(c) - 2, e->height());
            if (!e->isVisible() || e->geometry() != want)
                wrong << QStringLiteral("%1 at %2+%3, column at %4+%5")
                             .arg(c)
                             .arg(e->x())
                             .arg(e->width())
                             .arg(want.x())
                             .arg(want.width());
        }
        return wrong.join(QStringLiteral("; "));
    };
    QCoreApplication::processEvents();
    EXPECT_EQ(aligned().toStdString(), "");

    // The number column moved to the end and widened, the payer's account hidden.
    header->moveSection(header->visualIndex(number), header->count() - 1);
    header->resizeSection(number, 150);
    header->hideSection(payer);
    QCoreApplication::processEvents();
    EXPECT_EQ(aligned().toStdString(), "");

    // Sorted by a click on the number's title: the rows come in the new order and the cells
    // stay where the columns are.
    const QPoint title(header->sectionViewportPosition(number) + 20, 5);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, title);
    QCoreApplication::processEvents();
    ASSERT_TRUE(list->tbPay->sql().contains(QStringLiteral("PAYM8NUMREFERDOC")))
        << list->tbPay->sql().toStdString();
    EXPECT_EQ(header->visualIndex(number), header->count() - 1);
    EXPECT_EQ(header->sectionSize(number), 150);
    EXPECT_TRUE(header->isSectionHidden(payer));
    EXPECT_EQ(aligned().toStdString(), "");
    list->tbPay->fetchAll();
    EXPECT_EQ(list->tbPay->value(0, number).toString(), QStringLiteral("1"));

    // "1" typed under the number finds document 1 alone. Return applies the cell's value and
    // stays in it: it opens no card of the current row.
    QString cards;
    const auto typeAndReturn = [&](QLineEdit *cell, const QString &text) {
        cell->setFocus();
        // Key by key with its text: the amount as shown and the word are not all ASCII.
        for (const QChar ch : text)
            QTest::sendKeyEvent(QTest::Click, cell, Qt::Key_unknown, QString(ch), Qt::NoModifier);
        onModal<TfrmMaket>(
            [&cards](TfrmMaket *card) {
                cards += QStringLiteral("a card opened; ");
                card->reject();
            },
            20);
        QTest::keyClick(cell, Qt::Key_Return);
        QTest::qWait(400); // the watch for a card runs out
    };
    QLineEdit *numberCell = header->filterEdit(number);
    typeAndReturn(numberCell, QStringLiteral("1"));
    EXPECT_EQ(cards.toStdString(), "");
    list->tbPay->fetchAll();
    ASSERT_EQ(list->tbPay->fetchedRows(), 1) << boxes.join('\n').toStdString();
    EXPECT_EQ(list->tbPay->value(0, number).toString(), QStringLiteral("1"));
    const QString shownAmount =
        list->FGrid1->gridModel()->index(0, amount).data().toString(); // as the grid shows it
    EXPECT_EQ(aligned().toStdString(), "");

    // The amount as the grid shows it finds the same document without the number.
    numberCell->selectAll();
    QTest::keyClick(numberCell, Qt::Key_Backspace);
    typeAndReturn(numberCell, QString());
    list->tbPay->fetchAll();
    EXPECT_EQ(list->tbPay->fetchedRows(), 10);
    QLineEdit *amountCell = header->filterEdit(amount);
    typeAndReturn(amountCell, shownAmount);
    list->tbPay->fetchAll();
    ASSERT_EQ(list->tbPay->fetchedRows(), 1) << shownAmount.toStdString();
    EXPECT_EQ(list->tbPay->value(0, number).toString(), QStringLiteral("1"));

    // A text that is no amount is refused in Russian; the list shows its rows without it.
    boxes.clear();
    amountCell->selectAll();
    typeAndReturn(amountCell, QStringLiteral("много"));
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0], QStringLiteral("Значение \"много\" не подходит для столбца \"%1\": нужно "
                                       "число.")
                            .arg(list->FGrid1->displayLabel(amount).trimmed()));
    list->tbPay->fetchAll();
    EXPECT_EQ(list->tbPay->fetchedRows(), 10);
    EXPECT_EQ(cards.toStdString(), "");
}

} // namespace
