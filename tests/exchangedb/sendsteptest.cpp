// The send step: documents with signatures and extensions become gate-buffer rows byte for byte,
// refused documents stay with their reason, receipts, the count checks, and the rows read back
// at another installation.
#include "seanstest.h"

#include "db/packages.h"
#include "server/server.h"
#include "steps/steps.h"

using namespace seanstest;

namespace {

constexpr int NodeOfB = 11; // at A: the node B (number 2)
constexpr int NodeOfA = 21; // at B: the node A (number 1)
constexpr int From = 1, To = 2;

class SendStepTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server::registerPackages();
        A = new Installation(1);
        B = new Installation(2);
        for (Installation *i : {A, B}) {
            seedForms(*i);
            i->session->commit();
        }
        for (const auto &[letter, code] : {std::pair{"D", 1}, {"E", 10}, {"K", 2}}) {
            B->exec(QStringLiteral("insert into %1.srec (ID_SREC, CODE) values (:C, :C)"),
                    {{"C", code}});
            B->exec(QStringLiteral("insert into %1.nrec (LETTER, ID_SREC) values (:L, :C)"),
                    {{"L", QString::fromLatin1(letter)}, {"C", code}});
        }
        A->exec(QStringLiteral("insert into %1.setup (ID_SETUP, NAME, VALUE) values (1, "
                               "'OWNNODE', '1')"));
        A->session->commit();
        B->session->commit();
    }
    static void TearDownTestSuite() {
        delete A;
        delete B;
        A = B = nullptr;
    }
    void SetUp() override {
        A->clear();
        B->clear();
        A->addNode(NodeOfB, 2);
        B->addNode(NodeOfA, 1);
        A->session->commit();
        B->session->commit();
        log.clear();
    }
    void TearDown() override {
        A->session->rollback();
        B->session->rollback();
        for (const char *t : {"payhst", "sign", "pexp", "paym"})
            A->exec(QStringLiteral("delete from %1.") + QLatin1String(t));
        A->session->commit();
    }
    // Form 2 (code 5) a document without send fields, form 11 (code 11) an extension; states
    // 1 and 2; sign types 1 and 2 (codes 7 and 8); crypto system "ТЕСТ".
    static void seedForms(Installation &i) {
        const std::pair<int, const char *> tables[] = {{1, "PAYM"}, {2, "PEXP"}};
        for (const auto &[id, name] : tables)
            i.exec(QStringLiteral("insert into %1.ntable (ID_NTABLE, NAME) values (:I, :N)"),
                   {{"I", id}, {"N", QString::fromLatin1(name)}});
        const int forms[][4] = {
            {1, 0, 1, 1}, {2, 1, 5, 1}, {3, 1, 6, 1}, {10, 0, 10, 2}, {11, 10, 11, 2}};
        for (const auto &f : forms)
            i.exec(
                QStringLiteral("insert into %1.nform (ID_NFORM, ID_NFORM_PARENT, CODE, "
                               "ID_NTABLE) values (:I, :P, :C, :T)"),
                {{"I", f[0]}, {"P", f[1] ? QVariant(f[1]) : QVariant()}, {"C", f[2]}, {"T", f[3]}});
        for (int s : {From, To})
            i.exec(QStringLiteral("insert into %1.sstate (ID_SSTATE, CODE) values (:S, :S)"),
                   {{"S", s}});
        i.exec(QStringLiteral("insert into %1.spclass (ID_SPCLASS, CODE) values (1, 2)"));
        i.exec(QStringLiteral("insert into %1.sfi (ID_SFI, CODE) values (1, '810')"));
        i.exec(QStringLiteral("insert into %1.ssign (ID_SSIGN, CODE) values (1, 7)"));
        i.exec(QStringLiteral("insert into %1.ssign (ID_SSIGN, CODE) values (2, 8)"));
        i.exec(QStringLiteral("insert into %1.scryptosys (ID_SCRYPTOSYS, CODE, MODULE, TEXT) "
                              "values (1, 1, 'c_test', 'ТЕСТ')"));
    }
    // A document of the state at A with its own numbers left empty unless given.
    static void insertDocument(int id, int form = 2, QVariant node = NodeOfB,
                               QVariant nodeId = QVariant(), QVariant currency = 1) {
        A->exec(QStringLiteral("insert into %1.paym (ID_PAYM, ID_NFORM, ID_SSTATE, NODEID, "
                               "NODEPAYMENTID, ID_SPCLASS, DC, ID_SFI, AMOUNT, VALUEDATE, "
                               "INPUTDATE, PRIORITY, ID_NODEOUTPUT) values (:I, :F, 1, :N, :P, 1, "
                               "1, :C, 123.45, :V, :D, 5, :O)"),
                {{"I", id},
                 {"F", form},
                 {"N", nodeId},
                 {"P", nodeId.isNull() ? QVariant() : QVariant(100)},
                 {"C", currency},
                 {"V", QDateTime(QDate(2024, 3, 5), QTime(0, 0))},
                 {"D", QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9))},
                 {"O", node}});
    }
    static void sign(int id, int type, const QByteArray &bytes) {
        A->exec(QStringLiteral("insert into %1.sign (ID_PAYM, ID_SSIGN, ID_SCRYPTOSYS, KEYID, "
                               "SIGNLENGTH, SIGN) values (:P, :T, 1, 'ключ-1', :L, :S)"),
                {{"P", id}, {"T", type}, {"L", int(bytes.size())}, {"S", bytes}});
    }
    void send(int kind = 1, int sign1 = 1, int sign2 = 0) {
        SendStep(*A->session, From, To, prmSend{kind, "D", "E", sign1, sign2},
                 QStringLiteral("VERSIONREC"), [this](const QString &line) { log << line; });
    }
    static int stateOf(int id) {
        return A
            ->scalar(QStringLiteral("select ID_SSTATE from %1.paym where ID_PAYM = :I"),
                     {{"I", id}})
            .toInt();
    }
    static Installation *A;
    static Installation *B;
    QStringList log;
};

