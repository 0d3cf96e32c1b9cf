// Signing a payment and checking its signatures: the signed bytes of the record and the round
// trip through the OpenSSL plug-in with its test key store.
#include "docfixture.h"

#include "db/dataset.h"
#include "platformtest.h"

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <clocale>

namespace {

class DocSign : public DocTest {
protected:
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
        NEEDCHKSGN = FULLTRACE = false;
    }

    void TearDown() override {
        for (const auto &p : CryptPlugins)
            p->SignOut();
        CryptPlugins.clear();
        ActiveCryptPlugin = nullptr;
        BatchCryptoUser.clear();
        BatchCryptoPassword.clear();
        NEEDCHKSGN = FULLTRACE = false;
        DocTest::TearDown();
    }

    // Runs a statement; %1 stands for the schema.
    void exec(const QString &sql) {
        db::Query(DM->OSMain).execute(QString(sql).replace(QStringLiteral("%1"), db.schema()));
    }

    void signFields(const QList<int> &ids) {
        for (int id : ids)
            exec(QStringLiteral("update %1.NFIELD set ISSIGN = 1 where ID_NFIELD = ") +
                 QString::number(id));
    }

    // A leaf payment with NOTE1 "AB", NOTE2 "C" and ISINF 1.
    TDoc *openPayment(qint64 id) {
        if (!scalar(QStringLiteral("select count(*) from %1.PAYM where ID_PAYM = %2")
                        .arg(db.schema())
                        .arg(id))
                 .toInt()) {
            makePayment(id, 1, QStringLiteral("AB"));
            exec(QStringLiteral("update %1.PAYX2 set NOTE2 = 'C' where ID_PAYM = ") +
                 QString::number(id));
            db::Query q(DM->OSMain,
                        QStringLiteral("update %1.PAYM set ISINF = 1, CURRSTATEDATE = :D "
                                       "where ID_PAYM = :ID")
                            .arg(db.schema()));
            q.bind(QStringLiteral("D"), QDateTime(QDate(2026, 12, 1), QTime(10, 5, 7)));
            q.bind(QStringLiteral("ID"), id);
            q.execute();
        }
        TDoc *doc = AcquireDoc(LeafForm, 0, 0);
        EXPECT_TRUE(doc->Open(id, 0));
        return doc;
    }

    void loadOpenSsl() {
        keyStoreDirectory();
        PLUGINDIR = QStringLiteral(TARV_PLUGIN_DIR "/");
        LoadCryptoPluginRows({{1, 1, 1, QStringLiteral("C_OPENSSL"), QStringLiteral("C_OPENSSL")}});
        ASSERT_NE(ActiveCryptPlugin, nullptr);
        BatchCryptoUser = QStringLiteral("alice");
        BatchCryptoPassword = AlicePassword;
        ASSERT_TRUE(InitCryptPlugin(ActiveCryptPlugin, true));
    }

    QByteArray signBuffer(TDoc *doc) {
        const char *data = nullptr;
        const qint32 n = doc->GetSignBuffer(&data);
        return data ? QByteArray(data, n) : QByteArray();
    }
};

} // namespace

TEST_F(DocSign, SignBufferIsTheSameBytesEverywhere) {
    struct Case {
        QList<int> fields;
        QByteArray bytes;
    };
    const QByteArray date = QByteArray::fromHex(
        "300031002e00310032002e0032003000320036002000310030003a00300035003a0030003700");
    // Fields go in list order: ISINF (NUMBER(1), an int32) stands before NOTE1 and NOTE2.
    const Case cases[] = {
        {{3102, 3202, 3008}, QByteArray::fromHex("01000000410042004300")},
        {{3004}, date}, // "01.12.2026 10:05:07"
    };
    for (const Case &c : cases) {
        exec(QStringLiteral("update %1.NFIELD set ISSIGN = 0"));
        signFields(c.fields);
        ReleaseAllDocs();
        TDoc *doc = openPayment(255);
        EXPECT_EQ(signBuffer(doc).toHex(), c.bytes.toHex());
        for (const char *loc : {"ru_RU.UTF-8", "C"}) {
            QLocale::setDefault(QLocale(QString::fromLatin1(loc)));
            std::setlocale(LC_ALL, loc);
            EXPECT_EQ(signBuffer(doc).toHex(), c.bytes.toHex()) << loc;
        }
        QLocale::setDefault(QLocale::c());
        std::setlocale(LC_ALL, "C");
        doc->InUse = false;
    }
}

TEST_F(DocSign, NothingToSignIsRefused) {
    loadOpenSsl();
    TDoc *doc = openPayment(255);
    EXPECT_FALSE(doc->SetSign(1, 0, nullptr, false));
    EXPECT_EQ(doc->LastError, QStringLiteral("Подпись документа формы 103, идентификатор 255 -  "
                                             "ошибка формирования буфера документа"));
    // A text given directly is signed instead of the record.
    EXPECT_TRUE(doc->SetSign(1, 0, "text", true));
    EXPECT_TRUE(doc->ChkSign(1, 0, "text", true));
    EXPECT_FALSE(doc->ChkSign(1, 0, "texT", true));
}

TEST_F(DocSign, OpenSslSignsChecksAndCatchesChanges) {
    loadOpenSsl();
    signFields({3102, 3202, 3008});
    TDoc *doc = openPayment(255);
    ASSERT_TRUE(doc->SetSign(1, 0, nullptr, false)) << doc->LastError.toStdString();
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
    QDir::setCurrent(dir.path());
    FULLTRACE = true;
    EXPECT_TRUE(doc->ChkSign(1, 0, nullptr, false));
    FULLTRACE = false;
    QDir::setCurrent(cwd);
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
    sig[3] = char(sig[3] ^ 1);
    db::Query q(DM->OSMain, QStringLiteral("update %1.SIGN set SIGN = :S").arg(db.schema()));
    q.bind(QStringLiteral("S"), sig);
    q.execute();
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
    EXPECT_EQ(calls, (QList<int>{0, 0, 1}));
    // The direct flag never runs the macro; the macro's text was what got signed.
    EXPECT_TRUE(doc->ChkSign(1, 0, TextToAnsi(answer).constData(), true));
    EXPECT_EQ(calls.size(), 3);
    SetDocSignMacroRunner({});
}

namespace {

// Opens the crypto plug-in list and returns its grid as rows of cells, or one "none" row when
// no window opened.
QList<QStringList> pluginListRows() {
    QList<QStringList> rows;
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
    EXPECT_EQ(pluginListRows(), (QList<QStringList>{titles, {"", "", ""}}));

    keyStoreDirectory();
    PLUGINDIR = QStringLiteral(TARV_PLUGIN_DIR "/");
    LoadCryptoPluginRows({{1, 1, 1, QStringLiteral("C_OPENSSL"), QStringLiteral("C_OPENSSL")}});
    ASSERT_NE(ActiveCryptPlugin, nullptr);
    const QString info = ActiveCryptPlugin->Info;
    EXPECT_FALSE(info.isEmpty());
    EXPECT_EQ(pluginListRows(), (QList<QStringList>{titles, {"C_OPENSSL", info, "Не активен"}}));

    BatchCryptoUser = QStringLiteral("alice");
    BatchCryptoPassword = AlicePassword;
    ASSERT_TRUE(InitCryptPlugin(ActiveCryptPlugin, true));
    EXPECT_EQ(pluginListRows(), (QList<QStringList>{titles, {"C_OPENSSL", info, "Активен"}}));
}
