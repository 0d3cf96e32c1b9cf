// The step settings list and the step editor: the check of a row in its order with the groups
// it empties, the enabling by kind, and what OK writes.
#include "stepsfixture.h"

#include "db/dataset.h"
#include "steps/nstep.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <functional>

// Drives the step settings list and the editor through their widgets, then checks the dataset row,
// the message boxes and the saved table. Both forms work on one dataset, Tp_nStep, which belongs
// to the list, so the list is created first and destroyed last. newRow puts that dataset into
// insert and opens an editor on it. The row is then either cancelled or posted by the editor's OK.
class StepSettingsTest : public StepsTest {
protected:
    void SetUp() override {
        StepsTest::SetUp();
        s().context().userId = CurrentUserId; // the administrator, who holds the screen's right
        db::Query q(s());
        q.execute("insert into " + table("SSIGN") + " (CODE, TEXT) values (7, 'Контролер')");
        q.execute("insert into " + table("SACC") + " (CODE, TEXT) values (1, 'Счет клиента')");
        // stepKindId inserts a kind that the catalogue lacks. This has to happen before the forms
        // are created, because pick() fails on an id that a box does not offer.
        for (int code : {1, 3, 4, 10, 101, 102, 201})
            stepKindId(code);
        s().commit();
        list = std::make_unique<TFormG_nStep>();
        list->FormCreate();
    }
    void TearDown() override {
        // The editor was built on the list's dataset, so it goes first, and both go before the
        // base class closes the session.
        editor.reset();
        list.reset();
        StepsTest::TearDown();
    }
    // A new row in the editor, as New leaves it.
    TFormE_nStep &newRow() {
        list->Tp_nStep->insert();
        for (const char *f : {"ISBLK", "ISTREED", "DETAILREPORT"})
            list->Tp_nStep->setValue(QLatin1String(f), 0);
        editor = std::make_unique<TFormE_nStep>(list->Tp_nStep);
        editor->FormCreate();
        editor->show();
        return *editor;
    }
    // Chooses by the id stored with the item, not by its text. The function returns void because
    // ASSERT_GE needs that. A failed assertion leaves only pick(), and the calling test goes on.
    static void pick(QComboBox *box, qint64 id) {
        const int i = box->findData(id);
        ASSERT_GE(i, 0) << box->objectName().toStdString() << " " << id;
        box->setCurrentIndex(i);
    }
    // QLineEdit emits textEdited only for input by the user, not for setText, so the signal is
    // sent by hand to run what the editor does on typing.
    static void type(QLineEdit *edit, const QString &text) {
        edit->setText(text);
        emit edit->textEdited(text);
    }
    void states(TFormE_nStep &e) {
        pick(e.DBLCB_From, stateId(1));
        pick(e.DBLCB_ToOk, stateId(2));
    }
    qint64 sign() { return scalar("select ID_SSIGN from " + table("SSIGN")).toLongLong(); }
    qint64 accKind() { return scalar("select ID_SACC from " + table("SACC")).toLongLong(); }
    // Reads the dataset, not the widget, and so shows the value that would be saved.
    QVariant field(const char *name) { return list->Tp_nStep->value(QLatin1String(name)); }

    std::unique_ptr<TFormG_nStep> list;
    std::unique_ptr<TFormE_nStep> editor;
};

