// Signing a payment and checking its signatures: the signed bytes of the record and the round
// trip through the OpenSSL plug-in with its test key store.
#include "docfixture.h"

#include "db/dataset.h"
#include "db/unitrule.h"
#include "forms/forms.h"
#include "platformtest.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <clocale>

namespace {

// Drives TDoc's SetSign and ChkSign, and the windows built on them, against a real plug-in. The
// usual order is loadOpenSsl, signFields, then openPayment, because an open document keeps the
// list of signed fields it has read. Tests change stored rows with exec, return the document to
// the pool, open it again and look at LastError, the SIGN table or the boxes shown. Plug-in,
// switches and macro runner are globals, so whatever a test changes in them must be put back.
class DocSign : public DocTest {
protected:
    // Adds what signing refers to: the form's signature table, signature types 1 and 2, crypto
    // system 1, and event 70, under which a failed check is journalled. MEMO is added as hidden
    // field 3204, so the tests can sign a CLOB column.
    void SetUp() override {
        DocTest::SetUp();
        exec(QStringLiteral("update %1.NFORM set TABSIGN = 'SIGN' where ID_NFORM = 1003"));
        for (int type : {1, 2})
            insert("SSIGN", {{"ID_SSIGN", type}, {"CODE", type}, {"TEXT", "T"}});
        insert("SCRYPTOSYS", {{"ID_SCRYPTOSYS", 1},
                              {"CODE", 1},
                              {"ISGENERAL", 1},
                              {"MODULE", "C_OPENSSL"},
                              {"TEXT", "C_OPENSSL"}});
        insert("SEVENT", {{"ID_SEVENT", 70}, {"CODE", 70}, {"TEXT", "E70"}});
        field(3204, LeafForm, 3, "MEMO", {{"ISVISIBLE", 0}});
        // Both switches are global; with NEEDCHKSGN left on, signing with a key that has no NSIGN
        // row would be refused.
        NEEDCHKSGN = FULLTRACE = false;
    }

    // Tests overwrite members of ActiveCryptPlugin such as CryptSign, Id and the macro names, so
    // the plug-ins are unloaded here and loaded again by the tests that need them.
    void TearDown() override {
        UnloadCryptoPlugins();
        NEEDCHKSGN = FULLTRACE = false;
        DocTest::TearDown();
    }

    // Runs a statement and commits it, as another program's change of the stored rows would be;
    // %1 stands for the schema.
    void exec(const QString &sql) {
        db::Query(DM->OSMain).execute(QString(sql).replace(QStringLiteral("%1"), db.schema()));
        // The commit ends the whole transaction of the main session, so anything the test left
        // pending there is stored too.
        DM->OSMain.commit();
    }

    // Only sets flags and never clears them, so repeated calls add up. A document that is already
    // open does not notice the change until the pool has been emptied and the payment opened
    // again.
    void signFields(const QList<int> &ids) {
        for (int id : ids)
            exec(QStringLiteral("update %1.NFIELD set ISSIGN = 1 where ID_NFIELD = ") +
                 QString::number(id));
    }

    // A leaf payment with NOTE1 "AB", NOTE2 "C", MEMO "Жук" and ISINF 1.
    TDoc *openPayment(qint64 id) {
        // The rows are written only when the payment is absent. A later call therefore opens
        // whatever the test has stored since, for example NOTE2 'D', and does not reset it.
        if (!scalar(QStringLiteral("select count(*) from %1.PAYM where ID_PAYM = %2")
                        .arg(db.schema())
                        .arg(id))
                 .toInt()) {
            makePayment(id, 1, QStringLiteral("AB"));
            exec(QStringLiteral("update %1.PAYX2 set NOTE2 = 'C', MEMO = 'Жук' where ID_PAYM = ") +
                 QString::number(id));
            db::Query q(DM->OSMain,
                        QStringLiteral("update %1.PAYM set ISINF = 1, CURRSTATEDATE = :D "
                                       "where ID_PAYM = :ID")
                            .arg(db.schema()));
            // The moment is bound as a value, not written as text, so no session date format takes
            // part; it is the date whose signed bytes one test spells out.
            q.bind(QStringLiteral("D"), QDateTime(QDate(2026, 12, 1), QTime(10, 5, 7)));
            q.bind(QStringLiteral("ID"), id);
            q.execute();
        }
        TDoc *doc = AcquireDoc(LeafForm, 0, 0);
        EXPECT_TRUE(doc->Open(id, 0));
        return doc;
    }

    // The order matters: the key store and plug-in directory must be in place before loading, and
    // the user and password before InitCryptPlugin signs in. The loaded plug-in has Id 1, the
    // crypto system stored by SetUp. A failed ASSERT leaves only this helper, and the calling test
    // goes on.
    void loadOpenSsl() {
        keyStoreDirectory();
        PLUGINDIR = QStringLiteral(TARV_PLUGIN_DIR "/");
        LoadCryptoPluginRows({{1, 1, 1, QStringLiteral("C_OPENSSL"), QStringLiteral("C_OPENSSL")}});
        ASSERT_NE(ActiveCryptPlugin, nullptr);
        BatchCryptoUser = QStringLiteral("alice");
        BatchCryptoPassword = AlicePassword;
        ASSERT_TRUE(InitCryptPlugin(ActiveCryptPlugin, true));
    }

    // Takes the length from the return value, because two-byte characters put zero bytes inside
    // the data. The bytes are copied, so the result stays valid when the document is released; a
    // null pointer gives an empty array.
    QByteArray signBuffer(TDoc *doc) {
        const char *data = nullptr;
        const qint32 n = doc->GetSignBuffer(&data);
        return data ? QByteArray(data, n) : QByteArray();
    }
};

} // namespace

