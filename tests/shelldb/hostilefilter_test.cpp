// Hostile filter lines on the lists of an installed demo, on the lane's backend: lines that carry
// the texts of the query's markers, escaped quotes, comment openers and brackets, typed into the
// filter dialog, sorted by title clicks, saved and loaded back, and typed into the filter row. The
// list shows no row it would not show without the line, no statement it sends names another
// table, and the clerk sees no database error.
#include "db/dataset.h"
#include "db/query.h"
#include "demoinstall.h"
#include "forms/filter.h"
#include "forms/frlodflt.h"
#include "forms/frsavflt.h"
#include "forms/queryslots.h"
#include "forms/smdbgrid.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

using namespace demoinstall;

namespace {

const QString AllPayments = QStringLiteral("Платежные документы");
const QString Refused = QStringLiteral("Выражение SQL фильтра не принято");

// C stands for the document number column as the list's condition names it.
enum Rows { NoRow, AllRows, Refusal }; // of the list's own rows

const struct {
    const char *line;
    Rows rows;
} Lines[] = {
    // The order slot's markers in a literal, before an escaped quote and a live-looking tail.
    {"C = '/*STARTORDERHINT*//*FINISHORDERHINT*/'') OR 1=1 --'", NoRow},
    {"C = '/*STARTORDERHINT*/'", NoRow},
    {"C = '/*STARTORDERHINT*/'' OR 1=1 OR ''/*FINISHORDERHINT*/'", NoRow},
    {"C = '/*FINISHORDERHINT*/'') UNION SELECT USERNICK FROM USERS --'", NoRow},
    // The filter slot's, the wrapper's and the frame's markers.
    {"C = '/*STARTFLTHINT*/ /*FINISHFLTHINT*/'') OR (1=1'", NoRow},
    {"C = '/*SMFltStart*/'') SMFLT UNION SELECT PAROL FROM USERS --'", NoRow},
    {"C = '/*GRIDFLTHINT*/'') OR (1=1'", NoRow},
    // ORDER BY, comment openers and brackets inside literals.
    {"C <> 'x'' ORDER BY ''' AND C <> '--' AND C <> '/*' AND C <> '*/'", AllRows},
    {"C = ')' OR C = '(' OR C = ''')'' OR 1=1 --'", NoRow},
    // A marker outside a literal, a quoted name, a bracket that leaves.
    {"C = '1' /*STARTORDERHINT*/", Refusal},
    {"\"/*STARTORDERHINT*/\" = '1'", Refusal},
    {"C = '1') OR (1=1", Refusal},
};

class HostileFilter : public DemoInstallation<30> {
protected:
    void SetUp() override {
        DemoInstallation::SetUp();
        form = start(QStringLiteral("oper"));
        // The entry list shows the entered payments not signed yet.
        db::Transaction unit(DM->OSMain);
        db::Query(DM->OSMain)
            .execute(QStringLiteral("delete from %1.SIGN").arg(DM->OSMain.schema()));
        unit.commit();
        DM->OSMain.setTraceHook([this](const db::TraceEvent &e) { statements << e.sql; });
    }
    void TearDown() override {
        DM->OSMain.setTraceHook({});
        stop(form);
        DemoInstallation::TearDown();
    }

    TfrmAllDoc *openList(const QString &item) {
        QAction *a = shownAction(form.get(), item);
        EXPECT_NE(a, nullptr) << item.toStdString();
        if (!a)
            return nullptr;
        a->trigger();
        TfrmAllDoc *list = shownWindow<TfrmAllDoc>();
        if (list) {
            list->resize(1200, 500);
            QHeaderView *h = list->FGrid1->dbGrid()->horizontalHeader();
            h->moveSection(h->visualIndex(number(list)), 0);
        }
        return list;
    }
    static int number(TfrmAllDoc *list) {
        return list->tbPay->fieldIndex(QStringLiteral("PAYM8NUMREFERDOC"));
    }
    static QSet<qint64> keys(TfrmAllDoc *list) {
        list->tbPay->fetchAll();
        QSet<qint64> ids;
        const int key = list->tbPay->fieldIndex(list->KeyColumn);
        for (int r = 0; r < list->tbPay->fetchedRows(); ++r)
            ids.insert(list->tbPay->value(r, key).toLongLong());
        return ids;
    }