TEST_F(StepSettingsTest, ValidateStepChecksInOrderAndEmptiesWhatTheKindDoesNotUse) {
    using Setup = std::function<void(TFormE_nStep &)>;
    // In each case setup fills the editor, missing is the field label expected in the message,
    // focus gives the widget expected to have the focus, and after looks at the row while the
    // editor still exists.
    const struct {
        const char *name;
        Setup setup;
        const char *missing; // empty: the row passes
        std::function<QWidget *(TFormE_nStep &)> focus = {};
        std::function<void()> after = {};
    } cases[] = {
        {"no source state", [](auto &) {}, "Состояние Из", [](auto &e) { return e.DBLCB_From; }},
        {"no kind", [this](auto &e) { states(e); }, "Тип Шага",
         [](auto &e) { return e.DBLCB_Step; }},
        {"sign check without failure state",
         [this](auto &e) {
             // Choosing a sign check is what makes the failure state mandatory. The last case of
             // the table shows the other side of this rule.
             states(e);
             pick(e.DBLCB_Step, stepKindId(1));
             pick(e.DBLCB_SignCheck, sign());
         },
         "Состояние В (при неудаче)", [](auto &e) { return e.DBLCB_ToFoo; }},
        {"kind 3 without NO: posting already emptied",
         [this](auto &e) {
             // The posting account is typed although kind 3 does not use it. It must be gone from
             // both the row and the widget even though the check then fails on the missing state,
             // so the emptying comes before that check.
             states(e);
             pick(e.DBLCB_Step, stepKindId(3));
             type(e.DBE_DtAccK, "К1");
             pick(e.DBLCB_Yes, stateId(2));
         },
         "Анализ Стадия если НЕТ", [](auto &e) { return e.DBLCB_No; },
         [this] {
             EXPECT_TRUE(field("DTACCK").isNull());
             EXPECT_TRUE(editor->DBE_DtAccK->text().isEmpty());
         }},
        {"kind 4 with NO only passes",
         [this](auto &e) {
             // One of the two analysis states is enough for kind 4. The next case leaves out both.
             states(e);
             pick(e.DBLCB_Step, stepKindId(4));
             pick(e.DBLCB_No, stateId(3));
             type(e.DBE_MacroFile, "QVT_X");
             type(e.DBE_MacroProc, "RUN");
         },
         ""},
        {"kind 4 without either state",
         [this](auto &e) {
             // The message names two fields here, so no focus is given and none is compared.
             states(e);
             pick(e.DBLCB_Step, stepKindId(4));
         },
         "Анализ Стадия если ДА или Анализ Стадия если НЕТ"},
        {"kind 4 procedure label",
         [this](auto &e) {
             // The message uses the label that the field carries for kind 4, not the one it has
             // for kind 101.
             states(e);
             pick(e.DBLCB_Step, stepKindId(4));
             pick(e.DBLCB_Yes, stateId(3));
             type(e.DBE_MacroFile, "QVT_X");
         },
         "Процедура", [](auto &e) { return e.DBE_MacroProc; }},
        {"kind 101 scheme 3 needs no account kind",
         [this](auto &e) {
             // This case and the next differ only in the debit scheme: 3 passes without an account
             // kind, 2 demands one.
             states(e);
             pick(e.DBLCB_Step, stepKindId(101));
             pick(e.DBLCB_TschDt, 3);
             pick(e.DBLCB_TschCt, 4);
         },
         ""},
        {"kind 101 scheme 2 needs one",
         [this](auto &e) {
             states(e);
             pick(e.DBLCB_Step, stepKindId(101));
             pick(e.DBLCB_TschDt, 2);
             pick(e.DBLCB_TschCt, 4);
         },
         "Проводка Дебет Тип Счета", [](auto &e) { return e.DBLCB_AccDt; }},
        {"kind 201 receipt empties extensions and signatures",
         [this](auto &e) {
             // The extension type, the signature and the macro file are filled on purpose, to show
             // that a receipt passes the check and loses all three.
             states(e);
             pick(e.DBLCB_Step, stepKindId(201));
             e.rbSendKvit->setChecked(true);
             type(e.DBE_RecKind, "A");
             type(e.DBE_ExtRecKind, "B");
             pick(e.DBLCB_Sign1, sign());
             type(e.DBE_MacroFile, "M");
         },
         "",
         {},
         [this] {
             EXPECT_TRUE(field("EXTRECKIND").isNull() || field("EXTRECKIND").toString().isEmpty());
             EXPECT_TRUE(field("ID_SSIGN1").isNull());
             EXPECT_TRUE(field("MACROFILE").isNull()) << "the macro group of kind 201";
         }},
        {"kind 201 document needs its extension type",
         [this](auto &e) {
             // With a document instead of a receipt, the extension type that was emptied above
             // becomes mandatory.
             states(e);
             pick(e.DBLCB_Step, stepKindId(201));
             e.rbSendDoc->setChecked(true);
             type(e.DBE_RecKind, "A");
         },
         "Отправка Тип расширений", [](auto &e) { return e.DBE_ExtRecKind; }},
        {"no sign check loses the failure state",
         [this](auto &e) {
             // A failure state without a sign check is no error: the row passes and the state is
             // emptied.
             states(e);
             pick(e.DBLCB_Step, stepKindId(1));
             pick(e.DBLCB_ToFoo, stateId(3));
         },
         "",
         {},
         [this] { EXPECT_TRUE(field("ID_SSTATE_TOFOO").isNull()); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TFormE_nStep &e = newRow();
        c.setup(e);
        // Drops anything the setup may have shown, so that the comparison below sees only the
        // boxes of ValidateStep.
        boxes.clear();
        const bool ok = e.ValidateStep();
        const QString missing = QString::fromUtf8(c.missing);
        EXPECT_EQ(ok, missing.isEmpty());
        if (!missing.isEmpty()) {
            // The whole list is compared, so the check must stop at the first missing field and
            // show one box.
            EXPECT_EQ(boxes, QStringList{" Ошибка |Не заполнено поле \"" + missing + "\""});
            if (c.focus) {
                // focusWidget returns the child last given the focus even when the window is not
                // active, so the test does not depend on the window system activating it.
                EXPECT_EQ(e.focusWidget(), c.focus(e));
            }
        }
        // Has to run before the editor is destroyed and the row cancelled, because it reads both.
        if (c.after)
            c.after();
        editor.reset();
        // Discards the inserted row, so that the next case starts from a new one.
        list->Tp_nStep->cancel();
    }
}

// ValidateStep is not called here: the widgets must follow the choice itself.
TEST_F(StepSettingsTest, EnablingFollowsTheKindAtOnce) {
    TFormE_nStep &e = newRow();
    states(e);
    // No kind has been chosen yet at this point.
    EXPECT_FALSE(e.DBE_MacroFile->isEnabled());
    EXPECT_TRUE(e.DBLCB_From->isEnabled());
    pick(e.DBLCB_Step, stepKindId(4));
    EXPECT_EQ(e.Label15->text(), QStringLiteral("Пакет"));
    EXPECT_EQ(e.Label16->text(), QStringLiteral("Процедура"));
    EXPECT_TRUE(e.DBE_Timeout->isEnabled());
    EXPECT_FALSE(e.DBLCB_TschDt->isEnabled());
    // Without a sign check there is no failure state to enter. It becomes available further down,
    // once a sign is picked.
    EXPECT_FALSE(e.DBLCB_ToFoo->isEnabled());
    pick(e.DBLCB_Step, stepKindId(101));
    EXPECT_EQ(e.Label16->text(), QStringLiteral("Макропроцедура"));
    EXPECT_FALSE(e.DBE_Timeout->isEnabled());
    EXPECT_TRUE(e.DBLCB_TschDt->isEnabled());
    pick(e.DBLCB_SignCheck, sign());
    EXPECT_TRUE(e.DBLCB_ToFoo->isEnabled());
    pick(e.DBLCB_Step, stepKindId(201));
    e.rbSendKvit->setChecked(true);
    // Receipt and document are switched within the same kind, so the radio buttons alone must
    // update the field.
    EXPECT_FALSE(e.DBE_ExtRecKind->isEnabled());
    e.rbSendDoc->setChecked(true);
    EXPECT_TRUE(e.DBE_ExtRecKind->isEnabled());
    EXPECT_EQ(e.DBE_ArmId->validator() != nullptr, true) << "whole numbers only";
}

TEST_F(StepSettingsTest, OkTrimsTheMacroNamesAndSavesOnlyAChangedRow) {
    TFormE_nStep &e = newRow();
    states(e);
    pick(e.DBLCB_Step, stepKindId(10));
    type(e.DBE_MacroFile, "  STEPMAC  ");
    type(e.DBE_MacroProc, " Go ");
    type(e.DBE_ArmId, "12");
    e.Button1Click();
    EXPECT_EQ(e.result(), int(QDialog::Accepted));
    EXPECT_EQ(list->Tp_nStep->state(), db::DataSet::State::Browse);
    // The values are read from the table instead of the dataset, which proves that the trimmed
    // names were written.
    db::Query q(s(), "select MACROFILE, MACROPROC, ARMID, VERSIONREC from " + table("NSTEP"));
    q.execute();
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.field(0).toString(), QStringLiteral("STEPMAC"));
    EXPECT_EQ(q.field(1).toString(), QStringLiteral("Go"));
    EXPECT_EQ(q.field(2).toInt(), 12);
    // The test never sets the key, so a value here can only have come from the database.
    EXPECT_FALSE(list->Tp_nStep->value("ID_NSTEP").isNull()) << "read back with its key";
    EXPECT_EQ(list->Tp_nStep->value("S8TEXT").toString().isEmpty(), false);
    editor.reset();

    // OK without a change writes nothing.
    editor = std::make_unique<TFormE_nStep>(list->Tp_nStep);
    editor->FormCreate();
    editor->Button1Click();
    // The version is still 1, which shows that the second OK wrote nothing.
    EXPECT_EQ(scalar("select VERSIONREC from " + table("NSTEP")).toInt(), 1);

    // Cancel after a change leaves the row as it was.
    type(editor->DBE_MacroProc, "Other");
    editor->reject();
    // The dataset is checked as well as the table: a cancelled edit must not stay behind in the
    // list.
    EXPECT_EQ(list->Tp_nStep->value("MACROPROC").toString(), QStringLiteral("Go"));
    EXPECT_EQ(scalar("select MACROPROC from " + table("NSTEP")).toString(), QStringLiteral("Go"));
    LoadSteps(0);
    EXPECT_TRUE(StepsLoaded()) << "the saved row loads as a step";
}