TEST_F(DocSign, SignBufferIsTheSameBytesEverywhere) {
    // Pairs the field ids to flag with the buffer they must give. In the first case 01000000 is
    // ISINF 1 as four bytes with the lowest first, 41004200 is "AB" and 4300 is "C"; nothing
    // separates or ends the fields.
    struct Case {
        QList<int> fields;
        QByteArray bytes;
    };
    // The date is signed as text with two bytes for each character, so 19 characters make 38 bytes
    // without a terminator.
    const QByteArray date = QByteArray::fromHex(
        "300031002e00310032002e0032003000320036002000310030003a00300035003a0030003700");
    // Fields go in list order: ISINF (NUMBER(1), an int32) stands before NOTE1 and NOTE2.
    const Case cases[] = {
        {{3102, 3202, 3008}, QByteArray::fromHex("01000000410042004300")},
        {{3004}, date},                          // "01.12.2026 10:05:07"
        {{3204}, QByteArray::fromHex("c6f3ea")}, // a CLOB gives its text in code page 1251
    };
    for (const Case &c : cases) {
        // Flags are cleared and the pool emptied for every case; otherwise the fields of the case
        // before would be signed along with the new ones.
        exec(QStringLiteral("update %1.NFIELD set ISSIGN = 0"));
        signFields(c.fields);
        ReleaseAllDocs();
        TDoc *doc = openPayment(255);
        EXPECT_EQ(signBuffer(doc).toHex(), c.bytes.toHex());
        for (const char *loc : {"ru_RU.UTF-8", "C"}) {
            // Both the Qt default and the C library locale are switched, since either can alter
            // how numbers, dates and text are converted. A signature made under one setting must
            // still check under another, so the bytes may not move.
            QLocale::setDefault(QLocale(QString::fromLatin1(loc)));
            std::setlocale(LC_ALL, loc);
            EXPECT_EQ(signBuffer(doc).toHex(), c.bytes.toHex()) << loc;
        }
        // Both locales belong to the whole process and would otherwise leak into later cases and
        // tests.
        QLocale::setDefault(QLocale::c());
        std::setlocale(LC_ALL, "C");
        // Gives the document back, so that the ReleaseAllDocs of the next case can drop it.
        doc->InUse = false;
    }
}

TEST_F(DocSign, NothingToSignIsRefused) {
    loadOpenSsl();
    TDoc *doc = openPayment(255);
    // The arguments are the signature type, the plug-in id with 0 for the active one, a text, and
    // the flag that signs this text directly. With no field flagged and no text there are no bytes
    // to sign, which counts as an error and not as an empty signature.
    EXPECT_FALSE(doc->SetSign(1, 0, nullptr, false));
    EXPECT_EQ(doc->LastError, QStringLiteral("Подпись документа формы 103, идентификатор 255 -  "
                                             "ошибка формирования буфера документа"));
    // A text given directly is signed instead of the record.
    EXPECT_TRUE(doc->SetSign(1, 0, "text", true));
    EXPECT_TRUE(doc->ChkSign(1, 0, "text", true));
    // One letter in another case is enough to fail, as the check covers the exact bytes.
    EXPECT_FALSE(doc->ChkSign(1, 0, "texT", true));
}

TEST_F(DocSign, RowHoldsTheSignatureBytesAndTheKeyIdBufferAsThePlugInLeftIt) {
    loadOpenSsl();
    signFields({3102});
    TDoc *doc = openPayment(255);
    // A plug-in that writes no key identifier: the buffer still holds what sign-in put there.
    ActiveCryptPlugin->CryptSign = [](const void *, int32_t, void *signature, int32_t *length,
                                      char *) -> int32_t {
        // The zero in the middle shows that the length comes from the plug-in: counting up to the
        // first zero would store one byte and not three.
        memcpy(signature, "s\0g", 3);
        *length = 3;
        return 0;
    };
    ASSERT_TRUE(doc->SetSign(2, 0, nullptr, false)) << doc->LastError.toStdString();
    db::Query q(DM->OSMain, QStringLiteral("select ID_SCRYPTOSYS, KEYID, SIGNLENGTH, SIGN from "
                                           "%1.SIGN where ID_PAYM = 255 and ID_SSIGN = 2")
                                .arg(db.schema()));
    q.execute();
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.field(0).toInt(), 1);
    // This is the four-letter text "null" from the buffer, not an SQL NULL.
    EXPECT_EQ(q.field(1).toString(), QStringLiteral("null"));
    EXPECT_EQ(q.field(2).toInt(), 3);
    EXPECT_EQ(q.field(3).toByteArray(), QByteArray("s\0g", 3));
}

// A document reads its signed fields and their columns' types once; a change of either after a
// signature reaches its next signature and check: the fields through the pool, which the form
// designer empties after every change of the metadata, the types through the dictionary.
TEST_F(DocSign, ChangedSignedFieldsReachTheNextSignatureAndCheck) {
    loadOpenSsl();
    signFields({3102});
    TDoc *doc = openPayment(255);
    ASSERT_TRUE(doc->SetSign(1, 0, nullptr, false)) << doc->LastError.toStdString();
    ASSERT_TRUE(doc->ChkSign(1, 0, nullptr, false)) << doc->LastError.toStdString();

    // The form signs NOTE2 as well.
    signFields({3202});
    // The open document knows only NOTE1, so it is given back and the pool emptied before NOTE2
    // can enter the buffer.
    doc->InUse = false;
    ReleaseAllDocs();
    doc = openPayment(255);
    EXPECT_EQ(signBuffer(doc).toHex(), QByteArray("410042004300"));
    // The stored signature covers "AB" while the record now gives "ABC", so the check fails until
    // the payment is signed again.
    EXPECT_FALSE(doc->ChkSign(1, 0, nullptr, false));
    ASSERT_TRUE(doc->SetSign(1, 0, nullptr, false)) << doc->LastError.toStdString();
    EXPECT_TRUE(doc->ChkSign(1, 0, nullptr, false)) << doc->LastError.toStdString();
    exec(QStringLiteral("update %1.PAYX2 set NOTE2 = 'D' where ID_PAYM = 255"));
    // Only a value has changed, not the list of fields, so opening the same document again is
    // enough to see the 'D'.
    ASSERT_TRUE(doc->Open(255, 0));
    EXPECT_FALSE(doc->ChkSign(1, 0, nullptr, false));

    // NOTE1 becomes a character large object under the same document: its text is signed in
    // code page 1251 from then on.
    exec(QStringLiteral("drop table %1.PAYX1"));
    db::applyDdl(DM->OSMain,
                 QStringLiteral(
                     "CREATE TABLE PAYX1 (ID_PAYM NUMBER NOT NULL, NOTE1 CLOB,\n"
                     " PRIMARY KEY (ID_PAYM), FOREIGN KEY (ID_PAYM) REFERENCES PAYM(ID_PAYM));\n"));
    // Dropping the table took the row with it. The same text goes back in, so any difference in
    // the buffer comes from the column type alone.
    insert("PAYX1", {{"ID_PAYM", 255}, {"NOTE1", "AB"}});
    ASSERT_TRUE(doc->Open(255, 0)) << doc->LastError.toStdString();
    // 4142 is "AB" from the CLOB, now one byte for each character, while 4400 is the "D" of NOTE2,
    // still two bytes.
    EXPECT_EQ(signBuffer(doc).toHex(), QByteArray("41424400"));
    ASSERT_TRUE(doc->SetSign(1, 0, nullptr, false)) << doc->LastError.toStdString();
    EXPECT_TRUE(doc->ChkSign(1, 0, nullptr, false)) << doc->LastError.toStdString();
}