Installation *SendStepTest::A = nullptr;
Installation *SendStepTest::B = nullptr;

TEST_F(SendStepTest, SignedDocumentWithExtensionBecomesItsGateRow) {
    insertDocument(7, 2, NodeOfB, 1);
    sign(7, 1, QByteArray("\x01\x02\n\x04", 4));
    A->exec(QStringLiteral("insert into %1.pexp (ID_PEXP, ID_PAYM, ID_NFORM, ID_SFI, AMOUNT, "
                           "TEXT) values (44, 7, 11, 1, 0.5, :T)"),
            {{"T", QStringLiteral("две\nстроки")}});
    send();
    // The record text as the step composes it, before the server counts the wire bytes.
    db::Query tmp(*A->session,
                  QStringLiteral("select SENDDATA from TMP_SENDDOC where ID_PAYM = 7"));
    tmp.execute();
    ASSERT_TRUE(tmp.next());
    const QString data = tmp.field(0).toString();
    ASSERT_EQ(data.size(), 285);
    EXPECT_EQ(data.left(19), QStringLiteral("0D") + QString(14, ' ') + QStringLiteral("266"));
    EXPECT_EQ(data.mid(19, 18), QStringLiteral("        1      100"));
    EXPECT_EQ(data.mid(220, 10), QStringLiteral("0000.00.00"));
    EXPECT_EQ(data.right(5), QStringLiteral("    1"));
    EXPECT_EQ(log, (QStringList{QStringLiteral("Отправка, отобрано: 1 old документов"),
                                QStringLiteral("Отправка, сформировано: 1 old документов"),
                                QStringLiteral("Отправка, cформировано: 1 old расширений"),
                                QStringLiteral("Отправлено: 1 Отбраковано: 0 old документов")}));
    const QList<QVariantList> rows =
        A->rows(QStringLiteral("select IO, ID_NODE, SEANS, KIND, TYP, COUNTREC, VARLEN, HSGN1, "
                               "SGN1, HSGN2, SGN2, VARLENEXP from %1.gbuf"));
    ASSERT_EQ(rows.size(), 1);
    const QVariantList &r = rows[0];
    EXPECT_EQ(r[0].toInt(), 1);
    EXPECT_EQ(r[1].toInt(), NodeOfB);
    EXPECT_EQ(r[2].toInt(), 0);
    EXPECT_EQ(r[3].toInt(), 0);
    EXPECT_EQ(r[4].toString(), QStringLiteral("D"));
    EXPECT_EQ(r[5].toInt(), 2);
    // The length counts the signature record behind the text: 266 + 56 + 4.
    EXPECT_EQ(r[6].toString(), data.left(10) + QStringLiteral("      326") + data.mid(19));
    EXPECT_EQ(r[7].toString(), QStringLiteral("ТЕСТ      ключ-1") + QString(26, ' ') +
                                   QStringLiteral("        7    4"));
    EXPECT_EQ(r[8].toByteArray(), QByteArray("\x01\x02\n\x04", 4));
    EXPECT_TRUE(r[9].isNull());
    EXPECT_TRUE(r[10].isNull());
    // The extension's length counts its line feed twice.
    const QString ext = r[11].toString();
    EXPECT_EQ(ext.left(19), QStringLiteral("0E") + QString(14, ' ') + QStringLiteral("140"));
    EXPECT_EQ(ext.mid(19, 36), QStringLiteral("        1      100       44       11"));
    EXPECT_EQ(stateOf(7), To);
    EXPECT_EQ(A->scalar(QStringLiteral("select count(*) from %1.payhst where ID_PAYM = 7")).toInt(),
              1);
}

