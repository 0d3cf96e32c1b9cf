// The document card over the fixture's forms: editors named after their columns show and write
// the record, saving with its checks and log line, the close question, next and back, and the
// preview of a form.
#include "docfixture.h"

#include "db/dataset.h"
#include "forms/forms.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMap>
#include <QTest>
#include <QTimer>
#include <QToolBar>

namespace {

// Answers the card's boxes from a script (OK when it runs out) and keeps "caption|text".
struct Boxes {
    // The hook captures this, so a Boxes has to stay where it was built for as long as a box can
    // come up, and it must exist before the call that raises the box.
    explicit Boxes(QList<int> script = {}) : answers(std::move(script)) {
        forms::SetBoxHook([this](const QString &text, const QString &caption, int) {
            shown << caption + QLatin1Char('|') + text;
            // Each box uses up one scripted answer; with the script {AnswerNo} the first box gets
            // No and a second one gets OK.
            return answers.isEmpty() ? int(forms::AnswerOk) : answers.takeFirst();
        });
    }
    // The hook is emptied here because its lambda points into this object, which is about to go.
    ~Boxes() { forms::SetBoxHook({}); }
    QList<int> answers;
    // One entry per box, in the order they came up. Tests compare the whole list, so a surplus or
    // repeated box fails them too.
    QStringList shown;
};

// Runs the action on the modal card once its loop has started.
void whenModal(std::function<void(TfrmMaket *)> action) {
    // The zero timer fires only when an event loop runs. Call whenModal before the blocking call
    // that opens the card: the action then runs inside that card's own loop.
    QTimer::singleShot(0, [action] {
        // The assertion returns from this lambda alone, so without a modal card of the right type
        // the action is skipped and the test goes on.
        auto *card = qobject_cast<TfrmMaket *>(QApplication::activeModalWidget());
        ASSERT_TRUE(card);
        // QPointer turns null when the card is destroyed, so the later timer does not touch a card
        // that closed and went in time.
        QPointer<TfrmMaket> alive(card);
        action(card);
        // A card the action left open fails the test instead of waiting for ever.
        QTimer::singleShot(2000, [alive] {
            if (alive) {
                ADD_FAILURE() << "the card stayed open";
                // The qualified call goes straight to QDialog::done and past any override in the
                // card class, so a stuck card can be ended from here without going through its own
                // closing code.
                alive->QDialog::done(QDialog::Rejected);
            }
        });
    });
}

} // namespace

// Fixture for the tests that open, fill and save a card. It adds the card's installation to the
// database fixture and offers helpers that look at both ends of an edit: the editor on the card
// and the row in the table.
class DocCardTest : public DocTest {
protected:
    void SetUp() override {
        DocTest::SetUp();
        InstallDocumentCard();
    }
    // The links are shared state reached through a function, so they are reset to their defaults
    // before the base fixture is taken down, and no test inherits those of the one before.
    void TearDown() override {
        documentCardLinks() = DocumentCardLinks{};
        DocTest::TearDown();
    }
    // A document of the leaf form whose fields are all editable in edit mode 2.
    TDoc *openEditable(qint64 id) {
        // The failed open is an EXPECT and not an ASSERT, because an ASSERT cannot be used in a
        // function that returns a value.
        TDoc *doc = AcquireDoc(LeafForm, 0, 0);
        EXPECT_TRUE(doc->Open(id, 0)) << doc->LastError.toStdString();
        // Has to happen before BuildLayout: the layout reads IsEdit when it makes the editors, so
        // a later change shows only after another layout.
        for (auto &f : doc->Fields)
            f->IsEdit = 1;
        return doc;
    }
    // Reads NOTE1 by SQL and not through the document's data set, so an edit that is still pending
    // in the card does not show up here.
    QString note1(qint64 id) {
        return scalar(QStringLiteral("select NOTE1 from %1 where ID_PAYM = %2")
                          .arg(table("PAYX1"))
                          .arg(id))
            .toString();
    }
    // Gives null when the card has no line edit of that name, which the last test of a moved
    // document or a missing field can check directly.
    static QLineEdit *edit(QWidget *card, const char *name) {
        return card->findChild<QLineEdit *>(QLatin1String(name));
    }
};