TEST_F(DocSign, OpenSslSignsChecksAndCatchesChanges) {
    loadOpenSsl();
    signFields({3102, 3202, 3008});
    TDoc *doc = openPayment(255);
    ASSERT_TRUE(doc->SetSign(1, 0, nullptr, false)) << doc->LastError.toStdString();
    // Plug-in id 1 names the one that 0 picks as active. Signing type 1 a second time replaces the
    // first row, hence the count of one below.
    ASSERT_TRUE(doc->SetSign(1, 1, nullptr, false)) << doc->LastError.toStdString();
    EXPECT_EQ(
        scalar(QStringLiteral("select count(*) from %1.SIGN where ID_PAYM = 255").arg(db.schema()))
            .toInt(),
        1);
    EXPECT_EQ(scalar(QStringLiteral("select KEYID from %1.SIGN").arg(db.schema())).toString(),
              QStringLiteral("alice"));
    EXPECT_TRUE(doc->ChkSign(1, 0, nullptr, false)) << doc->LastError.toStdString();

    // Texts of the refusals.
    const QString chk = QStringLiteral("Проверка подписи документа формы 103, идентификатор 255");
    // Three refusals with their own texts: type 2 was never signed, and no plug-in with id 9 is
    // loaded, neither for checking nor for signing.
    EXPECT_FALSE(doc->ChkSign(2, 0, nullptr, false));
    EXPECT_EQ(doc->LastError, chk + QStringLiteral(" -  ошибка: подпись типа 2 не обнаружена"));
    EXPECT_FALSE(doc->ChkSign(1, 9, nullptr, false));
    EXPECT_EQ(doc->LastError, chk + QStringLiteral(" - не найден плагин c ИД: 9"));
    EXPECT_FALSE(doc->SetSign(1, 9, nullptr, false));
    EXPECT_EQ(doc->LastError,
              QStringLiteral("Подпись документа формы 103, идентификатор 255 - не найден плагин "
                             "плагин с ИД: 9"));

    // Key permissions for the document's installation (NODEID 5).
    NEEDCHKSGN = true;
    EXPECT_FALSE(doc->ChkSign(1, 0, nullptr, false));
    EXPECT_EQ(doc->LastError, chk + QStringLiteral(" -  Идентификатор ключа alice недопустим"));
    insert("NSIGN", {{"ID_NSIGN", 1},
                     {"KEYID", "alice"},
                     {"ID_SSIGN", 1},
                     {"ID_SCRYPTOSYS", 1},
                     {"NODEID", 6}});
    EXPECT_FALSE(doc->ChkSign(1, 0, nullptr, false));
    exec(QStringLiteral("update %1.NSIGN set NODEID = 5"));
    EXPECT_TRUE(doc->ChkSign(1, 0, nullptr, false)) << doc->LastError.toStdString();
    NEEDCHKSGN = false;

    // The checked bytes are traced into the current directory.
    QTemporaryDir dir;
    const QString cwd = QDir::currentPath();
    // The current directory is global, so it is changed only around the traced check and set back
    // before the file is read by its full path.
    QDir::setCurrent(dir.path());
    FULLTRACE = true;
    EXPECT_TRUE(doc->ChkSign(1, 0, nullptr, false));
    FULLTRACE = false;
    QDir::setCurrent(cwd);
    // The file is named after the document id in eight hexadecimal digits: 255 is FF, hence
    // 000000FF.
    QFile trace(dir.filePath(QStringLiteral("000000FF.Sgn")));
    ASSERT_TRUE(trace.open(QIODevice::ReadOnly));
    EXPECT_EQ(trace.readAll().toHex(), QByteArray::fromHex("01000000410042004300").toHex());

    // One changed byte of a signed field fails the check and raises a journal event.
    exec(QStringLiteral("update %1.PAYX2 set NOTE2 = 'D' where ID_PAYM = 255"));
    doc->InUse = false;
    ReleaseAllDocs();
    doc = openPayment(255);
    EXPECT_FALSE(doc->ChkSign(1, 0, nullptr, false));
    EXPECT_TRUE(doc->LastError.startsWith(
        QStringLiteral("Проверка подписи плагином C_OPENSSL документа формы 103, идентификатор "
                       "платежа 255 - ошибка ")))
        << doc->LastError.toStdString();
    // The count covers the whole journal, so it also shows that the earlier refusals, such as the
    // missing type or the unknown plug-in, raised no event 70.
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from %1.JRNEVENT where ID_SEVENT = 70")
                         .arg(db.schema()))
                  .toInt(),
              1);

    // A changed signature fails too.
    exec(QStringLiteral("update %1.PAYX2 set NOTE2 = 'C' where ID_PAYM = 255"));
    doc->InUse = false;
    ReleaseAllDocs();
    doc = openPayment(255);
    EXPECT_TRUE(doc->ChkSign(1, 0, nullptr, false));
    QByteArray sig =
        scalar(QStringLiteral("select SIGN from %1.SIGN").arg(db.schema())).toByteArray();
    // Flips the lowest bit of the fourth byte and keeps the length, so the refusal comes from the
    // check itself and not from the size limit.
    sig[3] = char(sig[3] ^ 1);
    db::Query q(DM->OSMain, QStringLiteral("update %1.SIGN set SIGN = :S").arg(db.schema()));
    q.bind(QStringLiteral("S"), sig);
    q.execute();
    // The document is not opened again: the check reads the signature from the table on each call.
    EXPECT_FALSE(doc->ChkSign(1, 0, nullptr, false));

    // A stored signature longer than the plug-in's buffer is refused.
    q.bind(QStringLiteral("S"), QByteArray(ActiveCryptPlugin->SignatureSize + 1, 'x'));
    q.execute();
    EXPECT_FALSE(doc->ChkSign(1, 0, nullptr, false));
    EXPECT_EQ(doc->LastError, chk + QStringLiteral(" -  ошибка: длина подписи %1 превышает "
                                                   "размер буфера %2")
                                        .arg(ActiveCryptPlugin->SignatureSize + 1)
                                        .arg(ActiveCryptPlugin->SignatureSize));
}

