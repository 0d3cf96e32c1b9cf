// The demo payment's card as the clerk sees it: fields that take input look editable, read-only
// ones silver, and nothing on the card covers anything else.
#include "listfixture.h"

#include "db/dataset.h"
#include "documents/frmaket.h"

#include <QAbstractScrollArea>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTest>
#include <QToolButton>
#include <algorithm>

namespace {

class DemoCard : public DemoListFixture {
protected:
    DemoCard() : DemoListFixture(1) {}
    void SetUp() override {
        DemoListFixture::SetUp();
        db::Query q(
            s(), QStringLiteral("select min(ID_PAYM), min(ID_NFORM) from %1").arg(table("PAYM")));
        q.execute();
        ASSERT_TRUE(q.next());
        doc = AcquireDoc(q.field(1).toInt(), 0, 0);
        ASSERT_TRUE(doc->Open(q.field(0).toLongLong(), 0)) << doc->LastError.toStdString();
    }
    void TearDown() override {
        if (doc)
            doc->InUse = false;
        DemoListFixture::TearDown();
    }
    TDoc *doc = nullptr;
};

// The colour the style paints inside an edit, away from its text and button.
QColor shownColor(QWidget *control) {
    const QImage image = control->grab().toImage();
    return image.pixelColor(image.width() - 30, image.height() / 2);
}

TEST_F(DemoCard, EditableFieldsLookEditableAndReadOnlyFieldsSilver) {
    const QColor editable = QApplication::palette().color(QPalette::Base);
    const QColor silver(0xC0, 0xC0, 0xC0);
    ASSERT_NE(editable, silver);
    struct Case {
        int editMode;
        const char *readOnlyField; // made read-only by its form in edit mode 2, or none
    };
    for (const Case &c : {Case{2, nullptr}, Case{2, "PAYM8PRIORITY"}, Case{0, nullptr}}) {
        for (auto &f : doc->Fields)
            f->IsEdit = 1;
        if (c.readOnlyField)
            doc->FieldByName(QLatin1String(c.readOnlyField))->IsEdit = 0;
        TfrmMaket card(doc, c.editMode);
        card.BuildLayout();
        card.show();
        QApplication::processEvents();
        int shown = 0;
        for (auto &f : doc->Fields) {
            auto *edit = qobject_cast<QLineEdit *>(f->Control);
            if (!edit)
                continue;
            ++shown;
            const bool readOnly = c.editMode == 0 || f->IsEdit == 0;
            SCOPED_TRACE(QStringLiteral("mode %1, %2").arg(c.editMode).arg(f->NAME).toStdString());
            // A field chosen from its book (the banks) takes no typing but is editable.
            EXPECT_EQ(card.acceptsInput(edit), !readOnly && !f->IsLkpOnly);
            EXPECT_EQ(shownColor(edit).name().toStdString(),
                      (readOnly ? silver : editable).name().toStdString());
        }
        EXPECT_EQ(shown, 10);
        card.hide();
    }
}

// Tab goes through the card's fields as the eye reads them, top down, passing over a read-only
// one: the form's field list is in that order, and Tab follows the list.
TEST_F(DemoCard, TabVisitsTheEditableFieldsTopDown) {
    for (auto &f : doc->Fields)
        f->IsEdit = 1;
    doc->FieldByName(QStringLiteral("PAYM8VALUEDATE"))->IsEdit = 0;
    TfrmMaket card(doc, 2);
    card.BuildLayout();
    card.show();
    QApplication::setActiveWindow(&card);
    QApplication::processEvents();
    // The card's activation gives the focus to the first field that takes input.
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("PAYM8NUMREFERDOC"));
    QStringList visited;
    QList<int> tops;
    for (int i = 0; i < 30; ++i) {
        QWidget *w = QApplication::focusWidget();
        ASSERT_NE(w, nullptr);
        if (!w->objectName().startsWith(QLatin1String("PAYM8")) ||
            visited.contains(w->objectName()))
            break;
        visited << w->objectName().mid(5);
        tops << w->mapTo(&card, QPoint(0, 0)).y();
        QTest::keyClick(w, Qt::Key_Tab);
    }
    EXPECT_EQ(visited,
              QStringList({"NUMREFERDOC", "DATEREFERDOC", "AMOUNT", "PAYERBANKID", "PAYERACCOUNT",
                           "RECEIVERBANKID", "RECEIVERACCOUNT", "PRIORITY", "PURPOSE"}));
    EXPECT_TRUE(std::is_sorted(tops.begin(), tops.end()));
}

// Every label, field and status item of the card stands clear of the others and inside the
// window; the field area shows whole without scrolling and the input date and time are not cut.
TEST_F(DemoCard, NothingOverlapsAndEverythingShowsWhole) {
    doc->IsDC = true; // the debit and information marks of the status panel are shown
    doc->IsInf = true;
    TfrmMaket card(doc, 2);
    card.BuildLayout();
    card.show();
    QApplication::processEvents();

    struct Item {
        QString name;
        QRect at;
    };
    QList<Item> items;
    for (QWidget *root : {card.fieldArea(), card.statusPanel()})
        for (QWidget *w : root->findChildren<QWidget *>()) {
            if (!w->isVisible() || qobject_cast<QLineEdit *>(w->parentWidget()))
                continue; // the buttons inside an edit are the edit's
            if (!qobject_cast<QLabel *>(w) && !qobject_cast<QLineEdit *>(w) &&
                !qobject_cast<QToolButton *>(w))
                continue;
            const QString name = w->objectName().isEmpty() && qobject_cast<QLabel *>(w)
                                     ? QStringLiteral("label ") + static_cast<QLabel *>(w)->text()
                                     : w->objectName();
            items << Item{name, QRect(w->mapTo(&card, QPoint(0, 0)), w->size())};
        }
    ASSERT_GE(items.size(), 18 + 15);
    for (qsizetype i = 0; i < items.size(); ++i) {
        EXPECT_TRUE(card.rect().contains(items[i].at)) << items[i].name.toStdString();
        for (qsizetype j = i + 1; j < items.size(); ++j)
            EXPECT_FALSE(items[i].at.intersects(items[j].at))
                << items[i].name.toStdString() << " and " << items[j].name.toStdString();
    }

    auto *area =
        qobject_cast<QAbstractScrollArea *>(card.fieldArea()->parentWidget()->parentWidget());
    ASSERT_NE(area, nullptr);
    EXPECT_FALSE(area->verticalScrollBar()->isVisible());
    EXPECT_FALSE(area->horizontalScrollBar()->isVisible());

    // The input date and time fit the room the style gives an edit's text (2 pixels each side).
    auto *edDat = card.statusPanel()->findChild<QLineEdit *>(QStringLiteral("edDat"));
    ASSERT_NE(edDat, nullptr);
    ASSERT_EQ(edDat->text().size(), 19); // "дд.мм.гггг чч:мм:сс"
    QStyleOptionFrame frame;
    frame.initFrom(edDat);
    frame.rect = edDat->rect();
    frame.lineWidth = edDat->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &frame, edDat);
    const QRect room = edDat->style()->subElementRect(QStyle::SE_LineEditContents, &frame, edDat);
    EXPECT_LE(edDat->fontMetrics().horizontalAdvance(edDat->text()), room.width() - 4);
}

} // namespace