TEST_F(DocCardTest, CardShowsTheDocumentsValuesInNamedEditors) {
    makePayment(501, 1, QStringLiteral("примечание"));
    DM->OSMain.commit();
    TDoc *doc = AcquireDoc(LeafForm, 0, 0);
    ASSERT_TRUE(doc->Open(501, 0));
    TfrmMaket card(doc, 2);
    card.BuildLayout();
    EXPECT_EQ(card.windowTitle(), QStringLiteral("5 / 77  Leaf"));
    // An editor's name is the table and the column joined by the character 8: PAYX18NOTE1 is NOTE1
    // of table PAYX1, and PAYM8NODEPAYMENTID is NODEPAYMENTID of PAYM.
    auto *note1 = card.findChild<QLineEdit *>(QStringLiteral("PAYX18NOTE1"));
    auto *note2 = card.findChild<QLineEdit *>(QStringLiteral("PAYX28NOTE2"));
    auto *node = card.findChild<QLineEdit *>(QStringLiteral("PAYM8NODEPAYMENTID"));
    ASSERT_TRUE(note1 && note2 && node);
    EXPECT_EQ(note1->text(), QStringLiteral("примечание"));
    EXPECT_EQ(note2->text(), QStringLiteral("примечание"));
    EXPECT_EQ(node->text(), QStringLiteral("77"));
    // The status panel of a payment: state code and name.
    EXPECT_EQ(edit(&card, "edStaNum")->text(), QStringLiteral("1"));
    EXPECT_EQ(edit(&card, "edSta")->text(), QStringLiteral("S1"));
    // Edit mode 2: ISEDIT 0 read-only, 1 editable; a calculated field is always read-only.
    for (int isEdit : {0, 1}) {
        doc->FieldByName(QStringLiteral("PAYX18NOTE1"))->IsEdit = isEdit;
        card.BuildLayout();
        // The editor is looked up again after each layout, since the layout replaces the editors
        // and a pointer taken earlier may no longer be valid.
        auto *e = card.findChild<QLineEdit *>(QStringLiteral("PAYX18NOTE1"));
        ASSERT_TRUE(e);
        EXPECT_EQ(e->isReadOnly(), isEdit == 0) << isEdit;
    }
    // IsEdit was changed for NOTE1 alone; this field comes from the state's name and shows the
    // same S1 as the status panel.
    auto *calc = card.findChild<QLineEdit *>(QStringLiteral("SSTATE8TEXT"));
    ASSERT_TRUE(calc);
    EXPECT_TRUE(calc->isReadOnly());
    EXPECT_EQ(calc->text(), QStringLiteral("S1"));
    // A second layout replaces the first: one editor per field, no labels left over.
    const int labels = card.findChildren<QLabel *>().size();
    card.BuildLayout();
    EXPECT_EQ(card.findChildren<QLabel *>().size(), labels);
    // findChildren also returns widgets that are merely queued for deletion, so the old editors
    // must have left the card by the time BuildLayout returns.
    EXPECT_EQ(card.findChildren<QLineEdit *>(QStringLiteral("PAYX18NOTE1")).size(), 1);
    // Clearing InUse hands the document back to the pool. It comes last because another AcquireDoc
    // may take the document from then on.
    doc->InUse = false;
}