TEST_F(DocSign, PluginMacroPreparesTheTextUnlessDirect) {
    loadOpenSsl();
    signFields({3102});
    ActiveCryptPlugin->MacroModule = QStringLiteral("M");
    ActiveCryptPlugin->MacroProc = QStringLiteral("P");
    QList<int> calls;
    QString answer;
    // Stands in for the Lua runner: it notes the value it is called with, hands out the current
    // answer and returns its length. A length of 0 makes the signing or check fail, which the
    // empty first answer brings about.
    SetDocSignMacroRunner([&](int value, const QString &, const QString &, TDoc *, QString *out) {
        calls << value;
        *out = answer;
        return int(answer.size());
    });
    TDoc *doc = openPayment(255);
    EXPECT_FALSE(doc->SetSign(1, 0, nullptr, false));
    EXPECT_EQ(doc->LastError, QStringLiteral("Подпись документа формы 103, идентификатор 255 -  "
                                             "ошибка при выполнении макроса подготовки строки "
                                             "реквизитов"));
    answer = QStringLiteral("строка");
    EXPECT_TRUE(doc->SetSign(1, 0, nullptr, false)) << doc->LastError.toStdString();
    EXPECT_TRUE(doc->ChkSign(1, 0, nullptr, false)) << doc->LastError.toStdString();
    // The two signings pass 0 and the check passes 1, so a macro can tell them apart; the refused
    // first signing counts as a call too.
    EXPECT_EQ(calls, (QList<int>{0, 0, 1}));
    // The direct flag never runs the macro; the macro's text was what got signed.
    EXPECT_TRUE(doc->ChkSign(1, 0, TextToAnsi(answer).constData(), true));
    EXPECT_EQ(calls.size(), 3);
    // The runner holds references to calls and answer, so it must be cleared before they go out of
    // scope.
    SetDocSignMacroRunner({});
}

namespace {

// Opens the crypto plug-in list and returns its grid as rows of cells, or one "none" row when
// no window opened.
QList<QStringList> pluginListRows() {
    QList<QStringList> rows;
    // ShowCryptoPluginList blocks until its window closes, so the reading is queued first and runs
    // inside the window's own event loop. Closing the window there is what lets the call return;
    // any other modal window is closed as well, so the test cannot hang on it.
    QTimer::singleShot(0, [&] {
        QWidget *w = QApplication::activeModalWidget();
        auto *grid = w ? w->findChild<QTableWidget *>(QStringLiteral("sgPlug")) : nullptr;
        if (!grid || w->objectName() != QLatin1String("frmPlug")) {
            rows.append({QStringLiteral("none")});
            if (w)
                w->close();
            return;
        }
        QStringList titles;
        for (int c = 0; c < grid->columnCount(); ++c)
            titles << grid->horizontalHeaderItem(c)->text();
        rows.append(titles);
        for (int r = 0; r < grid->rowCount(); ++r) {
            QStringList cells;
            for (int c = 0; c < grid->columnCount(); ++c)
                cells << (grid->item(r, c) ? grid->item(r, c)->text() : QString());
            rows.append(cells);
        }
        w->close();
    });
    ShowCryptoPluginList();
    return rows;
}

} // namespace

TEST_F(DocSign, PluginListShowsEachPluginAndItsSignIn) {
    const QStringList titles{"Id", "Название", "Состояние"};
    // With no plug-in loaded the grid still has one blank row under its headings.
    EXPECT_EQ(pluginListRows(), (QList<QStringList>{titles, {"", "", ""}}));

    keyStoreDirectory();
    PLUGINDIR = QStringLiteral(TARV_PLUGIN_DIR "/");
    LoadCryptoPluginRows({{1, 1, 1, QStringLiteral("C_OPENSSL"), QStringLiteral("C_OPENSSL")}});
    ASSERT_NE(ActiveCryptPlugin, nullptr);
    // The expected name is taken from the plug-in itself, so the test does not depend on its
    // wording.
    const QString info = ActiveCryptPlugin->Info;
    EXPECT_FALSE(info.isEmpty());
    EXPECT_EQ(pluginListRows(), (QList<QStringList>{titles, {"C_OPENSSL", info, "Не активен"}}));

    BatchCryptoUser = QStringLiteral("alice");
    BatchCryptoPassword = AlicePassword;
    // Loading alone leaves the state "Не активен"; only the sign-in turns it to "Активен".
    ASSERT_TRUE(InitCryptPlugin(ActiveCryptPlugin, true));
    EXPECT_EQ(pluginListRows(), (QList<QStringList>{titles, {"C_OPENSSL", info, "Активен"}}));
}

namespace {

// Answers every list-frame box with OK and keeps caption and text.
struct FrameBoxes {
    // The hook keeps a pointer to this object, so the object must stay in place while boxes can
    // appear. The destructor clears the hook and does not bring back an earlier one.
    FrameBoxes() {
        forms::SetBoxHook([this](const QString &text, const QString &caption, int) {
            texts << caption + QLatin1Char('|') + text;
            return int(forms::AnswerOk);
        });
    }
    ~FrameBoxes() { forms::SetBoxHook({}); }
    QStringList texts;
};

// The captions of the visible columns in the list's order, then the rows as the grid shows them.
QList<QStringList> gridRows(TFGrid *grid) {
    // The headings form the first row, so an empty list gives size 1 and a list of three rows
    // gives size 4. The columns are sorted by index, so the order in which visibleColumns returns
    // them does not matter.
    QList<QStringList> rows;
    QStringList titles;
    QVector<int> columns = grid->visibleColumns();
    std::sort(columns.begin(), columns.end());
    auto *model = grid->gridModel();
    for (int c : columns)
        titles << model->headerData(c, Qt::Horizontal).toString();
    rows << titles;
    for (int r = 0; r < model->rowCount(); ++r) {
        QStringList cells;
        for (int c : columns)
            cells << model->data(model->index(r, c)).toString();
        rows << cells;
    }
    return rows;
}

// Runs work on the modal window once it shows (a window of another name fails the test), then
// closes it.
void onModal(const char *name, std::function<void(QWidget *)> work) {
    // Must be called before the call that opens the window, because that call blocks. An ASSERT
    // failing inside work leaves only work, so the window is still closed and the test goes on.
    // Calls can be nested: work may queue another onModal for a window it opens itself.
    QTimer::singleShot(0, [name, work] {
        QWidget *w = QApplication::activeModalWidget();
        if (!w || w->objectName() != QLatin1String(name)) {
            ADD_FAILURE() << "no window " << name;
            if (w)
                w->close();
            return;
        }
        work(w);
        w->close();
    });
}

// Gives null when the window has no such grid; the list windows tested here share this grid name.
TFGrid *frameOf(QWidget *w) {
    return w->findChild<TFGrid *>(QStringLiteral("FGrid1"));
}

// The check counts as offered only if the action has a handler and also stands in the grid's menu;
// one without the other is not enough.
bool checkOffered(TFGrid *grid) {
    return grid->hasHandler(grid->CheckSign()) &&
           grid->PMenu()->actions().contains(grid->CheckSign());
}

} // namespace