TEST_F(SendStepTest, RefusedDocumentsStayWithTheirReason) {
    insertDocument(1, 2, QVariant());             // no node
    insertDocument(2, 2, NodeOfB, 1, QVariant()); // no currency
    insertDocument(3);                            // no signature of type 1
    insertDocument(4);                            // sent; gets its own numbers
    sign(4, 1, "s1");
    sign(4, 2, "s2");
    sign(2, 1, "s1");
    send(1, 1, 2);
    EXPECT_EQ(log.value(0), QStringLiteral("Отправка, отобрано: 4 old документов"));
    EXPECT_EQ(log.value(2), QStringLiteral("Отправлено: 1 Отбраковано: 3 old документов"));
    const struct {
        int id;
        const char *reason;
    } refused[] = {{1, "Не определен узел получателя"},
                   {2, "Не определена валюта"},
                   {3, "Отсутствует подпись первого типа"}};
    for (const auto &c : refused) {
        EXPECT_EQ(stateOf(c.id), From) << c.id;
        EXPECT_EQ(A->scalar(QStringLiteral("select VARLEN from %1.payhst where ID_PAYM = :I"),
                            {{"I", c.id}})
                      .toString(),
                  QString::fromUtf8(c.reason));
    }
    EXPECT_EQ(stateOf(4), To);
    EXPECT_EQ(A->scalar(QStringLiteral("select NODEID || '/' || NODEPAYMENTID from %1.paym where "
                                       "ID_PAYM = 4"))
                  .toString(),
              QStringLiteral("1/4"));
    const QString varlen = A->scalar(QStringLiteral("select VARLEN from %1.gbuf")).toString();
    EXPECT_EQ(varlen.mid(10, 9), QStringLiteral("      382")); // 266 + 2 * (56 + 2)
    EXPECT_TRUE(varlen.endsWith(QStringLiteral("    2")));
    EXPECT_EQ(A->scalar(QStringLiteral("select HSGN2 from %1.gbuf")).toString().right(14),
              QStringLiteral("        8    2"));
}

TEST_F(SendStepTest, EmptyStateAndReceipts) {
    send();
    EXPECT_TRUE(log.isEmpty()) << "no documents: no line";
    send(2);
    EXPECT_TRUE(log.isEmpty()) << "no receipts: no line";

    insertDocument(5, 2, NodeOfB, 2);
    insertDocument(6, 2, NodeOfB, 2);
    send(2);
    EXPECT_EQ(log, QStringList{QStringLiteral("Отправлено 2 квитанций")});
    EXPECT_EQ(A->scalar(QStringLiteral("select count(*) from %1.gbuf where ID_NODE = :N and "
                                       "TYP = 'D'"),
                        {{"N", NodeOfB}})
                  .toInt(),
              2);
    EXPECT_EQ(stateOf(5), To);

    // A document from a node this installation does not know: the pass fails.
    insertDocument(8, 2, NodeOfB, 9);
    try {
        send(2);
        FAIL();
    } catch (const AppError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Ошибка выполнения функции отправки old квитанций!"));
    }
}

TEST_F(SendStepTest, GateRowsTravelToAnotherInstallation) {
    TestCrypt::Install();
    insertDocument(7, 2, NodeOfB, 1);
    sign(7, 1, QByteArray("\x01\x02\n\x04", 4));
    A->exec(QStringLiteral("insert into %1.pexp (ID_PEXP, ID_PAYM, ID_NFORM, ID_SFI, AMOUNT, "
                           "TEXT) values (44, 7, 11, 1, 0.5, :T)"),
            {{"T", QStringLiteral("дополнение")}});
    send();
    A->exec(QStringLiteral("update %1.gbuf set SEANS = 7"));
    A->processor->SetNodeId(NodeOfB);
    A->processor->BuildSession(2, 7);
    const QByteArray bytes = A->processor->SessionBytes();
    TSeansProcessor &p = *B->processor;
    p.SetNodeId(NodeOfA);
    p.ParseHeader(bytes.constData(), bytes.size(), 1);
    p.PlaceSession(bytes);
    EXPECT_NO_THROW(p.ParseSession(false));
    TestCrypt::Uninstall();
    const QList<QVariantList> rows = B->rows(QStringLiteral(
        "select KIND, VARLENXML, HSGN1, SGN1 from %1.gbuf where IO = 2 order by ID_GBUF"));
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0][0].toInt(), 1);
    EXPECT_FALSE(rows[0][1].toString().contains(QStringLiteral("<ERROR>")))
        << rows[0][1].toString().toStdString();
    EXPECT_TRUE(rows[0][1].toString().contains(QStringLiteral("<AMOUNT>12345</AMOUNT>")));
    EXPECT_TRUE(rows[0][2].toString().contains(QStringLiteral("<KEYID>ключ-1</KEYID>")));
    EXPECT_EQ(rows[0][3].toByteArray(), QByteArray("\x01\x02\n\x04", 4));
    EXPECT_EQ(rows[1][0].toInt(), 10);
    EXPECT_TRUE(rows[1][1].toString().contains(QStringLiteral("<TEXT>дополнение</TEXT>")))
        << rows[1][1].toString().toStdString();
}

} // namespace