// Fields that stand in another order than the form's field list: the first focus is the first
// field of the list that takes input and Tab follows the list, whatever stands where, passing
// over a read-only field.
TEST_F(DocCardTest, FocusAndTabFollowTheFormsFieldList) {
    makePayment(506, 1, QStringLiteral("x"));
    DM->OSMain.commit();
    TDoc *doc = openEditable(506);
    // Ordered by their tops the fields would run NOTE2 (12), NOTE1 (16), the two at 60 and then
    // AMOUNT (100). The expected order is taken from doc->Fields instead, so a layout that sorts
    // by position is caught.
    const QMap<QString, QPoint> at = {{QStringLiteral("PAYM8NODEPAYMENTID"), {10, 60}},
                                      {QStringLiteral("PAYX28NOTE2"), {240, 12}},
                                      {QStringLiteral("PAYX18NOTE1"), {10, 16}},
                                      {QStringLiteral("PAYM8PRIORITY"), {240, 60}},
                                      {QStringLiteral("PAYM8AMOUNT"), {10, 100}}};
    QStringList listed; // the shown fields that take input, in the field list's order
    for (auto &f : doc->Fields) {
        const QString name = f->column();
        // A field that is not in the map is hidden; its position becomes 0,0, the default of
        // value(), which does not matter while it is not shown.
        f->IsVisible = at.contains(name);
        f->Left = at.value(name).x();
        f->Top = at.value(name).y();
        // AMOUNT is shown but read-only, so it has a place on the card and none in the expected
        // Tab order.
        f->IsEdit = name == u"PAYM8AMOUNT" ? 0 : 1;
        if (f->IsVisible && f->IsEdit)
            listed << name;
    }
    // Five fields are placed and one of them is read-only, which leaves four. Another count means
    // that a name in the map is missing from the form, and the comparison below would prove less
    // than it seems to.
    ASSERT_EQ(listed.size(), 4);
    TfrmMaket card(doc, 2);
    card.BuildLayout();
    ASSERT_TRUE(card.firstEditable());
    EXPECT_EQ(card.firstEditable()->objectName(), listed.first());
    QStringList order;
    QWidget *w = card.firstEditable();
    // The focus chain is a ring, hence the limit of 200 steps. Collecting goes on to a fifth name
    // on purpose: if the read-only AMOUNT took focus, it would be added and the comparison would
    // fail.
    for (int i = 0; i < 200 && order.size() < 5; ++i, w = w->nextInFocusChain())
        if (at.contains(w->objectName()) && w->focusPolicy() != Qt::NoFocus &&
            !order.contains(w->objectName()))
            order << w->objectName();
    EXPECT_EQ(order, listed);
    doc->InUse = false;
}

TEST_F(DocCardTest, ModelessCardThroughTheDocumentsEntryPoint) {
    makePayment(502);
    DM->OSMain.commit();
    TDoc *doc = AcquireDoc(LeafForm, 0, 0);
    ASSERT_TRUE(doc->Open(502, 0));
    // The modeless call returns at once with 0 and leaves the open card in doc->Card, from where
    // the test takes it.
    EXPECT_EQ(ShowDocumentCard(doc, 0), 0);
    auto *card = qobject_cast<TfrmMaket *>(doc->Card);
    ASSERT_TRUE(card);
    // isVisibleTo asks whether the panel would show together with the card, so the answer does not
    // depend on the card being on the screen.
    EXPECT_TRUE(card->statusPanel()->isVisibleTo(card));
    EXPECT_GE(card->width(), 664 + 25 + 5);
    // The status panel's labels end before the control that follows them, in any font.
    QWidget *panel = card->statusPanel();
    for (const auto &[label, next] :
         {std::pair{"Label3", "edStaNum"}, std::pair{"Label1", "edPrio"},
          std::pair{"Label2", "edDat"}, std::pair{"Label4", "edError"},
          std::pair{"Label5", "edComment"}}) {
        QWidget *l = panel->findChild<QWidget *>(QLatin1String(label));
        QWidget *n = panel->findChild<QWidget *>(QLatin1String(next));
        ASSERT_TRUE(l && n) << label;
        // Both rectangles are in the coordinates of their parent, so the comparison holds for
        // siblings. QRect::right() is left + width - 1: a label at 0 with width 10 ends at 9 and
        // may touch a control that starts at 10.
        EXPECT_LT(l->geometry().right(), n->geometry().left()) << label;
    }
    // An unchanged document closes without a question.
    Boxes boxes;
    card->close();
    // A widget deleted through deleteLater goes only when its event is handled. No event loop runs
    // here, so the event is delivered by hand before the check that doc->Card was cleared.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(boxes.shown.isEmpty());
    EXPECT_EQ(doc->Card, nullptr);
    doc->InUse = false;
}