TEST_F(DocSign, VisasShowTypeAndStateAndOnlyRefusalsAnswerTheCheck) {
    insert("NVTYP", {{"ID_NVTYP", 1}, {"TEXT", "Главбух"}});
    TDoc *doc = openPayment(255);
    makePayment(256);
    // The columns are visa id, payment, visa type and state. Visa 5 belongs to payment 256 and
    // must not show in the window of 255; state 7 has no name of its own and shows as
    // "Неопределено".
    const QList<QList<QVariant>> visas = {
        {1, 255, 1, 0}, {2, 255, 1, 2}, {3, 255, 1, 7}, {4, 255, 1, 3}, {5, 256, 1, 1}};
    for (const auto &v : visas)
        insert("VISA", {{"ID_VISA", v[0]}, {"ID_PAYM", v[1]}, {"ID_NVTYP", v[2]}, {"STATE", v[3]}});
    const QList<QStringList> expected = {{"Виза", "Состояние"},
                                         {"Главбух", "Не проставлена"},
                                         {"Главбух", "Отказан"},
                                         {"Главбух", "Неопределено"},
                                         {"Главбух", "Не потребовалась"}};
    // Without a crypto plug-in no check is offered.
    onModal("frmPayVis", [&](QWidget *w) {
        EXPECT_EQ(w->windowTitle(), QStringLiteral("Визы платежа"));
        EXPECT_EQ(gridRows(frameOf(w)), expected);
        EXPECT_FALSE(checkOffered(frameOf(w)));
    });
    ShowDocVisas(doc);

    loadOpenSsl();
    FrameBoxes frame;
    onModal("frmPayVis", [&](QWidget *w) {
        TFGrid *grid = frameOf(w);
        ASSERT_TRUE(checkOffered(grid));
        EXPECT_EQ(grid->CheckSign()->toolTip(), QStringLiteral("Проверить визу"));
        // The check runs on every row, yet one box is expected, so the rows with states 0, 7 and 3
        // must stay silent.
        for (int row : {0, 1, 2, 3}) {
            grid->setCurrentRow(row);
            grid->execute(grid->CheckSign());
        }
    });
    ShowDocVisas(doc);
    // Only the refused visa (state 2) answers.
    EXPECT_EQ(frame.texts,
              QStringList{QStringLiteral("Ошибка|Функционал проверки подписи не реализован")});

    // A document without visas shows an empty list.
    doc->DocId = 999;
    onModal("frmPayVis", [&](QWidget *w) { EXPECT_EQ(gridRows(frameOf(w)).size(), 1); });
    ShowDocVisas(doc);
}

TEST_F(DocSign, SignaturesWindowChecksTheCurrentSignatureOnlyWithAPlugin) {
    signFields({3102, 3202, 3008});
    TDoc *doc = openPayment(255);
    exec(QStringLiteral("update %1.SSIGN set TEXT = 'Первая' where ID_SSIGN = 1"));
    // Without any plug-in the stored signatures show and no check is offered.
    insert("SIGN", {{"ID_SIGN", 1},
                    {"ID_PAYM", 255},
                    {"ID_SSIGN", 1},
                    {"ID_SCRYPTOSYS", 1},
                    {"KEYID", "k1"},
                    {"SIGN", QByteArray("x")}});
    onModal("frmPaySgn", [&](QWidget *w) {
        EXPECT_EQ(w->windowTitle(), QStringLiteral("Подписи платежа"));
        EXPECT_EQ(gridRows(frameOf(w)),
                  (QList<QStringList>{{"Тип подписи", "Ключ"}, {"Первая", "k1"}}));
        EXPECT_FALSE(checkOffered(frameOf(w)));
    });
    ShowDocSignatures(doc);

    loadOpenSsl();
    // Replaces the hand-made row of type 1, whose bytes are no real signature, so the window has
    // one row again and its check can succeed.
    ASSERT_TRUE(doc->SetSign(1, 0, nullptr, false)) << doc->LastError.toStdString();
    FrameBoxes frame;
    // Opens the window, runs the check on the row that is current at the start and closes it; each
    // use should add one box to frame.texts. The check reads the document passed in, so the caller
    // must open it again after changing stored rows.
    auto check = [&] {
        onModal("frmPaySgn", [&](QWidget *w) {
            TFGrid *grid = frameOf(w);
            ASSERT_TRUE(checkOffered(grid));
            grid->execute(grid->CheckSign());
        });
        ShowDocSignatures(doc);
    };
    check();
    exec(QStringLiteral("update %1.PAYX2 set NOTE2 = 'D' where ID_PAYM = 255"));
    doc->InUse = false;
    ReleaseAllDocs();
    doc = openPayment(255);
    check();
    // An ASSERT, since the lines below index both entries.
    ASSERT_EQ(frame.texts.size(), 2);
    EXPECT_EQ(frame.texts[0], QStringLiteral("Сообщение|Подпись корректна!"));
    EXPECT_TRUE(frame.texts[1].startsWith(QStringLiteral("Ошибка|")));
    EXPECT_TRUE(frame.texts[1].contains(QStringLiteral("Проверка подписи плагином C_OPENSSL")))
        << frame.texts[1].toStdString();

    // No signature row: nothing to check, and the window says the document is not signed.
    exec(QStringLiteral("delete from %1.SIGN"));
    frame.texts.clear();
    // The check is still offered on the empty list; check itself asserts that, and the answer
    // comes as a box.
    check();
    EXPECT_EQ(frame.texts, QStringList{QStringLiteral("Ошибка|Документ не подписан")});
}