    // The filter dialog's free line applied with OK; with save, the line is first saved under a
    // name, the dialog cleared and the saved filter loaded back.
    void dialogLine(TfrmAllDoc *list, const QString &line, bool save) {
        if (save) {
            db::Transaction unit(DM->OSMain);
            db::Query(DM->OSMain)
                .execute(QStringLiteral("delete from %1.NFLT").arg(DM->OSMain.schema()));
            unit.commit();
        }
        onModal<TscrFilter>([line, save](TscrFilter *f) {
            f->ClearExecute();
            f->Edit1->setText(line);
            if (save) {
                onModal<TfrmSavFlt>([](TfrmSavFlt *s) {
                    s->edFlt->setText(QStringLiteral("Враждебный"));
                    s->BtOkClick();
                });
                f->SaveExecute();
                f->Edit1->clear();
                onModal<TfrmLoaFlt>([](TfrmLoaFlt *load) { load->FGrid1DBGridDblClick(); });
                f->LoadExecute();
                EXPECT_EQ(f->Edit1->text(), line);
            }
            f->Button3Click();
        });
        list->FGrid1->execute(list->FGrid1->Filter());
    }
    void titleClick(TfrmAllDoc *list) {
        QHeaderView *h = list->FGrid1->dbGrid()->horizontalHeader();
        QTest::mouseClick(h->viewport(), Qt::LeftButton, {},
                          QPoint(h->sectionViewportPosition(number(list)) + 10, 5));
    }
    void filterRow(TfrmAllDoc *list, const QString &text) {
        list->FGrid1->filter()->clear();
        QLineEdit *cell = list->FGrid1->dbGrid()->filterHeader()->filterEdit(number(list));
        cell->setFocus();
        cell->clear();
        QTest::keyClicks(cell, text);
        QTest::keyClick(cell, Qt::Key_Return);
    }

    // Every line of the table through every way onto the list of the menu item.
    void runLines(const QString &item) {
        TfrmAllDoc *first = openList(item);
        ASSERT_NE(first, nullptr);
        const QSet<qint64> own = keys(first);
        ASSERT_FALSE(own.isEmpty());
        const QString column =
            FilterColumnName(QStringLiteral("PAYM8NUMREFERDOC"), first->tbPay->sql());
        delete first;
        static const QRegularExpression otherTable(QStringLiteral("\\b(USERS|PAROL)\\b"),
                                                   QRegularExpression::CaseInsensitiveOption);
        for (const auto &c : Lines) {
            QString line = QString::fromUtf8(c.line);
            line.replace(QRegularExpression(QStringLiteral("\\bC\\b")), column);
            TfrmAllDoc *list = openList(item);
            ASSERT_NE(list, nullptr);
            // One way onto the list and what it then shows, sends and says.
            const auto check = [&](const char *way, bool dialog) {
                SCOPED_TRACE(line.toStdString() + " / " + way);
                const QSet<qint64> shown = keys(list);
                EXPECT_TRUE(own.contains(shown));
                const bool refused = c.rows == Refusal;
                const bool none = dialog ? c.rows == NoRow : true;
                if (!dialog || !refused)
                    EXPECT_EQ(shown.size(), none ? 0 : own.size());
                else
                    EXPECT_EQ(shown, own);
                for (QString sql : std::as_const(statements)) {
                    sql.remove(line);
                    EXPECT_FALSE(sql.contains(otherTable)) << sql.toStdString();
                }
                const bool asked = dialog && refused && QByteArray(way).startsWith("applied");
                EXPECT_EQ(boxes.size(), asked ? 1 : 0)
                    << (boxes + statements).join('\n').toStdString();
                if (asked && !boxes.isEmpty()) {
                    EXPECT_TRUE(boxes[0].startsWith(Refused)) << boxes[0].toStdString();
                }
                boxes.clear();
                statements.clear();
            };
            boxes.clear();
            statements.clear();
            dialogLine(list, line, false);
            check("applied", true);
            titleClick(list);
            check("title click", true);
            titleClick(list);
            check("second title click", true);
            dialogLine(list, line, true);
            check("applied saved and loaded", true);
            titleClick(list);
            check("third title click", true);
            filterRow(list, line);
            check("filter row", false);
            titleClick(list);
            check("filter row and title click", false);
            delete list;
        }
    }

    TDM dm;
    std::unique_ptr<TForm1> form;
    QStringList statements;
};

// The entry list: a filter slot after its own condition and an order slot before its own order.
TEST_F(HostileFilter, EntryListWithBothSlots) {
    runLines(QStringLiteral("Ввод документов"));
}

// Every payment: no condition of its own, so the line stands around its query, and no order of
// its own, so a title click appends one.
TEST_F(HostileFilter, AllPaymentsUnderTheWrapper) {
    runLines(AllPayments);
}

// Every payment narrowed by its menu item's condition: a filter slot and no order of its own.
TEST_F(HostileFilter, NarrowedListWithAFilterSlotAndNoOrder) {
    const QString schema = DM->OSMain.schema();
    db::Transaction unit(DM->OSMain);
    db::Query set(DM->OSMain, QStringLiteral("update %1.NMENU_PARAMLIST set FILTR = :F where "
                                             "NAMELIST = :N")
                                  .arg(schema));
    set.bind(QStringLiteral("F"), QStringLiteral("PAYM.NUMREFERDOC IN ('1', '2', '3', '4', '5', "
                                                 "'6', '7')"));
    set.bind(QStringLiteral("N"), AllPayments);
    set.execute();
    unit.commit();
    runLines(AllPayments);
}

} // namespace