TEST_F(DocCardTest, TypingWritesTheRecordAndSaveStoresIt) {
    makePayment(503);
    DM->OSMain.commit();
    TDoc *doc = openEditable(503);
    TfrmMaket card(doc, 2);
    card.BuildLayout();
    card.show();
    // Save follows the state of the record: off while nothing has changed, on after the first
    // typed key, off again after a successful save.
    EXPECT_FALSE(card.Save->isEnabled());
    QLineEdit *e = edit(&card, "PAYX18NOTE1");
    ASSERT_TRUE(e);
    e->selectAll();
    QTest::keyClicks(e, QStringLiteral("novoe"));
    // The field has not been left yet, so the value reaches the data set with the typing itself
    // and not on leaving the editor.
    EXPECT_EQ(doc->DataSet->state(), db::DataSet::State::Edit);
    EXPECT_EQ(doc->DataSet->value(QStringLiteral("PAYX18NOTE1")).toString(),
              QStringLiteral("novoe"));
    EXPECT_TRUE(card.Save->isEnabled());
    // A value set by a lookup or macro shows in the editor.
    doc->DataSet->setValue(QStringLiteral("PAYX28NOTE2"), QStringLiteral("из макроса"));
    EXPECT_EQ(edit(&card, "PAYX28NOTE2")->text(), QStringLiteral("из макроса"));

    Boxes boxes;
    // Goes through the action and not SaveDocument, so it also covers the link between the two; a
    // disabled action would ignore trigger() and the stored value would stay the old one.
    card.Save->trigger();
    EXPECT_TRUE(boxes.shown.isEmpty()) << boxes.shown.join(';').toStdString();
    EXPECT_EQ(note1(503), QStringLiteral("novoe"));
    EXPECT_FALSE(card.Save->isEnabled());
    EXPECT_TRUE(RefreshRequested);
    // The log line belongs to new documents; saving an existing one must not write it.
    EXPECT_FALSE(logged(QStringLiteral("Введен новый документ")));
    doc->InUse = false;
}

TEST_F(DocCardTest, NewDocumentChecksRequiredFieldsAndLogsItsIdOnce) {
    TDoc *doc = AcquireDoc(LeafForm, 0, 0);
    // Id 0 opens a new record: the data set is in the Insert state until the first successful
    // save, after which doc->DocId holds the id used in the log line.
    ASSERT_TRUE(doc->Open(0, 0));
    for (auto &f : doc->Fields)
        f->IsEdit = 1;
    // The field is marked as required before the layout and the first show, because its colour is
    // checked right after them.
    doc->FieldByName(QStringLiteral("PAYX18NOTE1"))->IsReq = true;
    TfrmMaket card(doc, 2);
    card.BuildLayout();
    card.show();
    EXPECT_TRUE(card.windowTitle().endsWith(QStringLiteral(" (Новый)")));
    QLineEdit *e = edit(&card, "PAYX18NOTE1");
    ASSERT_TRUE(e);
    // The empty required field shows its colour once the card is shown.
    EXPECT_EQ(e->palette().color(QPalette::Base), QColor(255, 160, 122));
    {
        // The block ends the script's life early, so the hook is gone before the saves that
        // follow, which are expected to succeed.
        Boxes boxes;
        EXPECT_FALSE(card.SaveDocument());
        EXPECT_EQ(boxes.shown,
                  QStringList{QStringLiteral("Ошибка|Не заполнены обязательные поля")});
        // A refused save leaves the new record pending, so the user can fill in the field and save
        // the same document again.
        EXPECT_EQ(doc->DataSet->state(), db::DataSet::State::Insert);
    }
    QTest::keyClicks(e, QStringLiteral("x"));
    EXPECT_NE(e->palette().color(QPalette::Base), QColor(255, 160, 122));
    ASSERT_TRUE(card.SaveDocument()) << doc->LastError.toStdString();
    const QString line =
        QStringLiteral("Введен новый документ ИД = %1, ИД формы %2").arg(doc->DocId).arg(LeafForm);
    EXPECT_EQ(logLines.filter(line).size(), 1);
    // The editor pointer from before the save is used again, so saving must not rebuild the
    // editors. The second key lands after the first, and the stored text becomes "xy".
    QTest::keyClicks(e, QStringLiteral("y"));
    ASSERT_TRUE(card.SaveDocument()) << doc->LastError.toStdString();
    // The second save updates a record that already exists, so the count over all ids stays at
    // one.
    EXPECT_EQ(logLines.filter(QStringLiteral("Введен новый документ")).size(), 1);
    EXPECT_EQ(note1(doc->DocId), QStringLiteral("xy"));
    doc->InUse = false;
}