TEST_F(DocSign, ReplacingASignatureKeepsTheOldOneWhenTheInsertFails) {
    loadOpenSsl();
    TDoc *doc = openPayment(255);
    ASSERT_TRUE(doc->SetSign(1, 0, "first", true));
    const QByteArray first =
        scalar(QStringLiteral("select SIGN from %1.SIGN").arg(db.schema())).toByteArray();
    // A crypto system the database does not know refuses the new row.
    ActiveCryptPlugin->Id = 77;
    // The old row has to make way for the new one, so a refused insert must undo the removal too.
    // The bytes are compared with those saved before, as a row count alone would not show which
    // signature survived.
    EXPECT_FALSE(doc->SetSign(1, 0, "second", true));
    EXPECT_TRUE(doc->LastError.startsWith(QStringLiteral(
        "Подпись документа формы 103, идентификатор 255 -  ошибка вставки подписи: ")))
        << doc->LastError.toStdString();
    EXPECT_EQ(scalar(QStringLiteral("select SIGN from %1.SIGN").arg(db.schema())).toByteArray(),
              first);
    ActiveCryptPlugin->Id = 1;
    // With the id back at 1, the kept signature must still match its own text.
    EXPECT_TRUE(doc->ChkSign(1, 0, "first", true)) << doc->LastError.toStdString();
}

TEST_F(DocSign, KeyPermissionsSwitchBindingKindsAndAddRows) {
    // One key is bound to a user, the other to a node and a signature type: the two kinds of
    // binding between which the editor switches.
    insert("NSIGN",
           {{"ID_NSIGN", 101}, {"KEYID", "kuser"}, {"ID_SCRYPTOSYS", 1}, {"USERNICK", "bob"}});
    insert("NSIGN", {{"ID_NSIGN", 102},
                     {"KEYID", "ksign"},
                     {"ID_SSIGN", 1},
                     {"ID_SCRYPTOSYS", 1},
                     {"NODEID", 5}});
    DM->OSMain.commit();
    FrameBoxes frame;
    onModal("frmNSign", [&](QWidget *w) {
        TFGrid *grid = frameOf(w);
        auto *ds = w->findChild<db::DataSet *>(QStringLiteral("tbNSign"));
        ASSERT_TRUE(grid && ds);
        EXPECT_EQ(w->windowTitle(), QStringLiteral("Настройка таблицы разрешений ключей ЭЦП"));
        EXPECT_EQ(gridRows(grid), (QList<QStringList>{{"Ключ", "Номер узла", "Пользователь",
                                                       "Тип подписи", "Криптосистема"},
                                                      {"ksign", "5", "", "T", "C_OPENSSL"},
                                                      {"kuser", "", "bob", "", "C_OPENSSL"}}));

        // A user binding switched to a signature binding and back, then cancelled.
        grid->setCurrentRow(1);
        // Queued inside the list window's own callback, because the Edit below blocks until the
        // editor closes.
        onModal("frmEdSign", [&](QWidget *e) {
            EXPECT_EQ(e->windowTitle(), QStringLiteral("Разрешение ключа (Редактирование)"));
            auto *rbSign = e->findChild<QRadioButton *>(QStringLiteral("rbSign"));
            auto *rbUser = e->findChild<QRadioButton *>(QStringLiteral("rbUser"));
            auto *edNode = e->findChild<QLineEdit *>(QStringLiteral("edNode"));
            auto *cbUser = e->findChild<QComboBox *>(QStringLiteral("cbUser"));
            auto *cbKind = e->findChild<QComboBox *>(QStringLiteral("cbKind"));
            EXPECT_TRUE(rbUser->isChecked());
            EXPECT_FALSE(cbKind->isEnabled());
            EXPECT_FALSE(edNode->isEnabled());
            EXPECT_EQ(edNode->palette().color(QPalette::Base), QColor(192, 192, 192));
            EXPECT_EQ(ds->state(), db::DataSet::State::Browse);
            // Opening the editor changes nothing; the first switch puts the data set into Edit and
            // clears the user at once, so a row never keeps both kinds of binding.
            rbSign->click();
            EXPECT_EQ(ds->state(), db::DataSet::State::Edit);
            EXPECT_TRUE(ds->value(QStringLiteral("USERNICK")).isNull());
            EXPECT_EQ(cbUser->currentIndex(), -1);
            EXPECT_FALSE(cbUser->isEnabled());
            EXPECT_TRUE(edNode->isEnabled());
            // The letter is dropped while typing, so "1x2" leaves 12.
            QTest::keyClicks(edNode, QStringLiteral("1x2"));
            EXPECT_EQ(ds->value(QStringLiteral("NODEID")).toInt(), 12);
            cbKind->setFocus();
            // With nothing chosen, Down takes the first signature type and writes it to the row;
            // Delete empties both the box and the field.
            QTest::keyClick(cbKind, Qt::Key_Down);
            EXPECT_EQ(ds->value(QStringLiteral("ID_SSIGN")).toInt(), 1);
            QTest::keyClick(cbKind, Qt::Key_Delete);
            EXPECT_TRUE(ds->value(QStringLiteral("ID_SSIGN")).isNull());
            EXPECT_EQ(cbKind->currentIndex(), -1);
            // Picks a type again, so that switching back to the user has a node and a type to
            // clear.
            QTest::keyClick(cbKind, Qt::Key_Down);
            rbUser->click();
            EXPECT_TRUE(ds->value(QStringLiteral("NODEID")).isNull());
            EXPECT_TRUE(ds->value(QStringLiteral("ID_SSIGN")).isNull());
            e->findChild<QPushButton *>(QStringLiteral("btExit"))->click();
        });
        grid->execute(grid->Edit());
        // Leaving by btExit cancels the edit: the row is back in Browse and has its user again,
        // though the editor had cleared it.
        EXPECT_EQ(ds->state(), db::DataSet::State::Browse);
        EXPECT_EQ(ds->value(QStringLiteral("USERNICK")).toString(), QStringLiteral("bob"));

        // A new signature binding: the crypto system and the key are required.
        onModal("frmEdSign", [&](QWidget *e) {
            EXPECT_EQ(e->windowTitle(), QStringLiteral("Разрешение ключа (Добавление)"));
            auto *ok = e->findChild<QPushButton *>(QStringLiteral("btOk"));
            // OK with everything empty names the crypto system first and keeps the editor open.
            // Once that is chosen the next OK asks for the key, and only the third one closes the
            // window.
            ok->click();
            EXPECT_TRUE(e->isVisible());
            auto *cbCS = e->findChild<QComboBox *>(QStringLiteral("cbCS"));
            cbCS->setFocus();
            QTest::keyClick(cbCS, Qt::Key_Down);
            ok->click();
            EXPECT_TRUE(e->isVisible());
            QTest::keyClicks(e->findChild<QLineEdit *>(QStringLiteral("edKeyId")),
                             QStringLiteral("knew"));
            QTest::keyClicks(e->findChild<QLineEdit *>(QStringLiteral("edNode")),
                             QStringLiteral("7"));
            ok->click();
            EXPECT_FALSE(e->isVisible());
        });
        grid->execute(grid->New());
        // These boxes land in the fixture's list, not in frame.texts, which must stay empty until
        // the end; they come in the order of the two refused clicks.
        EXPECT_EQ(boxes,
                  (QStringList{QStringLiteral(" Ошибка |Не заполнено поле \"Криптосистема\""),
                               QStringLiteral(" Ошибка |Не заполнено поле "
                                              "\"Идентификатор ключа\"")}));
        // Three bindings and the heading row.
        EXPECT_EQ(gridRows(grid).size(), 4);
    });
    ShowKeyPermissions();
    EXPECT_EQ(frame.texts, QStringList()) << frame.texts.join("\n").toStdString();
    // The new row carries the typed node and no user, as a binding by signature does; the
    // cancelled edit has left bob in row 101.
    EXPECT_EQ(scalar(QStringLiteral("select NODEID from %1.NSIGN where KEYID = 'knew' and "
                                    "ID_SCRYPTOSYS = 1 and USERNICK is null")
                         .arg(db.schema()))
                  .toInt(),
              7);
    EXPECT_EQ(
        scalar(
            QStringLiteral("select USERNICK from %1.NSIGN where ID_NSIGN = 101").arg(db.schema()))
            .toString(),
        QStringLiteral("bob"));

    // Edit on an empty list opens nothing.
    exec(QStringLiteral("delete from %1.NSIGN"));
    DM->OSMain.commit();
    onModal("frmNSign", [&](QWidget *w) {
        TFGrid *grid = frameOf(w);
        // If an editor opened, this would run inside its event loop and close it. If none opens,
        // the timer fires later and the name test makes it leave other windows alone.
        QTimer::singleShot(0, [] {
            if (QWidget *m = QApplication::activeModalWidget();
                m && m->objectName() == QLatin1String("frmEdSign")) {
                ADD_FAILURE() << "an editor opened";
                m->close();
            }
        });
        grid->execute(grid->Edit());
    });
    ShowKeyPermissions();
}