// A text that is no value of its field's type, or does not fill the field's edit mask, is
// refused when the field is left and again at saving, naming the field; nothing is stored and the
// typed text stays for correction.
TEST_F(DocCardTest, BadInputIsRefusedOnLeavingAndSavingAndNothingIsStored) {
    makePayment(506);
    DM->OSMain.commit();
    const QString amount = QStringLiteral("ожидается сумма, не более двух знаков после запятой");
    const QString mask = QStringLiteral("значение не соответствует маске ввода");
    struct Case {
        const char *field;
        // Type 4 is checked as an amount and type 5 as a date; the cases of type 1 are refused for
        // their mask.
        int type;
        const char *mask;
        const char *typed;
        // It differs from the typed text where the mask drops a key: the letter A does not fit a
        // digit position, so the editor keeps the 19 digits before it, one short of the mask.
        const char *kept; // what the editor holds
        QString expected;
    };
    // The amounts fail for letters and for three digits after the comma, the date because February
    // has no 31st, and the last text because it has 8 digits for a mask of 9. The amount and date
    // editors take the keys as typed; the refusal comes from the check.
    const Case cases[] = {
        {"PAYM8AMOUNT", 4, "", "12abc,5", "12abc,5", amount},
        {"PAYM8AMOUNT", 4, "", "5237,459", "5237,459", amount},
        {"PAYM8CURRSTATEDATE", 5, "", "31.02.2026", "31.02.2026",
         QStringLiteral("ожидается дата в виде ДД.ММ.ГГГГ")},
        {"PAYX28NOTE2", 1, "00000000000000000000;0;_", "4070281000000000000A",
         "4070281000000000000", mask},
        {"PAYX18NOTE1", 1, "000000000;0;_", "04452500", "04452500", mask},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.typed);
        TDoc *doc = openEditable(506);
        Field *f = doc->FieldByName(QLatin1String(c.field));
        ASSERT_TRUE(f);
        // The type and the mask are changed on the document's field before the layout, so that the
        // editor is built with them.
        f->typefield = c.type;
        f->Mask = QLatin1String(c.mask);
        TfrmMaket card(doc, 2);
        card.BuildLayout();
        card.show();
        QLineEdit *e = edit(&card, c.field);
        ASSERT_TRUE(e);
        e->setFocus();
        e->selectAll();
        QTest::keyClicks(e, QString::fromUtf8(c.typed));
        EXPECT_EQ(e->text(), QString::fromUtf8(c.kept));
        // The three-argument form of arg() replaces its places in one go, so a percent sign in a
        // typed text would not be taken for another place.
        const QString message = QStringLiteral("Ошибка|Неверное значение поля \"%1\" (%2): %3")
                                    .arg(f->TEXT, QString::fromUtf8(c.kept), c.expected);
        Boxes boxes;
        // Called directly in place of moving the focus, so the check on leaving does not depend on
        // the window system giving the card focus.
        card.FieldExit(e);
        EXPECT_EQ(boxes.shown, QStringList{message});
        EXPECT_FALSE(card.SaveDocument());
        // The list now holds the message twice: the refusal on leaving is not remembered as
        // settled, and saving checks the field anew.
        EXPECT_EQ(boxes.shown, (QStringList{message, message}));
        EXPECT_EQ(e->text(), QString::fromUtf8(c.kept));
        // The count is 1 only if the rows in the three tables still hold what makePayment stored,
        // so one query covers whichever field the case typed into.
        const QVariant stored =
            scalar(QStringLiteral("select count(*) from %1 p, %2 x1, %3 x2 where p.ID_PAYM = 506 "
                                  "and x1.ID_PAYM = 506 and x2.ID_PAYM = 506 and p.AMOUNT = 10.5 "
                                  "and p.CURRSTATEDATE is null and x1.NOTE1 = 'n' and "
                                  "x2.NOTE2 = 'n'")
                       .arg(table("PAYM"), table("PAYX1"), table("PAYX2")));
        EXPECT_EQ(stored.toInt(), 1);
        // Drops the refused edit. The next case opens the same payment and must start from the
        // stored values.
        doc->DataSet->cancel();
        doc->InUse = false;
    }
}