TEST_F(DocSign, LuaPluginMacroTextIsSignedAndAnEmptyTextFails) {
    // Answers a text for value 0, the signing, and an empty one for value 1, the check, so a
    // single module covers both outcomes.
    writeModule("PREP.MAC", QStringLiteral("function Prep(value, doc)\n"
                                           "  if value == 0 then return 'реквизиты' end\n"
                                           "  return ''\n"
                                           "end\n"));
    SetDocSignMacroRunner(RunDocMacroIntStr);
    StepTransactionActive = true;
    loadOpenSsl();
    ActiveCryptPlugin->MacroModule = QStringLiteral("PREP");
    ActiveCryptPlugin->MacroProc = QStringLiteral("Prep");
    signFields({3102});
    TDoc *doc = openPayment(255);
    EXPECT_TRUE(doc->SetSign(1, 0, nullptr, false)) << doc->LastError.toStdString();
    // The text of the signing run is what got signed.
    EXPECT_TRUE(doc->ChkSign(1, 0, TextToAnsi(QStringLiteral("реквизиты")).constData(), true))
        << doc->LastError.toStdString();
    // The checking run answers an empty text.
    EXPECT_FALSE(doc->ChkSign(1, 0, nullptr, false));
    EXPECT_EQ(doc->LastError, QStringLiteral("Проверка подписи документа формы 103, идентификатор "
                                             "255 -  ошибка при выполнении макроса подготовки "
                                             "строки реквизитов"));
    // The flag and the macro runner are both global, so later tests must not inherit them.
    StepTransactionActive = false;
    SetDocSignMacroRunner({});
}

// Every refusal of a signing ends the unit it began: a document changed meanwhile, a key not
// permitted, a row the database refuses, the right refused as the unit begins or as it keeps its
// work. The session is then outside any transaction, another program writes the row at once, and
// the stored signature is the one before.
TEST_F(DocSign, EveryRefusedSigningLeavesNoTransactionOpen) {
    loadOpenSsl();
    TDoc *doc = openPayment(255);
    ASSERT_TRUE(doc->SetSign(1, 0, "first", true)) << doc->LastError.toStdString();
    DM->OSMain.commit();
    const QByteArray first =
        scalar(QStringLiteral("select SIGN from %1.SIGN").arg(db.schema())).toByteArray();
    // The asks of the right in one signing that goes through: the last one is its keeping.
    const QObject window;
    // Keeps the check that was set before, so that it can be put back at the end. CountedRight
    // counts the asks in RightAsks and refuses the one whose number is in RefuseRightAt; 0 refuses
    // none.
    const db::ActingCheck outer = db::setActingCheck(&CountedRight);
    int asksOfOne = 0;
    {
        const db::ActingFor acting(&window);
        RightAsks = RefuseRightAt = 0;
        ASSERT_TRUE(doc->SetSign(1, 0, "first", true)) << doc->LastError.toStdString();
        asksOfOne = RightAsks;
        DM->OSMain.commit();
    }
    // The first and the last ask must be different ones, or the two cases about the right would
    // test the same moment.
    ASSERT_GE(asksOfOne, 2);
    // Each case sets up one refusal in before and takes it back in after. A refused right reaches
    // the caller as ActingRefused, the others as false with LastError, so thrown picks which of
    // the two is expected.
    const struct {
        const char *what;
        std::function<void()> before, after;
        bool thrown;  // the refusal reaches the caller as an exception
        QString said; // else the start of LastError
    } cases[] = {
        {"the key is not permitted", [] { NEEDCHKSGN = true; }, [] { NEEDCHKSGN = false; }, false,
         QStringLiteral("Подпись документа формы 103, идентификатор 255 -  Идентификатор ключа "
                        "alice недопустим")},
        {"the database refuses the new row", [] { ActiveCryptPlugin->Id = 77; },
         [] { ActiveCryptPlugin->Id = 1; }, false,
         QStringLiteral("Подпись документа формы 103, идентификатор 255 -  ошибка вставки "
                        "подписи: ")},
        {"the document changed meanwhile",
         [this] {
             // Raises the version after the document was opened, so the document holds one less
             // than the row and is no longer found.
             exec(QStringLiteral("update %1.PAYM set VERSIONREC = VERSIONREC + 1 where ID_PAYM = "
                                 "255"));
         },
         [] {}, false,
         QStringLiteral("Подпись документа формы 103, идентификатор 255 - Документ не найден")},
        {"the right refused as the unit begins", [] { RefuseRightAt = 1; }, [] {}, true, {}},
        {"the right refused as the unit keeps its work",
         [&] { RefuseRightAt = asksOfOne; },
         [] {},
         true,
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        doc->InUse = false;
        ReleaseAllDocs();
        // A fresh document for every case, as the one before may hold a stale version. It is
        // opened before the case's setup runs; otherwise it would read the raised version and
        // nothing would be refused.
        doc = openPayment(255);
        c.before();
        // Starts the count anew, so that the number in RefuseRightAt refers to the asks of this
        // signing alone.
        RightAsks = 0;
        {
            const db::ActingFor acting(&window);
            if (c.thrown) {
                EXPECT_THROW(doc->SetSign(1, 0, "second", true), db::ActingRefused);
            } else {
                EXPECT_FALSE(doc->SetSign(1, 0, "second", true));
                EXPECT_TRUE(doc->LastError.startsWith(c.said)) << doc->LastError.toStdString();
            }
        }
        // Switched off before the checks, so that they cannot be refused themselves.
        RefuseRightAt = 0;
        c.after();
        EXPECT_FALSE(DM->OSMain.inTransaction());
        EXPECT_EQ(scalar(QStringLiteral("select SIGN from %1.SIGN").arg(db.schema())).toByteArray(),
                  first);
        auto other = db.open();
        // Writes the row to itself from a second session. If the refused signing still held a lock
        // on it, the short timeout would turn the wait into an exception.
        other->setLockTimeout(1);
        EXPECT_NO_THROW({
            db::Query(*other).execute(
                QStringLiteral("update %1.PAYM set ISINF = ISINF where ID_PAYM = 255")
                    .arg(other->schema()));
            other->commit();
        });
    }
    db::setActingCheck(outer);
    doc->InUse = false;
}

// A macro's signing, save or state change whose right is refused inside its unit is told to
// whoever runs the macro in an error box with the refusal's words and fails the macro's run, though
// the macro ignores the method's answer: nothing after it runs, nothing is signed or stored,
// nothing is left open.
TEST_F(DocSign, ARightRefusedInsideAMacrosDocumentMethodIsToldAndFailsTheRun) {
    loadOpenSsl();
    // Creates the payment and gives the document back at once; the macro opens its own.
    openPayment(255)->InUse = false;
    // The first arg fills in the schema and leaves %2 for the table, which stored supplies for
    // each query.
    const QString where = QStringLiteral(" from %1.%2 where ID_PAYM = 255").arg(db.schema());
    // One number for each method tried: signatures for SetSign, the version for Save, and history
    // rows for ChangeState.
    const auto stored = [&] {
        return QStringList{
            scalar(QStringLiteral("select count(*)") + where.arg("SIGN")).toString(),
            scalar(QStringLiteral("select VERSIONREC") + where.arg("PAYM")).toString(),
            scalar(QStringLiteral("select count(*)") + where.arg("PAYHST")).toString()};
    };
    const QStringList before = stored();
    const QObject window;
    const db::ActingCheck outer = db::setActingCheck(&CountedRight);
    for (const char *call :
         {"d:SetSign(1)", "d.PAYM.PRIORITY = 5 d:Save()", "d:ChangeState(0, 0, 'x')"}) {
        SCOPED_TRACE(call);
        // The macro ignores what the method answers, so only a failing run can stop it. If it went
        // on, it would print "after", commit and return true, and the checks below would see that.
        writeModule("SIGNER.MAC", QStringLiteral(R"LUA(
function Main()
  local d = TKavPayDoc(%1, 255)
  %2
  print("after")
  OraTrnCommit()
  return true
end
)LUA")
                                      .arg(LeafForm)
                                      .arg(QString::fromUtf8(call)));
        // The module is rewritten under the same name in every round, so the cached one has to go
        // or the first call would run three times.
        KavCache->Clear();
        QStringList errors;
        forms::SetBoxHook([&errors](const QString &text, const QString &caption, int) {
            errors << caption + QLatin1Char('|') + text;
            return int(forms::AnswerOk);
        });
        RightAsks = 0;
        // The very first ask is refused, so each method fails right as its unit begins.
        RefuseRightAt = 1;
        shown.clear();
        {
            const db::ActingFor acting(&window);
            EXPECT_FALSE(RunMacro(QStringLiteral("SIGNER"), QStringLiteral("Main")));
        }
        RefuseRightAt = 0;
        forms::SetBoxHook({});
        // Exactly one box: the refusal is told once, in its own words.
        EXPECT_EQ(errors, QStringList{QStringLiteral("Ошибка|Нет права на пункт меню «Ввод»")});
        EXPECT_TRUE(KavCache->lastRunFailed());
        EXPECT_FALSE(shown.join(QString()).contains(QStringLiteral("after")));
        EXPECT_EQ(stored(), before);
        EXPECT_FALSE(DM->OSMain.inTransaction());
        // The failed macro never gives its document back itself, so the pool is emptied before the
        // next round.
        ReleaseAllDocs();
    }
    db::setActingCheck(outer);
}