// Amounts and dates look on the card as in the lists, also where the machine's locale is C, and
// the user types them in the same forms.
TEST_F(DocCardTest, AmountsAndDatesInRussianFormsWhateverTheLocale) {
    // A default-constructed QLocale is the default in force at this moment. It is kept so that the
    // last line can put it back for the tests that follow.
    const QLocale machine;
    QLocale::setDefault(QLocale::c());
    makePayment(507);
    db::Query q(DM->OSMain, QStringLiteral("update %1 set AMOUNT = 2095.58, CURRSTATEDATE = :DAY "
                                           "where ID_PAYM = 507")
                                .arg(table("PAYM")));
    q.bind(QStringLiteral("DAY"), QDate(2026, 12, 13));
    q.execute();
    DM->OSMain.commit();
    TDoc *doc = openEditable(507);
    // The types are set before the layout, since the test expects the editors to format the values
    // they are first filled with.
    doc->FieldByName(QStringLiteral("PAYM8AMOUNT"))->typefield = 4;
    doc->FieldByName(QStringLiteral("PAYM8CURRSTATEDATE"))->typefield = 5;
    TfrmMaket card(doc, 2);
    card.BuildLayout();
    card.show();
    QLineEdit *amount = edit(&card, "PAYM8AMOUNT");
    QLineEdit *day = edit(&card, "PAYM8CURRSTATEDATE");
    ASSERT_TRUE(amount && day);
    // The thousands are separated by a no-break space, U+00A0, and not by a plain one, so a
    // comparison with a typed space would fail.
    EXPECT_EQ(amount->text(), QStringLiteral("2\u00A0095,58"));
    EXPECT_EQ(day->text(), QStringLiteral("13.12.2026"));
    amount->selectAll();
    // The user types plain spaces and a single decimal digit; both are accepted, and the text is
    // stored as 1234567.8.
    QTest::keyClicks(amount, QStringLiteral("1 234 567,8"));
    day->selectAll();
    QTest::keyClicks(day, QStringLiteral("01.02.2027"));
    Boxes boxes;
    EXPECT_TRUE(card.SaveDocument()) << doc->LastError.toStdString();
    EXPECT_TRUE(boxes.shown.isEmpty()) << boxes.shown.join(';').toStdString();
    db::Query check(DM->OSMain, QStringLiteral("select AMOUNT, CURRSTATEDATE from %1 "
                                               "where ID_PAYM = 507")
                                    .arg(table("PAYM")));
    check.execute();
    ASSERT_TRUE(check.next());
    EXPECT_DOUBLE_EQ(check.field(0).toDouble(), 1234567.8);
    // The day comes first: 01.02.2027 is the first of February and not the second of January.
    EXPECT_EQ(check.field(1).toDateTime().date(), QDate(2027, 2, 1));
    doc->InUse = false;
    QLocale::setDefault(machine);
}

TEST_F(DocCardTest, CloseQuestionYesNoCancel) {
    makePayment(504);
    DM->OSMain.commit();
    struct Case {
        int answer;
        bool stays;
        const char *stored;
    };
    // The cases share payment 504, so their order matters: Cancel and No leave "n" in the table,
    // and Yes comes last because it changes the stored value to "z".
    for (const Case &c : {Case{forms::AnswerCancel, true, "n"}, Case{forms::AnswerNo, false, "n"},
                          Case{forms::AnswerYes, false, "z"}}) {
        TDoc *doc = openEditable(504);
        // The card is on the heap because it deletes itself on closing; the QPointer then tells
        // whether it closed or stayed.
        auto *card = new TfrmMaket(doc, 2);
        card->setAttribute(Qt::WA_DeleteOnClose);
        QPointer<TfrmMaket> alive(card);
        card->BuildLayout();
        card->show();
        QLineEdit *e = edit(card, "PAYX18NOTE1");
        e->selectAll();
        QTest::keyClicks(e, QStringLiteral("z"));
        Boxes boxes({c.answer});
        QTest::keyClick(card, Qt::Key_Escape);
        // Without this the card of the No and Yes cases could still exist when alive is checked,
        // as its deletion may only be queued.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(boxes.shown,
                  QStringList{QStringLiteral("Сообщение|Документ изменен, сохранить?")});
        EXPECT_EQ(bool(alive), c.stays) << c.answer;
        EXPECT_EQ(note1(504), QLatin1String(c.stored)) << c.answer;
        if (c.answer == forms::AnswerNo) {
            // The discarded edit is not left pending in the pooled document.
            EXPECT_EQ(doc->DataSet->state(), db::DataSet::State::Browse);
            EXPECT_EQ(doc->DataSet->value(QStringLiteral("PAYX18NOTE1")).toString(),
                      QStringLiteral("n"));
        }
        if (alive) {
            EXPECT_EQ(card->cardResult(), 0);
            // The Cancel case leaves the edit pending. It is dropped first, and the card is then
            // deleted instead of closed, so no second question comes up and the next case starts
            // from the stored row.
            doc->DataSet->cancel();
            delete card;
        }
        doc->InUse = false;
    }
}

TEST_F(DocCardTest, ModalCardAnswersNextBackOrNothing) {
    makePayment(505);
    DM->OSMain.commit();
    TDoc *doc = openEditable(505);
    Boxes boxes;
    // Next on an unchanged document closes at once with 1.
    whenModal([](TfrmMaket *card) {
        // The modal card shows its step bar; an action whose caption was passed in is enabled, and
        // the one with an empty caption is not.
        EXPECT_TRUE(card->TBStep->isVisibleTo(card));
        EXPECT_TRUE(card->Next->isEnabled());
        EXPECT_FALSE(card->Back->isEnabled());
        EXPECT_EQ(card->Next->text(), QStringLiteral("Провести"));
        card->Back->trigger(); // disabled: nothing
        EXPECT_TRUE(card->isVisible());
        card->Next->trigger();
    });
    EXPECT_EQ(ShowDocumentCardModal(doc, 2, QStringLiteral("Провести"), QString()), 1);
    // The calls answer 1 for next, 2 for back and 0 when the card is just closed. One document
    // serves all three, so each close must leave it usable for the next card.
    whenModal([](TfrmMaket *card) { card->BackExecute(); });
    EXPECT_EQ(ShowDocumentCardModal(doc, 2, QString(), QStringLiteral("Отказать")), 2);
    whenModal([](TfrmMaket *card) { QTest::keyClick(card, Qt::Key_Escape); });
    EXPECT_EQ(ShowDocumentCardModal(doc, 2, QString(), QString()), 0);
    EXPECT_TRUE(boxes.shown.isEmpty());
    EXPECT_EQ(doc->Card, nullptr);
    doc->InUse = false;
}

TEST_F(DocCardTest, PreviewIsReadOnlyAndWritesNothing) {
    // The count is taken before the preview and compared after it, which shows that the preview
    // inserts no payment.
    const QVariant before = scalar("select count(*) from " + table("PAYM"));
    Boxes boxes;
    whenModal([](TfrmMaket *card) {
        EXPECT_TRUE(card->isPreview());
        for (QLineEdit *e : card->fieldArea()->findChildren<QLineEdit *>()) {
            EXPECT_TRUE(e->isReadOnly()) << e->objectName().toStdString();
            EXPECT_EQ(e->palette().color(QPalette::Base), QColor(0xC0, 0xC0, 0xC0))
                << e->objectName().toStdString();
        }
        for (QAction *a : card->actions())
            EXPECT_FALSE(a->isEnabled()) << a->objectName().toStdString();
        // Keys could reach a handler that does not go through the disabled actions, so the
        // shortcuts are pressed as well; the card must still be open afterwards.
        for (QKeyCombination key : {Qt::CTRL | Qt::Key_S, Qt::CTRL | Qt::Key_P,
                                    QKeyCombination(Qt::Key_F2), QKeyCombination(Qt::Key_F8)})
            QTest::keySequence(card, QKeySequence(key));
        EXPECT_TRUE(card->isVisible());
        card->close();
    });
    PreviewForm(LeafForm);
    EXPECT_TRUE(boxes.shown.isEmpty()) << boxes.shown.join(';').toStdString();
    EXPECT_EQ(scalar("select count(*) from " + table("PAYM")), before);
    // A form whose table cannot be read: the log line and the message, no card.
    db::Query(DM->OSMain)
        .execute("update " + table("NTABLE") + " set NAME = 'NOSUCH' where ID_NTABLE = 4");
    DM->OSMain.commit();
    // Documents in the pool were built from the old table name, so they are released to make the
    // next preview read the form's description again.
    ReleaseAllDocs();
    // No whenModal is queued, as no card should open. The same Boxes is still in place and was
    // empty until now, so the single entry comes from this call.
    PreviewForm(SiblingForm);
    EXPECT_EQ(boxes.shown.size(), 1);
    EXPECT_TRUE(logged(QStringLiteral("Просмотр формы.")));
}
