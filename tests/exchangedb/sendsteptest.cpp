// The send step and the old-format receive pass: documents with signatures and extensions become
// gate-buffer rows byte for byte, refused documents stay with their reason, receipts; at another
// installation the rows become documents again whose signatures check there, receipts move the
// originals, generic records go to their macros.
#include "opensslsignin.h"
#include "seanstest.h"

#include "core/datamodule.h"
#include "db/dialect.h"
#include "db/packages.h"
#include "db/pool.h"
#include "db/textroom.h"
#include "exchange/tcpclnt.h"
#include "exchange/tcpserv.h"
#include "server/server.h"
#include "steps/steps.h"

#include <QDir>
#include <QElapsedTimer>
#include <QMutex>
#include <QTemporaryDir>
#include <QThread>

using namespace seanstest;

namespace {

constexpr int NodeOfB = 11; // at A: the node B (number 2)
constexpr int NodeOfA = 21; // at B: the node A (number 1)
constexpr int From = 1, To = 2, Took = 3;

class SendStepTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server::registerPackages();
        A = new Installation(1);
        B = new Installation(2);
        for (Installation *i : {A, B}) {
            SeedPaymentForms(*i);
            i->session->commit();
        }
        for (Installation *i : {A, B})
            for (int code : {1, 2, 10, 20})
                i->exec(QStringLiteral("insert into %1.srec (ID_SREC, CODE) values (:C, :C)"),
                        {{"C", code}});
        // At B documents arrive into state 2 (refused ones into 1); at A a receipt moves the
        // sent document from 2 to 3, a refusal back to 1. B's receipts are "K" too.
        const struct {
            Installation *i;
            const char *letter;
            int cls;
            QVariant from, took, tofoo;
            const char *file, *proc;
        } rules[] = {
            {B, "D", 1, {}, To, From, "", ""},
            {B, "E", 10, {}, {}, {}, "", ""},
            {B, "TXT", 20, {}, {}, {}, "recv.kav", " Take "},
            {B, "NOMACRO", 20, {}, {}, {}, "", ""},
            {A, "K", 2, To, Took, From, "", ""},
            {B, "K", 2, To, Took, From, "", ""},
        };
        for (const auto &r : rules)
            r.i->exec(QStringLiteral("insert into %1.nrec (LETTER, ID_SREC, ID_SSTATE_FROM, "
                                     "ID_SSTATE_TOOK, ID_SSTATE_TOFOO, MACROFILE, MACROPROC) "
                                     "values (:L, :C, :F, :T, :O, :M, :P)"),
                      {{"L", QString::fromLatin1(r.letter)},
                       {"C", r.cls},
                       {"F", r.from},
                       {"T", r.took},
                       {"O", r.tofoo},
                       {"M", QString::fromLatin1(r.file)},
                       {"P", QString::fromLatin1(r.proc)}});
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
        for (Installation *i : {A, B}) {
            for (const char *t : {"payhst", "sign", "pexp", "payfil", "paymadd", "paym", "nkorr"})
                i->exec(QStringLiteral("delete from %1.") + QLatin1String(t));
            i->session->commit();
        }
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
    static void sign(int id, int type, const QByteArray &bytes,
                     const QString &keyId = QStringLiteral("ключ-1")) {
        A->exec(QStringLiteral("insert into %1.sign (ID_PAYM, ID_SSIGN, ID_SCRYPTOSYS, KEYID, "
                               "SIGNLENGTH, SIGN) values (:P, :T, 1, :K, :L, :S)"),
                {{"P", id}, {"T", type}, {"K", keyId}, {"L", int(bytes.size())}, {"S", bytes}});
    }
    // The bytes a document's signature covers in these tests: its amount, dates and priority
    // as the installation holds them.
    static QByteArray signedText(Installation &i, qint64 id) {
        const QList<QVariantList> rows =
            i.rows(QStringLiteral("select AMOUNT, VALUEDATE, INPUTDATE, PRIORITY from %1.paym "
                                  "where ID_PAYM = :I"),
                   {{"I", id}});
        if (rows.size() != 1)
            return {};
        const QVariantList &r = rows[0];
        return (QString::number(r[0].toDouble(), 'f', 2) + u'|' +
                r[1].toDateTime().toString(Qt::ISODate) + u'|' +
                r[2].toDateTime().toString(Qt::ISODate) + u'|' + r[3].toString())
            .toUtf8();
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
    void documentsAndReceiptsTravel(const std::function<void()> &carryAB,
                                    const std::function<void()> &carryBA);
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
    const QString data = r[6].toString();
    ASSERT_EQ(data.size(), 285);
    // The length counts the 266 characters after the head and the signature record behind
    // them: 266 + 56 + 4.
    EXPECT_EQ(data.left(19), QStringLiteral("0D") + QString(14, ' ') + QStringLiteral("326"));
    EXPECT_EQ(data.mid(19, 18), QStringLiteral("        1      100"));
    EXPECT_EQ(data.mid(220, 10), QStringLiteral("0000.00.00"));
    EXPECT_EQ(data.right(5), QStringLiteral("    1"));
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
    insertDocument(5);                            // no signature of type 2
    insertDocument(6);                            // a type 1 row without its signature
    insertDocument(7);                            // a line feed in a text of fixed width
    sign(7, 1, "s1");
    sign(7, 2, "s2");
    A->exec(QStringLiteral("update %1.paym set PAYERACCOUNT = :T where ID_PAYM = 7"),
            {{"T", QStringLiteral("4070281\n0000000000001")}});
    sign(4, 1, "s1");
    sign(4, 2, "s2");
    sign(2, 1, "s1");
    sign(5, 1, "s1");
    sign(6, 2, "s2");
    A->exec(QStringLiteral("insert into %1.sign (ID_PAYM, ID_SSIGN, ID_SCRYPTOSYS, KEYID, "
                           "SIGNLENGTH) values (6, 1, 1, 'k', 0)"));
    A->exec(QStringLiteral("update %1.paym set NUMREFERDOC = '55' where ID_PAYM = 3"));
    send(1, 1, 2);
    EXPECT_EQ(log.value(0), QStringLiteral("Отправка, отобрано: 7 old документов"));
    // Each refused document is named with its reason before the totals.
    EXPECT_EQ(log.mid(2),
              (QStringList{QStringLiteral("Отбракован документ 1: Не определен узел получателя"),
                           QStringLiteral("Отбракован документ 2: Не определена валюта"),
                           QStringLiteral("Отбракован документ 3 (№ 55): Отсутствует подпись "
                                          "первого типа"),
                           QStringLiteral("Отбракован документ 5: Отсутствует подпись второго "
                                          "типа"),
                           QStringLiteral("Отбракован документ 6: Отсутствует подпись первого "
                                          "типа"),
                           QStringLiteral("Отбракован документ 7: Текст поля PAYERACCOUNT "
                                          "содержит перевод строки"),
                           QStringLiteral("Отправлено: 1 Отбраковано: 6 old документов")}));
    const struct {
        int id;
        const char *reason;
    } refused[] = {{1, "Не определен узел получателя"},
                   {2, "Не определена валюта"},
                   {3, "Отсутствует подпись первого типа"},
                   {5, "Отсутствует подпись второго типа"},
                   {6, "Отсутствует подпись первого типа"},
                   {7, "Текст поля PAYERACCOUNT содержит перевод строки"}};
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

    // The next passes say nothing of what stays refused for the same reason, and write no
    // history row again; a reason that changes is told once more.
    log.clear();
    send(1, 1, 2);
    send(1, 1, 2);
    EXPECT_EQ(log, QStringList());
    EXPECT_EQ(
        A->scalar(QStringLiteral("select count(*) from %1.payhst where ID_PAYM <> 4")).toInt(), 6);
    A->exec(QStringLiteral("update %1.paym set PAYERACCOUNT = '40702810000000000001' where "
                           "ID_PAYM = 7"));
    sign(3, 1, "s1");
    log.clear();
    send(1, 1, 2);
    EXPECT_EQ(log, (QStringList{QStringLiteral("Отправка, отобрано: 6 old документов"),
                                QStringLiteral("Отправка, сформировано: 6 old документов"),
                                QStringLiteral("Отбракован документ 3 (№ 55): Отсутствует "
                                               "подпись второго типа"),
                                QStringLiteral("Отправлено: 1 Отбраковано: 5 old документов")}))
        << log.join('\n').toStdString();
    EXPECT_EQ(stateOf(7), To) << "sent once its text fits";
}

// A send step over thousands of documents it cannot send, pass after pass, names the first of
// them once, counts the rest in one line, and then says nothing; each keeps one history row with
// its reason.
TEST_F(SendStepTest, DocumentsThatCannotBeSentAreToldOnce) {
    constexpr int Documents = 3000;
    for (int id = 1; id <= Documents; ++id)
        insertDocument(id);
    A->session->commit();
    for (int pass = 0; pass < 10; ++pass)
        send();
    EXPECT_EQ(log.size(), 22) << log.mid(0, 30).join('\n').toStdString();
    EXPECT_EQ(log.value(20),
              QStringLiteral("Отбраковано еще %1, причины записаны в их историю")
                  .arg(RuCount(Documents - 20, QStringLiteral("документ"),
                               QStringLiteral("документа"), QStringLiteral("документов"))));
    EXPECT_EQ(A->scalar(QStringLiteral("select count(*) from %1.payhst")).toInt(), Documents);
    EXPECT_EQ(A->scalar(QStringLiteral("select count(*) from %1.gbuf")).toInt(), 0);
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

// The gate-buffer rows of the installation in key order as text: a line per column and 80
// characters of its value between bars (more lines for a longer value), line feeds as \n,
// signatures in hex.
QString gateRowsText(Installation &i) {
    const QStringList columns{"IO",     "ID_NODE", "SEANS", "KIND",  "TYP",  "COUNTREC",
                              "VARLEN", "HSGN1",   "SGN1",  "HSGN2", "SGN2", "VARLENEXP"};
    QString out;
    for (const QVariantList &row :
         i.rows(QStringLiteral("select ") + columns.join(QStringLiteral(", ")) +
                QStringLiteral(" from %1.gbuf order by ID_GBUF"))) {
        out += QStringLiteral("row\n");
        for (qsizetype c = 0; c < columns.size(); ++c) {
            const QVariant &v = row[c];
            QString text = v.isNull() ? QStringLiteral("null")
                           : columns[c].startsWith(u"SGN")
                               ? QString::fromLatin1(v.toByteArray().toHex())
                           : c < 6 && columns[c] != u"TYP" ? QString::number(v.toLongLong())
                                                           : v.toString();
            text.replace(u'\n', QStringLiteral("\\n"));
            for (qsizetype p = 0; p == 0 || p < text.size(); p += 80)
                out += columns[c] + QStringLiteral(" |") + text.mid(p, 80) + QStringLiteral("|\n");
        }
    }
    return out;
}

// Documents of both document forms, their keys interleaved, with and without the added table's
// row, signatures of both types, extensions, line feeds in texts of the variable part, Cyrillic
// letters, empty columns, a negative amount and a document refused in the first pass and sent in
// the second (no signature asked): every byte of their gate-buffer rows and the rows' key order.
TEST_F(SendStepTest, GateRowsOfBothFormsKeepTheirBytes) {
    insertDocument(21, 3, NodeOfB, 1);
    insertDocument(22, 2);
    insertDocument(23, 3, NodeOfB, 1);
    insertDocument(24, 2, NodeOfB, 1);
    insertDocument(25, 2, NodeOfB, 1);
    A->exec(QStringLiteral("update %1.paym set NUMREFERDOC = :N, PAYERBANKID = 'банк', "
                           "PAYERACCOUNT = '40702810500000000001', RECEIVERACCOUNT = '30101', "
                           "ID_STBICPAYER = 4, DATEREFERDOC = :D, NUMPACK = 17, ISINF = 1 where "
                           "ID_PAYM = 21"),
            {{"N", QStringLiteral("N-5")}, {"D", QDateTime(QDate(2024, 3, 4), QTime(0, 0))}});
    A->exec(QStringLiteral("update %1.paym set AMOUNT = -98765.4321, VALUEDATE = null, DC = 0, "
                           "RECEIVERBANKID = '044525225' where ID_PAYM = 22"));
    A->exec(QStringLiteral("update %1.paym set PRIORITY = null, INPUTDATE = null where ID_PAYM = "
                           "25"));
    A->exec(QStringLiteral("insert into %1.paymadd (ID_PAYM, NOTE, SUMMA) values (21, :N, "
                           "12.34)"),
            {{"N", QStringLiteral("две\nстр")}});
    for (int id : {21, 22, 23, 25}) {
        sign(id, 1, QByteArray("\x01\n\x00", 3) + QByteArray::number(id));
        sign(id, 2, QByteArray::number(id * 1000), QStringLiteral("key-2"));
    }
    const struct {
        int id, paym;
        QVariant currency, amount, text;
    } extensions[] = {{44, 21, 1, 0.5, QStringLiteral("две\nстроки")},
                      {45, 21, {}, {}, {}},
                      {46, 23, 1, 1000000, QStringLiteral("одна")}};
    for (const auto &e : extensions)
        A->exec(QStringLiteral("insert into %1.pexp (ID_PEXP, ID_PAYM, ID_NFORM, ID_SFI, AMOUNT, "
                               "TEXT) values (:I, :P, 11, :C, :A, :T)"),
                {{"I", e.id}, {"P", e.paym}, {"C", e.currency}, {"A", e.amount}, {"T", e.text}});
    send(1, 1, 2);
    insertDocument(26, 3, NodeOfB, 1);
    A->exec(QStringLiteral("insert into %1.paymadd (ID_PAYM, NOTE, SUMMA) values (26, null, "
                           "-1)"));
    send(1, 0, 0);
    EXPECT_EQ(log.filter(QStringLiteral("Отправлено:")),
              (QStringList{QStringLiteral("Отправлено: 4 Отбраковано: 1 old документов"),
                           QStringLiteral("Отправлено: 2 Отбраковано: 0 old документов")}));
    EXPECT_EQ(gateRowsText(*A).toStdString(), R"(row
IO |1|
ID_NODE |11|
SEANS |0|
KIND |0|
TYP |D|
COUNTREC |3|
VARLEN |0D              421        1      100        6        2    2   3511810          |
VARLEN |     12345банк                    440702810500000000001                         |
VARLEN |    030101                    2024.03.05N-5                 2024.03.04       172|
VARLEN |024.03.0514-07-09    5        2        0    8две\nстр                1234    2|
HSGN1 |ТЕСТ      ключ-1                                  7    5|
SGN1 |010a003231|
HSGN2 |ТЕСТ      key-2                                   8    5|
SGN2 |3231303030|
VARLENEXP |0E              140        1      100       44       11810                  50дв|
VARLENEXP |е\nстроки                                                                      \|
VARLENEXP |n0E              139        1      100       45       11                      0 |
VARLENEXP |                                                                               |
row
IO |1|
ID_NODE |11|
SEANS |0|
KIND |0|
TYP |D|
COUNTREC |1|
VARLEN |0D              388        1       22        5        2    0    000810          |
VARLEN |  -9876543                        0                         044525225           |
VARLEN |    0                         0000.00.00                    0000.00.00        02|
VARLEN |024.03.0514-07-09    5        0        0    2|
HSGN1 |ТЕСТ      ключ-1                                  7    5|
SGN1 |010a003232|
HSGN2 |ТЕСТ      key-2                                   8    5|
SGN2 |3232303030|
VARLENEXP |null|
row
IO |1|
ID_NODE |11|
SEANS |0|
KIND |0|
TYP |D|
COUNTREC |2|
VARLEN |0D              413        1      100        6        2    2   3501810          |
VARLEN |     12345                        0                                             |
VARLEN |    0                         2024.03.05                    0000.00.00        02|
VARLEN |024.03.0514-07-09    5        1        0    0                   0    2|
HSGN1 |ТЕСТ      ключ-1                                  7    5|
SGN1 |010a003233|
HSGN2 |ТЕСТ      key-2                                   8    5|
SGN2 |3233303030|
VARLENEXP |0E              139        1      100       46       11810           100000000од|
VARLENEXP |на                                                                            |
row
IO |1|
ID_NODE |11|
SEANS |0|
KIND |0|
TYP |D|
COUNTREC |1|
VARLEN |0D              388        1      100        5        2    0    001810          |
VARLEN |     12345                        0                                             |
VARLEN |    0                         2024.03.05                    0000.00.00        00|
VARLEN |000.00.0000-00-00    0        0        0    2|
HSGN1 |ТЕСТ      ключ-1                                  7    5|
SGN1 |010a003235|
HSGN2 |ТЕСТ      key-2                                   8    5|
SGN2 |3235303030|
VARLENEXP |null|
row
IO |1|
ID_NODE |11|
SEANS |0|
KIND |0|
TYP |D|
COUNTREC |1|
VARLEN |0D              266        1      100        5        2    0    001810          |
VARLEN |     12345                        0                                             |
VARLEN |    0                         2024.03.05                    0000.00.00        02|
VARLEN |024.03.0514-07-09    5        0        0    0|
HSGN1 |null|
SGN1 |null|
HSGN2 |null|
SGN2 |null|
VARLENEXP |null|
row
IO |1|
ID_NODE |11|
SEANS |0|
KIND |0|
TYP |D|
COUNTREC |1|
VARLEN |0D              291        1      100        6        2    2   3501810          |
VARLEN |     12345                        0                                             |
VARLEN |    0                         2024.03.05                    0000.00.00        02|
VARLEN |024.03.0514-07-09    5        0        0    0                -100    0|
HSGN1 |null|
SGN1 |null|
HSGN2 |null|
SGN2 |null|
VARLENEXP |null|
)");
}

// A document whose version moved after it was selected makes no gate-buffer row of its own: the
// package answers -1, for the step to fail on.
TEST_F(SendStepTest, DocumentChangedAfterItsSelectionFailsTheGateRows) {
    insertDocument(7, 2, NodeOfB, 1);
    insertDocument(8, 3, NodeOfB, 1);
    const auto call = [](const char *name, const QVariantMap &args) {
        return db::Packages::call(*A->session, QStringLiteral("QVT_GATE.") + QLatin1String(name),
                                  args)
            .result.toLongLong();
    };
    EXPECT_EQ(call("PREPAREDOCSTR", {{"P_STATE", From}, {"P_SIGN1", 0}, {"P_SIGN2", 0}}), 2);
    A->exec(QStringLiteral("update %1.paym set VERSIONREC = VERSIONREC + 1 where ID_PAYM = 8"));
    EXPECT_EQ(call("INSERTDOCSTR", {{"P_LETTER", QStringLiteral("D")},
                                    {"P_SIGN1", 0},
                                    {"P_SIGN2", 0},
                                    {"P_VERSION", QStringLiteral("VERSIONREC")}}),
              -1);
}

// The outgoing rows of one installation as a session loaded at the other.
void carry(Installation &from, int nodeThere, int codeThere, Installation &to, int nodeHere,
           int codeHere) {
    TestCrypt::Install();
    from.exec(QStringLiteral("update %1.gbuf set SEANS = 7 where IO = 1"));
    from.processor->SetNodeId(nodeThere);
    from.processor->BuildSession(codeThere, 7);
    const QByteArray bytes = from.processor->SessionBytes();
    from.exec(QStringLiteral("delete from %1.gbuf where IO = 1"));
    from.session->commit();
    TSeansProcessor &p = *to.processor;
    p.SetNodeId(nodeHere);
    p.ParseHeader(bytes.constData(), bytes.size(), codeHere);
    p.PlaceSession(bytes);
    p.ParseSession(false);
    to.exec(QStringLiteral("delete from %1.gbuf where IO = 1")); // the acknowledgement
    to.session->commit();
    TestCrypt::Uninstall();
}

QStringList receivePass(Installation &i, TOldGateMacro macro = {}) {
    QStringList lines;
    ReceiveOldGateRecords(TOldGateReceive{
        *i.session, QStringLiteral("VERSIONREC"), macro, [&](const QString &l) { lines << l; },
        [&](const QString &l) { lines << QStringLiteral("~") + l; }});
    return lines;
}

TEST_F(SendStepTest, DocumentIsMadeAtTheOtherInstallationAndItsReceiptComesBack) {
    insertDocument(7, 3);
    A->exec(QStringLiteral("insert into %1.paymadd (ID_PAYM, NOTE, SUMMA) values (7, 'заметка', "
                           "12.34)"));
    sign(7, 1, QByteArray("\x01\x02\n\x04", 4));
    A->exec(QStringLiteral("insert into %1.pexp (ID_PEXP, ID_PAYM, ID_NFORM, ID_SFI, AMOUNT, "
                           "TEXT) values (44, 7, 11, 1, 0.5, 'дополнение')"));
    send();
    A->session->commit();
    carry(*A, NodeOfB, 2, *B, NodeOfA, 1);
    // A second copy of the session's rows makes nothing twice.
    B->exec(QStringLiteral("insert into %1.gbuf (IO, ID_NODE, SEANS, KIND, TYP, VARLENXML, HSGN1, "
                           "SGN1) select IO, ID_NODE, 8, KIND, TYP, VARLENXML, HSGN1, SGN1 from "
                           "%1.gbuf"));
    B->session->commit();

    const QStringList lines = receivePass(*B);
    EXPECT_EQ(lines.value(0), QStringLiteral("Старт приема записей шлюза :4"));
    EXPECT_FALSE(lines.join(u'\n').contains(QStringLiteral("Ошибка")))
        << lines.join(u'\n').toStdString();
    EXPECT_EQ(B->scalar(QStringLiteral("select count(*) from %1.gbuf")).toInt(), 0);
    const QList<QVariantList> docs = B->rows(QStringLiteral(
        "select p.ID_PAYM, p.NODEID, p.NODEPAYMENTID, p.ID_SSTATE, p.AMOUNT, p.DC, f.CODE, "
        "p.INPUTDATE, a.NOTE, a.SUMMA from %1.paym p join %1.nform f on f.ID_NFORM = p.ID_NFORM "
        "join %1.paymadd a on a.ID_PAYM = p.ID_PAYM"));
    ASSERT_EQ(docs.size(), 1);
    const QVariantList &d = docs[0];
    EXPECT_EQ(d[1].toInt(), 1);
    EXPECT_EQ(d[2].toInt(), 7);
    EXPECT_EQ(d[3].toInt(), To);
    EXPECT_DOUBLE_EQ(d[4].toDouble(), 123.45);
    EXPECT_EQ(d[5].toInt(), 1);
    EXPECT_EQ(d[6].toInt(), 6);
    EXPECT_EQ(d[7].toDateTime().date(), QDate(2024, 3, 5));
    EXPECT_EQ(d[7].toDateTime().time(), QTime(14, 7, 9));
    EXPECT_EQ(d[8].toString(), QStringLiteral("заметка"));
    EXPECT_DOUBLE_EQ(d[9].toDouble(), 12.34);
    const QList<QVariantList> signs = B->rows(
        QStringLiteral("select g.ID_SSIGN, g.ID_SCRYPTOSYS, g.KEYID, g.SIGN from %1.sign g"));
    ASSERT_EQ(signs.size(), 1);
    EXPECT_EQ(signs[0][0].toInt(), 1);
    EXPECT_EQ(signs[0][1].toInt(), 1);
    EXPECT_EQ(signs[0][2].toString(), QStringLiteral("ключ-1"));
    EXPECT_EQ(signs[0][3].toByteArray(), QByteArray("\x01\x02\n\x04", 4));
    EXPECT_EQ(
        B->scalar(QStringLiteral("select TEXT from %1.pexp where ID_PAYM = :P"), {{"P", d[0]}})
            .toString()
            .trimmed(),
        QStringLiteral("дополнение"));
    EXPECT_EQ(B->scalar(QStringLiteral("select count(*) from %1.pexp")).toInt(), 1);

    // The receipt of the received document goes back and moves the sent one from 2 to 3.
    SendStep(*B->session, To, Took, prmSend{2, "K", "", 0, 0}, QStringLiteral("VERSIONREC"),
             [](const QString &) {});
    B->session->commit();
    carry(*B, NodeOfA, 1, *A, NodeOfB, 2);
    EXPECT_EQ(stateOf(7), To);
    const QStringList back = receivePass(*A);
    EXPECT_FALSE(back.join(u'\n').contains(QStringLiteral("не принята")))
        << back.join(u'\n').toStdString();
    EXPECT_EQ(stateOf(7), Took);
    EXPECT_EQ(A->scalar(QStringLiteral("select count(*) from %1.gbuf")).toInt(), 0);
}

// A received receipt whose letter has no reception rule waits for one: the pass that finds it
// and the row's reason are said once however many passes find it again; a row come meanwhile
// starts a pass told anew.
TEST_F(SendStepTest, RowsWaitingForTheirRuleAreToldOncePerChange) {
    const auto receipt = [] {
        B->exec(QStringLiteral("insert into %1.gbuf (IO, ID_NODE, SEANS, KIND, TYP, VARLENXML) "
                               "values (2, :N, 1, 2, 'ZZ', '<DATAREC><DATA><NODEID>1</NODEID>"
                               "<NODEPAYMENTID>7</NODEPAYMENTID></DATA></DATAREC>')"),
                {{"N", NodeOfA}});
        B->session->commit();
    };
    receipt();
    QStringList lines;
    for (int i = 0; i < 3; ++i)
        lines << receivePass(*B);
    const QString waits = QStringLiteral("оставлена до следующего приема: нет правила приема для "
                                         "типа записи ZZ");
    EXPECT_EQ(lines.count(QStringLiteral("Старт приема записей шлюза :1")), 1)
        << lines.join(u'\n').toStdString();
    EXPECT_EQ(lines.filter(waits).size(), 1) << lines.join(u'\n').toStdString();
    receipt();
    for (int i = 0; i < 3; ++i)
        lines << receivePass(*B);
    EXPECT_EQ(lines.count(QStringLiteral("Старт приема записей шлюза :2")), 1)
        << lines.join(u'\n').toStdString();
    EXPECT_EQ(lines.filter(waits).size(), 2) << lines.join(u'\n').toStdString();
    EXPECT_EQ(B->scalar(QStringLiteral("select count(*) from %1.gbuf where IO = 2")).toInt(), 2);
}

// A receipt repeats the document it was made for, and moves only that one. After the whole
// installation is put back, a new document takes the numbers of one the peer already holds and
// answered: the old receipt, come again, leaves the new document as it is and is set aside with
// its reason; the same receipt on the very document moves it.
TEST_F(SendStepTest, AReceiptMovesOnlyTheDocumentItWasMadeFor) {
    insertDocument(7, 3);
    A->exec(QStringLiteral("update %1.paym set NUMREFERDOC = '15', DATEREFERDOC = :D where "
                           "ID_PAYM = 7"),
            {{"D", QDateTime(QDate(2024, 3, 4), QTime(0, 0))}});
    sign(7, 1, QByteArray("s1"));
    send();
    A->session->commit();
    carry(*A, NodeOfB, 2, *B, NodeOfA, 1);
    receivePass(*B);
    SendStep(*B->session, To, Took, prmSend{2, "K", "", 0, 0}, QStringLiteral("VERSIONREC"),
             [](const QString &) {});
    B->session->commit();
    // The receipt's record repeats the document as it travelled, where readers pass over it.
    const QString receipt =
        B->scalar(QStringLiteral("select VARLEN from %1.gbuf where IO = 1 and TYP = 'K'"))
            .toString();
    EXPECT_EQ(receipt.mid(37, 183),
              (QStringLiteral("PAYM:") + QString(15, u' ') + QStringLiteral("12345") +
               QStringLiteral("15").leftJustified(20) + QStringLiteral("2024.03.04") +
               QStringLiteral("2024.03.0514-07-09"))
                  .leftJustified(183));
    carry(*B, NodeOfA, 1, *A, NodeOfB, 2);
    const QString received = QStringLiteral("select VARLENXML from %1.gbuf where IO = 2");
    const QString row = A->scalar(received).toString();

    // Put back whole: under the numbers of 7 another document waits for its receipt.
    const struct {
        const char *change;
        int state;
    } cases[] = {
        {"AMOUNT = 99", To},
        {"NUMREFERDOC = '16'", To},
        {"INPUTDATE = DATEREFERDOC", To},
        {"AMOUNT = AMOUNT", Took},
    };
    for (const auto &c : cases) {
        A->exec(QStringLiteral("update %1.paym set ID_SSTATE = :S, AMOUNT = 123.45, NUMREFERDOC "
                               "= '15', INPUTDATE = :D where ID_PAYM = 7"),
                {{"S", To}, {"D", QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9))}});
        A->exec(QStringLiteral("update %1.paym set ") + QLatin1String(c.change) +
                QStringLiteral(" where ID_PAYM = 7"));
        A->exec(QStringLiteral("delete from %1.gbuf"));
        A->exec(QStringLiteral("insert into %1.gbuf (IO, ID_NODE, KIND, TYP, VARLENXML) values "
                               "(2, :N, 2, 'K', :X)"),
                {{"N", NodeOfB}, {"X", row}});
        A->session->commit();
        const QString lines = receivePass(*A).join(u'\n');
        EXPECT_EQ(stateOf(7), c.state) << c.change;
        EXPECT_EQ(lines.contains(QStringLiteral("квитанция на документ 1/7 выдана на другой "
                                                "документ под этим номером")),
                  c.state == To)
            << c.change << '\n'
            << lines.toStdString();
        EXPECT_EQ(A->scalar(QStringLiteral("select count(*) from %1.gbuf where IO = 3")).toInt(),
                  c.state == To ? 1 : 0)
            << c.change;
    }
}

// Every payment sent ends delivered or refused with its reason at its sender. A reference number
// with characters code page 866 lacks, or with a trailing tab, reaches the other installation
// changed as its record carried it, and the receipt that repeats it so still moves it; the largest
// amount an installation holds arrives to the kopeck. A carriage return in the number is refused
// by the send step; an amount past that largest one (here past 2^53 hundredths) by the receiver,
// whose refusal comes back and moves the payment to the receipt rule's state on failure.
TEST_F(SendStepTest, EveryPaymentSentEndsDeliveredOrRefusedWithItsReason) {
    const struct {
        int id;
        const char *number, *amount;
        int state;
        const char *reason; // the start of its history's last line at A when it is not delivered
    } cases[] = {
        {7, "N8", "90071992547409.93", From,
         "Документ 1/7 не принят: В поле \"AMOUNT\" сумма больше "},
        {8, "N«5»", "123.45", Took, nullptr},
        {9, "N5\t", "123.45", Took, nullptr},
        {10, "N\r5", "123.45", From, "Текст поля NUMREFERDOC содержит возврат каретки"},
        {11, "N6", "9999999999999.99", Took, nullptr},
        {12, "N7", "-9999999999999.99", Took, nullptr},
    };
    for (const auto &c : cases) {
        insertDocument(c.id, 3);
        // The amount as a literal: exact on PostgreSQL, not through a bound double.
        A->exec(QStringLiteral("update %1.paym set NUMREFERDOC = :N, AMOUNT = %2 where ID_PAYM = "
                               ":I")
                    .arg(QStringLiteral("%1"), QLatin1String(c.amount)),
                {{"N", QString::fromUtf8(c.number)}, {"I", c.id}});
        sign(c.id, 1, QByteArray("s1"));
    }
    send();
    A->session->commit();
    carry(*A, NodeOfB, 2, *B, NodeOfA, 1);
    const QString atB = receivePass(*B).join(u'\n');
    SendStep(*B->session, To, Took, prmSend{2, "K", "", 0, 0}, QStringLiteral("VERSIONREC"),
             [](const QString &) {});
    B->session->commit();
    carry(*B, NodeOfA, 1, *A, NodeOfB, 2);
    const QString atA = receivePass(*A).join(u'\n');
    EXPECT_FALSE(atA.contains(QStringLiteral("не принята"))) << atA.toStdString();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(stateOf(c.id), c.state) << atB.toStdString() << '\n' << atA.toStdString();
        const QString last =
            A->scalar(QStringLiteral("select VARLEN from %1.payhst where ID_PAYM = :I order by "
                                     "ID_PAYHST desc"),
                      {{"I", c.id}})
                .toString();
        if (c.reason) {
            EXPECT_TRUE(last.startsWith(QString::fromUtf8(c.reason))) << last.toStdString();
        }
        // B holds each delivered one with the amount sent, to the kopeck.
        EXPECT_EQ(B->scalar(QStringLiteral("select count(*) from %1.paym where NODEID = 1 and "
                                           "NODEPAYMENTID = :I and AMOUNT = %2")
                                .arg(QStringLiteral("%1"), QLatin1String(c.amount)),
                            {{"I", c.id}})
                      .toInt(),
                  c.state == Took ? 1 : 0);
    }
    EXPECT_EQ(B->scalar(QStringLiteral("select NUMREFERDOC from %1.paym where NODEPAYMENTID = 9"))
                  .toString(),
              QStringLiteral("N5"));
}

TEST_F(SendStepTest, RefusedReceivedRowsAreSetAsideWithTheirReason) {
    B->exec(QStringLiteral("update %1.node set VERSION = null"));
    const struct {
        const char *xml;
        const char *reason;
    } cases[] = {
        {"<DATAREC><DATA><PAYM><NODEID>1</NODEID><NODEPAYMENTID>1</NODEPAYMENTID><ID_NFORM><CODE>"
         "99</CODE></ID_NFORM></PAYM></DATA><DATATYPE>D</DATATYPE></DATAREC>",
         "неизвестный код формы '99'"},
        {"<DATAREC><DATA><PAYM><NODEID>1</NODEID><NODEPAYMENTID>2</NODEPAYMENTID><ID_NFORM><CODE>"
         "5</CODE></ID_NFORM><ID_SFI><CODE>999</CODE></ID_SFI></PAYM></DATA><DATATYPE>D"
         "</DATATYPE></DATAREC>",
         "неизвестный код валюты '999'"},
        {"<DATAREC><DATA><PAYM><NODEID>1</NODEID><NODEPAYMENTID>3</NODEPAYMENTID><ID_NFORM><CODE>"
         "5</CODE></ID_NFORM><VERSIONREC>9</VERSIONREC></PAYM></DATA><DATATYPE>D</DATATYPE>"
         "</DATAREC>",
         "колонка PAYM.VERSIONREC не описана в форме"},
        {"<DATAREC><DATA><PAYM><NODEID>1</NODEID><NODEPAYMENTID>4</NODEPAYMENTID><ID_NFORM><CODE>"
         "5</CODE></ID_NFORM></PAYM><USERS><PAROL>x</PAROL></USERS></DATA><DATATYPE>D</DATATYPE>"
         "</DATAREC>",
         "колонка USERS.PAROL не описана в форме"},
    };
    // Records no reader takes: each is set aside as one that does not parse.
    const char *const malformed[] = {
        "<DATAREC><DATA><PAYM>",
        "<DATAREC><DATA><PAYM></DATA></PAYM></DATAREC>",
        "<DATAREC><DATA></DATA></DATAREC><DATAREC></DATAREC>",
        "<DATAREC><DATA></DATA></DATAREC>x",
        "x<DATAREC><DATA></DATA></DATAREC>",
        "<DATAREC><DATA><PAYM><NODEID>1\x01</NODEID></PAYM></DATA></DATAREC>",
        "<DATAREC><DATA><PAYM><NODEID>&nbsp;1</NODEID></PAYM></DATA></DATAREC>",
        "<DATAREC><DATA><PAYM><NODEID>&#0;1</NODEID></PAYM></DATA></DATAREC>",
        "<DATAREC><DATA><PAYM><NODEID>&#xD800;</NODEID></PAYM></DATA></DATAREC>",
        "<DATAREC><DATA><PAYM><NODEID>&#12</NODEID></PAYM></DATA></DATAREC>",
        "<DATAREC><DATA><PAYM><NODEID>1]]>2</NODEID></PAYM></DATA></DATAREC>",
        "<DATAREC><DATA><1PAYM></1PAYM></DATA></DATAREC>",
        "<DATAREC><DATA><PAYM><NODEID>1</NODEID></PAYM></DATA></DATARECX>",
        "<DATAREC><DATA><PAYM><NODEID a=1>1</NODEID></PAYM></DATA></DATAREC>",
        "<DATAREC><DATA><PAYM><NODEID>ж<</NODEID></PAYM></DATA></DATAREC>",
        "",
    };
    auto queue = [](const QString &xml) {
        B->exec(QStringLiteral("insert into %1.gbuf (IO, ID_NODE, KIND, TYP, VARLENXML) values "
                               "(2, :N, 1, 'D', :X)"),
                {{"N", NodeOfA}, {"X", xml}});
    };
    // Sound rows around the refused ones are made all the same, a declaration and entities
    // read as any reader of the text would.
    auto sound = [](int paymentId, const QString &prolog, const QString &account) {
        return prolog + QStringLiteral("<DATAREC><DATA><PAYM><NODEID>1</NODEID><NODEPAYMENTID>%1"
                                       "</NODEPAYMENTID><ID_NFORM><CODE>5</CODE></ID_NFORM>"
                                       "<PAYERACCOUNT>%2</PAYERACCOUNT></PAYM></DATA><DATATYPE>D"
                                       "</DATATYPE></DATAREC>")
                            .arg(paymentId)
                            .arg(account);
    };
    queue(sound(10, {}, QStringLiteral("40702 > 1")));
    for (const auto &c : cases)
        queue(QString::fromUtf8(c.xml));
    for (const char *xml : malformed)
        queue(QString::fromUtf8(xml));
    // A value far longer than its column.
    queue(sound(14, {}, QString(200000, u'я')));
    queue(sound(11, QStringLiteral("<?xml version=\"1.0\"?>\n"),
                QStringLiteral("&lt;&#x34;&gt;&amp;")));
    // Laid out on lines with a tab and Cyrillic in a text, and a character beyond the basic
    // plane: each text is read whole as it stands.
    queue(sound(12, {}, QStringLiteral("счёт\t12"))
              .replace(QStringLiteral("<PAYM>"), QStringLiteral("<PAYM>\n\t"))
              .replace(QStringLiteral("</ID_NFORM>"), QStringLiteral("</ID_NFORM>\n  ")));
    queue(sound(13, {}, QStringLiteral("a\U0001F600b")));
    // SQLite keeps bytes that are no UTF-8 in a text column (PostgreSQL refuses them): read as
    // any reader of the text reads them, each bad byte a replacement character.
    const QByteArray badBytes("\xff\xd0\xe2\x82 \xed\xa0\x80\xf0\x9f\x98", 11);
    const bool sqlite = B->session->backend() == db::Backend::SQLite;
    if (sqlite)
        B->exec(
            QStringLiteral("insert into %1.gbuf (IO, ID_NODE, KIND, TYP, VARLENXML) values "
                           "(2, :N, 1, 'D', cast(X'%2' as text))")
                .arg(QStringLiteral("%1"), QString::fromLatin1(sound(15, {}, QStringLiteral("@"))
                                                                   .toUtf8()
                                                                   .replace("@", badBytes)
                                                                   .toHex())),
            {{"N", NodeOfA}});
    B->session->commit();
    const QString lines = receivePass(*B).join(u'\n');
    for (const auto &c : cases)
        EXPECT_TRUE(lines.contains(QString::fromUtf8(c.reason))) << c.reason;
    EXPECT_EQ(lines.count(QStringLiteral("не принята: ошибка разбора XML")),
              qsizetype(std::size(malformed)))
        << lines.toStdString();
    EXPECT_TRUE(lines.contains(
        QStringLiteral("значение PAYERACCOUNT длиной 200000 не помещается в колонку длиной 25")));
    EXPECT_EQ(B->scalar(QStringLiteral("select count(*) from %1.gbuf where IO = 3")).toInt(),
              int(std::size(cases) + std::size(malformed)) + 1);
    EXPECT_EQ(B->scalar(QStringLiteral("select count(*) from %1.gbuf where IO = 2")).toInt(), 0);
    QList<QVariantList> made{{10, QStringLiteral("40702 > 1")},
                             {11, QStringLiteral("<4>&")},
                             {12, QStringLiteral("счёт\t12")},
                             {13, QStringLiteral("a\U0001F600b")}};
    if (sqlite)
        made.append({15, QString::fromUtf8(badBytes)});
    EXPECT_EQ(B->rows(QStringLiteral("select NODEPAYMENTID, PAYERACCOUNT from %1.paym order by "
                                     "1")),
              made);
    EXPECT_EQ(B->scalar(QStringLiteral("select count(*) from %1.payhst")).toInt(), made.size());
}

// A rule that checks a signature type takes a document into its state on success only with a
// signature of that type: one that came without it (none, another type, an empty one) goes to
// the state on failure with the reason in its history and one line in the log, its signatures
// kept as they came.
TEST_F(SendStepTest, ADocumentWithoutTheSignatureItsRuleChecksGoesToTheFailureState) {
    B->exec(QStringLiteral("update %1.node set VERSION = null"));
    B->exec(QStringLiteral("update %1.nrec set ID_SSIGN_CHECK = 1 where LETTER = 'D'"));
    B->session->commit();
    const auto head = [](int code) {
        return QStringLiteral("<SIGNREC><ID_SCRYPTOSYS><TEXT>ТЕСТ</TEXT></ID_SCRYPTOSYS><KEYID>k"
                              "</KEYID><ID_SSIGN><CODE>%1</CODE></ID_SSIGN></SIGNREC>")
            .arg(code);
    };
    const struct {
        int paymentId;
        QString head1;
        QByteArray sign1;
        QString head2;
        QByteArray sign2;
        int state;
        int signatures;
    } cases[] = {
        {1, head(7), "s1", {}, {}, To, 1},        // the type checked
        {2, head(8), "s2", head(7), "s1", To, 2}, // the type checked second
        {3, {}, {}, {}, {}, From, 0},             // no signature at all
        {4, head(8), "s2", {}, {}, From, 1},      // another type only
        {5, head(7), {}, {}, {}, From, 1},        // the type checked without bytes
    };
    for (const auto &c : cases)
        B->exec(QStringLiteral("insert into %1.gbuf (IO, ID_NODE, KIND, TYP, VARLENXML, HSGN1, "
                               "SGN1, HSGN2, SGN2) values (2, :N, 1, 'D', :X, :H1, :S1, :H2, "
                               ":S2)"),
                {{"N", NodeOfA},
                 {"X", QStringLiteral("<DATAREC><DATA><PAYM><NODEID>1</NODEID><NODEPAYMENTID>%1"
                                      "</NODEPAYMENTID><ID_NFORM><CODE>5</CODE></ID_NFORM></PAYM>"
                                      "</DATA><DATATYPE>D</DATATYPE></DATAREC>")
                           .arg(c.paymentId)},
                 {"H1", c.head1},
                 {"S1", c.sign1},
                 {"H2", c.head2},
                 {"S2", c.sign2}});
    B->session->commit();
    const QStringList lines = receivePass(*B);
    B->exec(QStringLiteral("update %1.nrec set ID_SSIGN_CHECK = null"));
    B->session->commit();
    for (const auto &c : cases) {
        const QString id = QString::number(c.paymentId);
        const QList<QVariantList> doc = B->rows(
            QStringLiteral("select p.ID_SSTATE, h.VARLEN, (select count(*) from %1.sign s where "
                           "s.ID_PAYM = p.ID_PAYM) from %1.paym p join %1.payhst h on h.ID_PAYM = "
                           "p.ID_PAYM where p.NODEPAYMENTID = :P"),
            {{"P", c.paymentId}});
        ASSERT_EQ(doc.size(), 1) << c.paymentId;
        EXPECT_EQ(doc[0][0].toInt(), c.state) << c.paymentId;
        EXPECT_EQ(doc[0][2].toInt(), c.signatures) << c.paymentId;
        const QString line = QStringLiteral("документ 1/%1 от узла 1 пришел без подписи \"7\" и "
                                            "поставлен в состояние \"1\"")
                                 .arg(id);
        if (c.state == To) {
            EXPECT_TRUE(doc[0][1].isNull()) << c.paymentId;
            EXPECT_FALSE(lines.join(u'\n').contains(line)) << c.paymentId;
        } else {
            EXPECT_EQ(doc[0][1].toString(), QStringLiteral("Документ пришел без подписи \"7\""));
            EXPECT_TRUE(lines.join(u'\n').contains(line)) << lines.join(u'\n').toStdString();
        }
    }
    // Each one refused goes back to its sender as a refusal with the reason.
    const QList<QVariantList> answers =
        B->rows(QStringLiteral("select IO, VARLEN from %1.gbuf order by ID_GBUF"));
    ASSERT_EQ(answers.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const int paymentId = 3 + i;
        const QString receipt = answers[i][1].toString();
        EXPECT_EQ(answers[i][0].toInt(), 1);
        EXPECT_EQ(receipt.mid(19, 18),
                  QStringLiteral("        1") + QString::number(paymentId).rightJustified(9));
        EXPECT_EQ(receipt.mid(37 + 183, 9), QStringLiteral("     1201"));
        EXPECT_TRUE(receipt.contains(QStringLiteral("Документ 1/%1 не принят: Документ пришел без "
                                                    "подписи \"7\"")
                                         .arg(paymentId)))
            << receipt.toStdString();
    }
}

// A receipt moves its document only when it comes from the node the document went to: the node
// it was placed on, or the node of its outgoing correspondent. Any other is set aside.
TEST_F(SendStepTest, ReceiptsMoveOnlyDocumentsSentToTheirNode) {
    constexpr int NodeOfC = 12;
    A->addNode(NodeOfC, 3);
    A->exec(QStringLiteral("update %1.node set VERSION = null"));
    A->exec(QStringLiteral("insert into %1.nkorr (ID_NKORR, CODE, ID_NODE) values (5, 50, :N)"),
            {{"N", NodeOfB}});
    // 7 went to B, 8 to B's correspondent, 9 to C, 10 to B. The receipt of 8 brings a message
    // longer than a history text holds: the history keeps what fits.
    const QString longMessage = QString(3999, u'м') + QStringLiteral("\U0001F600конец");
    const struct {
        int doc;
        QVariant node, korr;
        int receiptFrom;
        int state;
        const char *reason;
        QString message = QStringLiteral("ok");
        int code = 0;
    } cases[] = {
        {7, NodeOfB, {}, NodeOfB, Took, nullptr},
        {8, {}, 5, NodeOfB, Took, nullptr, longMessage},
        {9,
         NodeOfC,
         {},
         NodeOfB,
         To,
         "квитанция на документ 1/9 пришла от узла 2, а документ "
         "отправлен узлу 3"},
        {10,
         NodeOfB,
         {},
         NodeOfC,
         To,
         "квитанция на документ 1/10 пришла от узла 3, а документ "
         "отправлен узлу 2"},
        // Refusals: B holds another document under the numbers of 11, and of 12, which a receipt
        // on that other document moved on first. Both go to the state on failure.
        {11,
         NodeOfB,
         {},
         NodeOfB,
         From,
         "узел 2 не принял документ 1/11 (Документ 1/11 не принят: под этим номером принят "
         "другой документ), документ поставлен в состояние",
         QStringLiteral("Документ 1/11 не принят: под этим номером принят другой документ"),
         1201},
        {12, NodeOfB, {}, NodeOfB, From, nullptr, QStringLiteral("ok")},
        {12,
         NodeOfB,
         {},
         NodeOfB,
         From,
         nullptr,
         QStringLiteral("Документ 1/12 не принят: под этим номером принят другой документ"),
         1201},
    };
    for (const auto &c : cases) {
        if (stateOf(c.doc) == 0) {
            insertDocument(c.doc, 2, c.node, 1);
            A->exec(QStringLiteral("update %1.paym set ID_SSTATE = :S, NODEPAYMENTID = ID_PAYM, "
                                   "ID_NKORROUTPUT = :K where ID_PAYM = :I"),
                    {{"S", To}, {"K", c.korr}, {"I", c.doc}});
        }
        A->exec(QStringLiteral("insert into %1.gbuf (IO, ID_NODE, KIND, TYP, VARLENXML) values "
                               "(2, :N, 2, 'K', :X)"),
                {{"N", c.receiptFrom},
                 {"X", QStringLiteral("<DATAREC><DATA><NODEID>1</NODEID><NODEPAYMENTID>%1"
                                      "</NODEPAYMENTID><ERRORCODE>%3</ERRORCODE><MESSAGE>%2"
                                      "</MESSAGE></DATA><DATATYPE>K</DATATYPE></DATAREC>")
                           .arg(c.doc)
                           .arg(c.message)
                           .arg(c.code)}});
    }
    A->session->commit();
    const QString lines = receivePass(*A).join(u'\n');
    for (const auto &c : cases) {
        EXPECT_EQ(stateOf(c.doc), c.state) << c.doc;
        if (c.reason) {
            EXPECT_TRUE(lines.contains(QString::fromUtf8(c.reason))) << lines.toStdString();
        }
    }
    EXPECT_EQ(
        A->scalar(QStringLiteral("select VARLEN from %1.payhst where ID_PAYM = 8")).toString(),
        QString(3999, u'м'));
    // The refused document keeps the reason in its history; the installation numbers its next
    // documents above it.
    EXPECT_EQ(A->scalar(QStringLiteral("select VARLEN from %1.payhst where ID_PAYM = 11 and "
                                       "ID_SSTATE = :S"),
                        {{"S", From}})
                  .toString(),
              QStringLiteral("Документ 1/11 не принят: под этим номером принят другой документ"));
    EXPECT_TRUE(lines.contains(QStringLiteral("Нумерация платежных документов продолжена с 13")))
        << lines.toStdString();
    EXPECT_GT(A->session->dialect().nextSequenceValue(*A->session, QStringLiteral("SEQUENCE_PAYM")),
              12);
    EXPECT_EQ(A->scalar(QStringLiteral("select count(*) from %1.gbuf where IO = 3")).toInt(), 2);
    EXPECT_EQ(A->scalar(QStringLiteral("select count(*) from %1.gbuf where IO = 2")).toInt(), 0);
}

// A document is made once under its sender's numbers, and only from a node that carries the
// documents of that installation (its own, or a correspondent's reached through it): the same
// document again is dropped with a line, another one under numbers taken is set aside, and so is
// one of an installation the node does not carry for; the document already made stays as it is.
TEST_F(SendStepTest, ADocumentIsNeverTakenUnderAnothersNumbers) {
    constexpr int NodeOfC = 22;
    B->addNode(NodeOfC, 3);
    B->exec(QStringLiteral("update %1.node set VERSION = null"));
    B->exec(QStringLiteral("insert into %1.nkorr (ID_NKORR, CODE, ID_NODE) values (5, 4, :N)"),
            {{"N", NodeOfA}});
    auto queue = [](int from, int nodeId, int paymentId, qint64 hundredths) {
        B->exec(QStringLiteral("insert into %1.gbuf (IO, ID_NODE, KIND, TYP, VARLENXML) values "
                               "(2, :N, 1, 'D', :X)"),
                {{"N", from},
                 {"X", QStringLiteral("<DATAREC><DATA><PAYM><NODEID>%1</NODEID><NODEPAYMENTID>%2"
                                      "</NODEPAYMENTID><ID_NFORM><CODE>5</CODE></ID_NFORM><AMOUNT>"
                                      "%3</AMOUNT></PAYM></DATA><DATATYPE>D</DATATYPE></DATAREC>")
                           .arg(nodeId)
                           .arg(paymentId)
                           .arg(hundredths)}});
    };
    const QString repeat = QStringLiteral("документ 1/7 от узла 1 уже принят, повтор не загружен");
    // A's 1/7 and its second copy in one pass.
    queue(NodeOfA, 1, 7, 10000);
    queue(NodeOfA, 1, 7, 10000);
    B->session->commit();
    QString lines = receivePass(*B).join(u'\n');
    EXPECT_EQ(lines.count(repeat), 1) << lines.toStdString();
    // C under A's numbers, A's copy again, A's numbers with another amount, a document of a
    // correspondent A carries for and one of an installation it does not.
    queue(NodeOfC, 1, 7, 99999999);
    queue(NodeOfA, 1, 7, 10000);
    queue(NodeOfA, 1, 7, 500);
    queue(NodeOfA, 4, 1, 100);
    queue(NodeOfA, 5, 1, 100);
    B->session->commit();
    lines = receivePass(*B).join(u'\n');
    for (const QString &reason : {QStringLiteral("узел 3 не передает документы узла 1"), repeat,
                                  QStringLiteral("с другим содержанием"),
                                  QStringLiteral("узел 1 не передает документы "
                                                 "узла 5")})
        EXPECT_EQ(lines.count(reason), 1) << reason.toStdString() << '\n' << lines.toStdString();
    const QList<QVariantList> docs = B->rows(
        QStringLiteral("select NODEID, NODEPAYMENTID, AMOUNT from %1.paym order by NODEID"));
    ASSERT_EQ(docs.size(), 2);
    EXPECT_EQ(docs[0][0].toInt() * 1000 + docs[0][1].toInt(), 1007);
    EXPECT_DOUBLE_EQ(docs[0][2].toDouble(), 100.0);
    EXPECT_EQ(docs[1][0].toInt() * 1000 + docs[1][1].toInt(), 4001);
    EXPECT_EQ(B->scalar(QStringLiteral("select count(*) from %1.gbuf where IO = 3")).toInt(), 3);
    EXPECT_EQ(B->scalar(QStringLiteral("select count(*) from %1.gbuf where IO = 2")).toInt(), 0);
    // Each sender learns that its document is refused: a receipt of B's receipt letter with the
    // refusal's code and reason waits for it, A's for its 1/7 of another amount and its document
    // of an installation it does not carry for, C's for its document under A's numbers.
    EXPECT_EQ(lines.count(QStringLiteral("Узлу 1 отправлен отказ в приеме документа 1/7")), 1)
        << lines.toStdString();
    const QList<QVariantList> answers = B->rows(
        QStringLiteral("select ID_NODE, TYP, VARLEN from %1.gbuf where IO = 1 order by ID_GBUF"));
    const struct {
        int node;
        const char *numbers, *reason;
    } refusals[] = {
        {NodeOfC, "        1        7",
         "Документ 1/7 не принят: узел 3 не передает документы узла 1"},
        {NodeOfA, "        1        7",
         "Документ 1/7 не принят: под этим номером принят другой документ"},
        {NodeOfA, "        5        1",
         "Документ 5/1 не принят: узел 1 не передает документы узла 5"},
    };
    ASSERT_EQ(answers.size(), std::size(refusals));
    for (size_t i = 0; i < std::size(refusals); ++i) {
        const QString receipt = answers[i][2].toString();
        EXPECT_EQ(answers[i][0].toInt(), refusals[i].node);
        EXPECT_EQ(answers[i][1].toString(), QStringLiteral("K"));
        EXPECT_EQ(receipt.mid(19, 18), QLatin1String(refusals[i].numbers));
        EXPECT_EQ(receipt.mid(37 + 183, 9), QStringLiteral("     1201"));
        EXPECT_TRUE(receipt.contains(QString::fromUtf8(refusals[i].reason)))
            << receipt.toStdString();
    }
}

// Nothing is added to another's document: an extension or a file of A's 1/7 from C, which does
// not carry A's documents, is refused; once C routes them, what came with C's own 1/7 (refused:
// B has A's) is refused with it, while A's extension of the same session number is taken.
TEST_F(SendStepTest, NothingIsAddedToAnothersDocument) {
    constexpr int NodeOfC = 22;
    B->addNode(NodeOfC, 3);
    B->exec(QStringLiteral("update %1.node set VERSION = null"));
    B->exec(QStringLiteral("insert into %1.paym (ID_PAYM, ID_NFORM, ID_SSTATE, NODEID, "
                           "NODEPAYMENTID, AMOUNT) values (50, 2, 2, 1, 7, 100)"));
    const auto queue = [](int from, int seans, int kind, const QString &xml,
                          const QByteArray &file = {}) {
        B->exec(
            QStringLiteral("insert into %1.gbuf (IO, ID_NODE, SEANS, KIND, TYP, VARLENXML, "
                           "VARLENFILE) values (2, :N, :S, :K, 'E', :X, :F)"),
            {{"N", from},
             {"S", seans},
             {"K", kind},
             {"X", xml},
             {"F", file.isEmpty() ? QVariant(QMetaType::fromType<QByteArray>()) : QVariant(file)}});
    };
    const auto extension = [](const char *text) {
        return QStringLiteral("<DATAREC><DATA><PEXP><NODEID>1</NODEID><NODEPAYMENTID>7"
                              "</NODEPAYMENTID><ID_NFORM><CODE>11</CODE></ID_NFORM><AMOUNT>50"
                              "</AMOUNT><TEXT>%1</TEXT></PEXP></DATA><DATATYPE>E</DATATYPE>"
                              "</DATAREC>")
            .arg(QString::fromUtf8(text));
    };
    const QString file = QStringLiteral("<FILEREC><FILENAME>чужой.txt</FILENAME><FILELEN>1"
                                        "</FILELEN><NODEID>1</NODEID><NODEPAYMENTID>7"
                                        "</NODEPAYMENTID></FILEREC>");
    queue(NodeOfC, 4, 10, extension("чужое"));
    queue(NodeOfC, 4, 5, file, "x");
    B->session->commit();
    QString lines = receivePass(*B).join(u'\n');
    EXPECT_EQ(lines.count(QStringLiteral("узел 3 не передает документы узла 1")), 2)
        << lines.toStdString();

    B->exec(QStringLiteral("insert into %1.nkorr (ID_NKORR, CODE, ID_NODE) values (5, 1, :N)"),
            {{"N", NodeOfC}});
    queue(NodeOfC, 5, 1,
          QStringLiteral("<DATAREC><DATA><PAYM><NODEID>1</NODEID><NODEPAYMENTID>7</NODEPAYMENTID>"
                         "<ID_NFORM><CODE>5</CODE></ID_NFORM><AMOUNT>99999999</AMOUNT></PAYM>"
                         "</DATA><DATATYPE>D</DATATYPE></DATAREC>"));
    queue(NodeOfC, 5, 10, extension("чужое"));
    queue(NodeOfC, 5, 5, file, "x");
    queue(NodeOfA, 5, 10, extension("своё"));
    B->session->commit();
    lines = receivePass(*B).join(u'\n');
    EXPECT_EQ(lines.count(QStringLiteral("с другим содержанием")), 1) << lines.toStdString();
    EXPECT_EQ(lines.count(QStringLiteral("документ 1/7, с которым пришла запись, не принят")), 2)
        << lines.toStdString();
    EXPECT_EQ(B->rows(QStringLiteral("select ID_PAYM, TEXT from %1.pexp")),
              (QList<QVariantList>{{50, QStringLiteral("своё")}}));
    EXPECT_EQ(B->scalar(QStringLiteral("select count(*) from %1.payfil")).toInt(), 0);
    EXPECT_EQ(B->scalar(QStringLiteral("select count(*) from %1.gbuf where IO = 3")).toInt(), 5);
    EXPECT_EQ(B->scalar(QStringLiteral("select count(*) from %1.gbuf where IO = 2")).toInt(), 0);
}

// A reference-book replication record from another installation is not applied here: it is set
// aside once with its reason, and the next pass finds nothing to receive.
TEST_F(SendStepTest, ReceivedReplicationRecordIsSetAsideOnce) {
    B->exec(QStringLiteral("update %1.node set VERSION = null"));
    B->exec(QStringLiteral("insert into %1.gbuf (IO, ID_NODE, SEANS, KIND, ISKVI, SEKVI, VARLEN) "
                           "values (2, :N, 3, 4, 4, 17, 'запись')"),
            {{"N", NodeOfA}});
    B->session->commit();
    const QString first = receivePass(*B).join(u'\n');
    EXPECT_TRUE(first.contains(QStringLiteral("не принята: Функционал приема репликации не "
                                              "реализован")))
        << first.toStdString();
    EXPECT_EQ(B->scalar(QStringLiteral("select IO from %1.gbuf where KIND = 4")).toInt(), 3);
    const QStringList second = receivePass(*B);
    EXPECT_EQ(second, QStringList{QStringLiteral("~Нечего принимать (старый формат): ")});
}

// Rows are converted in blocks whose documents, histories and buffer deletes are written
// together, a block with a refused row again in parts: more rows than a part, in two column
// lists, with a second copy of one row, a refused row in the second part and, in the first, a
// value too long for its column and (PostgreSQL) one the database refuses only when the part's
// rows are written, each make their own document with their own values; the refused rows are
// set aside with the others converted all the same. The long value is refused alike on both
// databases.
TEST_F(SendStepTest, ManyReceivedRowsEachMakeTheirOwnDocument) {
    B->exec(QStringLiteral("update %1.node set VERSION = null"));
    constexpr int Rows = 300, Refused = 280, Copied = 5, TooLong = 101, RefusedAtWrite = 150;
    const auto account = [](int i) {
        return i == TooLong          ? QString(40, u'4')
               : i == RefusedAtWrite ? QStringLiteral("refused-by-db")
                                     : QStringLiteral("acc%1").arg(i);
    };
    // The database's own refusal of one account, at the write (PostgreSQL; SQLite takes it).
    const bool refusesAtWrite = B->session->backend() == db::Backend::PostgreSQL;
    if (refusesAtWrite) {
        B->exec(QStringLiteral("create function %1.refuse_account() returns trigger language "
                               "plpgsql as $$begin if new.payeraccount = 'refused-by-db' then "
                               "raise exception 'refused by the database'; end if; return new; "
                               "end$$"));
        B->exec(QStringLiteral("create trigger refuse_account before insert on %1.paym for each "
                               "row execute function %1.refuse_account()"));
        B->session->commit();
    }
    auto xml = [&](int i) {
        return QStringLiteral("<DATAREC><DATA><PAYM><NODEID>1</NODEID><NODEPAYMENTID>%1"
                              "</NODEPAYMENTID><ID_NFORM><CODE>5</CODE></ID_NFORM><ID_SFI><CODE>%2"
                              "</CODE></ID_SFI><AMOUNT>%3</AMOUNT>%4</PAYM></DATA><DATATYPE>D"
                              "</DATATYPE></DATAREC>")
            .arg(i)
            .arg(i == Refused ? QStringLiteral("999") : QStringLiteral("810"))
            .arg(i * 100 + 1)
            .arg(i % 4 ? QStringLiteral("<PAYERACCOUNT>%1</PAYERACCOUNT>").arg(account(i))
                       : QString());
    };
    for (int i = 1; i <= Rows; ++i) {
        B->exec(QStringLiteral("insert into %1.gbuf (IO, ID_NODE, KIND, TYP, VARLENXML) values "
                               "(2, :N, 1, 'D', :X)"),
                {{"N", NodeOfA}, {"X", xml(i)}});
        if (i == Copied + 1)
            B->exec(QStringLiteral("insert into %1.gbuf (IO, ID_NODE, KIND, TYP, VARLENXML) "
                                   "values (2, :N, 1, 'D', :X)"),
                    {{"N", NodeOfA}, {"X", xml(Copied)}});
    }
    B->session->commit();
    const QString lines = receivePass(*B).join(u'\n');
    if (refusesAtWrite) {
        B->exec(QStringLiteral("drop function %1.refuse_account() cascade"));
        B->session->commit();
        EXPECT_TRUE(lines.contains(QStringLiteral("refused by the database")))
            << lines.toStdString();
    }
    for (const char *reason : {"неизвестный код валюты '999'",
                               "значение PAYERACCOUNT длиной 40 не помещается в колонку длиной 25"})
        EXPECT_TRUE(lines.contains(QString::fromUtf8(reason))) << lines.toStdString();
    const int setAside = refusesAtWrite ? 3 : 2;
    EXPECT_EQ(B->scalar(QStringLiteral("select count(*) from %1.gbuf where IO = 3")).toInt(),
              setAside)
        << lines.toStdString();
    EXPECT_EQ(B->scalar(QStringLiteral("select count(*) from %1.gbuf where IO = 2")).toInt(), 0);
    const QList<QVariantList> docs = B->rows(QStringLiteral(
        "select p.NODEPAYMENTID, p.AMOUNT, p.PAYERACCOUNT, p.ID_SSTATE, (select count(*) from "
        "%1.payhst h where h.ID_PAYM = p.ID_PAYM) from %1.paym p order by p.NODEPAYMENTID"));
    ASSERT_EQ(docs.size(), Rows - setAside);
    int expected = 1;
    for (const QVariantList &d : docs) {
        while (expected == Refused || expected == TooLong ||
               (refusesAtWrite && expected == RefusedAtWrite))
            ++expected;
        ASSERT_EQ(d[0].toInt(), expected);
        EXPECT_DOUBLE_EQ(d[1].toDouble(), expected + 0.01) << expected;
        EXPECT_EQ(d[2].toString(), expected % 4 ? account(expected) : QString()) << expected;
        EXPECT_EQ(d[3].toInt(), To) << expected;
        EXPECT_EQ(d[4].toInt(), 1) << expected;
        ++expected;
    }
}

// Documents received in one call are made once each with the values their records carry,
// whichever way their rows are queued: by values, or (on PostgreSQL, once a part's rows went by
// COPY) as COPY text, written row by row or a part at a time. A refusal in the second part sends
// it row by row after the first part's rows started the COPY; the third part goes together. A
// document sent again in each part (once with its numbers' digits led by zeros) is made once.
TEST_F(SendStepTest, DocumentsOfOneCallAreMadeOnceWithTheirValuesHoweverTheirRowsAreQueued) {
    B->exec(QStringLiteral("update %1.node set VERSION = null"));
    constexpr int Rows = 600, Refused = 400;
    const int repeats[] = {100, 300, 550};
    const auto account = [](int i) {
        return i % 5 ? QStringLiteral("acc%1").arg(i) : QStringLiteral("a\\b\t%1").arg(i);
    };
    const auto xml = [&](int i, const QString &number) {
        return QStringLiteral("<DATAREC><DATA><PAYM><NODEID>1</NODEID><NODEPAYMENTID>%1"
                              "</NODEPAYMENTID><ID_NFORM><CODE>5</CODE></ID_NFORM><ID_SFI><CODE>%2"
                              "</CODE></ID_SFI><AMOUNT>%3</AMOUNT><VALUEDATE>2024.03.0%4"
                              "</VALUEDATE><PAYERACCOUNT>%5</PAYERACCOUNT></PAYM></DATA><DATATYPE>"
                              "D</DATATYPE></DATAREC>")
            .arg(number, i == Refused ? QStringLiteral("999") : QStringLiteral("810"))
            .arg(i * 100 + 1)
            .arg(i / 10 % 3 + 1)
            .arg(account(i));
    };
    const auto queue = [&](int i, const QString &number) {
        B->exec(QStringLiteral("insert into %1.gbuf (IO, ID_NODE, KIND, TYP, VARLENXML) values "
                               "(2, :N, 1, 'D', :X)"),
                {{"N", NodeOfA}, {"X", xml(i, number)}});
    };
    for (int i = 1; i <= Rows; ++i) {
        queue(i, i % 7 ? QString::number(i) : QStringLiteral("00%1").arg(i));
        if (std::find(std::begin(repeats), std::end(repeats), i - 1) != std::end(repeats))
            queue(i - 1, i - 1 == 550 ? QStringLiteral("000550") : QString::number(i - 1));
    }
    B->session->commit();
    const QString lines = receivePass(*B).join(u'\n');
    EXPECT_EQ(lines.count(QStringLiteral("неизвестный код валюты '999'")), 1)
        << lines.toStdString();
    EXPECT_EQ(lines.count(QStringLiteral("повтор не загружен")), 3) << lines.toStdString();
    EXPECT_EQ(B->scalar(QStringLiteral("select count(*) from %1.gbuf where IO = 3")).toInt(), 1);
    EXPECT_EQ(B->scalar(QStringLiteral("select count(*) from %1.gbuf where IO = 2")).toInt(), 0);
    const QList<QVariantList> docs = B->rows(QStringLiteral(
        "select p.NODEPAYMENTID, p.AMOUNT, p.PAYERACCOUNT, p.VALUEDATE, p.ID_SSTATE, (select "
        "count(*) from %1.payhst h where h.ID_PAYM = p.ID_PAYM) from %1.paym p order by "
        "p.NODEPAYMENTID"));
    ASSERT_EQ(docs.size(), Rows - 1);
    int expected = 1;
    for (const QVariantList &d : docs) {
        if (expected == Refused)
            ++expected;
        ASSERT_EQ(d[0].toInt(), expected);
        EXPECT_DOUBLE_EQ(d[1].toDouble(), expected + 0.01) << expected;
        EXPECT_EQ(d[2].toString(), account(expected)) << expected;
        EXPECT_EQ(d[3].toDateTime(), QDateTime(QDate(2024, 3, expected / 10 % 3 + 1), QTime(0, 0)))
            << expected;
        EXPECT_EQ(d[4].toInt(), To) << expected;
        EXPECT_EQ(d[5].toInt(), 1) << expected;
        ++expected;
    }
    // The states, moments, user and texts of the documents and their history rows are the same
    // whichever way each was queued.
    EXPECT_EQ(B->scalar(QStringLiteral("select count(*) from (select distinct p.ID_SSTATE, "
                                       "p.CURRSTATEDATE, h.ID_SSTATE, h.SYSTEMDATE, h.USERNICK, "
                                       "h.VARLEN, h.FRNDATE from %1.paym p join %1.payhst h on "
                                       "h.ID_PAYM = p.ID_PAYM) x"))
                  .toInt(),
              1);
}

// Received values are stored as they came whichever way their rows are written: the same records
// received as one block (on PostgreSQL by COPY) and row by row (a refused row in each part)
// store the same rows, and each awkward text (quotes, backslashes and COPY's own markers, tabs,
// line ends, references, Cyrillic, a character beyond the basic plane, the longest text its
// column holds, empty and missing elements) reads back as the record meant it. The signatures'
// key names and bytes and a failure's message in the history go the same ways.
TEST_F(SendStepTest, ReceivedValuesAreStoredAsTheyCameWhicheverWayTheRowsAreWritten) {
    B->exec(QStringLiteral("update %1.node set VERSION = null"));
    const QString longest(25, u'я');
    const QString longestWide = QStringLiteral("\U0001F600") + QString(24, u'щ');
    const QVariant none;
    // The element (ERRORMESSAGE: a failure's message, kept in the history), its text as the
    // record carries it, and what the column holds then (none: NULL).
    const struct {
        const char *element;
        QString xml;
        QVariant stored;
    } cases[] = {
        {"PAYERACCOUNT", QStringLiteral("a\"b'c&quot;"), QStringLiteral("a\"b'c\"")},
        {"PAYERACCOUNT", QStringLiteral("\\N"), QStringLiteral("\\N")},
        {"PAYERACCOUNT", QStringLiteral("\\."), QStringLiteral("\\.")},
        {"RECEIVERACCOUNT", QStringLiteral("c:\\dir\\x\\\\"), QStringLiteral("c:\\dir\\x\\\\")},
        {"RECEIVERACCOUNT", QStringLiteral("tab\tend\t"), QStringLiteral("tab\tend\t")},
        {"NUMREFERDOC", QStringLiteral("line\nfeed\r\ncr"), QStringLiteral("line\nfeed\ncr")},
        {"NUMREFERDOC", QStringLiteral("cr&#13;lf&#10;tab&#9;"), QStringLiteral("cr\rlf\ntab\t")},
        {"PAYERBANKID", QStringLiteral("&lt;&amp;&gt;&apos;&#x44F;"), QStringLiteral("<&>'я")},
        {"PAYERBANKID", QStringLiteral("  счёт №5  "), QStringLiteral("  счёт №5  ")},
        {"PAYERACCOUNT", longest, longest},
        {"PAYERACCOUNT", longestWide, longestWide},
        {"PAYERACCOUNT", QString(), none},
        {"PAYERACCOUNT", QStringLiteral(""), none},
        {"RECEIVERACCOUNT", QStringLiteral("<![CDATA[]]>"), none},
        {"RECEIVERACCOUNT", QStringLiteral(" "), QStringLiteral(" ")},
        {"AMOUNT", QStringLiteral("-1"), -0.01},
        {"AMOUNT", QStringLiteral(" 123456789012 "), 1234567890.12},
        {"AMOUNT", QStringLiteral("\u00A0250\u3000"), 2.5},
        {"DATEREFERDOC", QStringLiteral("\u00A02024.02.29 "),
         QDateTime(QDate(2024, 2, 29), QTime(0, 0))},
        {"PAYERACCOUNT", QStringLiteral("\u00A0ж\u00A0"), QStringLiteral("\u00A0ж\u00A0")},
        {"AMOUNT", QString(), none},
        {"AMOUNT", QStringLiteral(""), none},
        {"DATEREFERDOC", QStringLiteral("2024.02.29"), QDateTime(QDate(2024, 2, 29), QTime(0, 0))},
        {"DATEREFERDOC", QString(), none},
        {"ERRORMESSAGE", QStringLiteral("ошибка \"1\"\t\\ &amp; конец\n"),
         QStringLiteral("ошибка \"1\"\t\\ & конец\n")},
    };
    constexpr int CaseCount = int(std::size(cases));
    const std::pair<const char *, QString> plain[] = {
        {"AMOUNT", QStringLiteral("100")},     {"PAYERBANKID", QStringLiteral("b")},
        {"PAYERACCOUNT", QStringLiteral("a")}, {"RECEIVERACCOUNT", QStringLiteral("r")},
        {"NUMREFERDOC", QStringLiteral("n")},  {"DATEREFERDOC", QStringLiteral("2024.01.01")}};
    constexpr int Rows = 300; // more than a block of INSERTs: a block of rows goes by COPY
    const QString head = QStringLiteral("<SIGNREC><ID_SCRYPTOSYS><TEXT>ТЕСТ</TEXT></ID_SCRYPTOSYS>"
                                        "<KEYID>ключ\t\\к &amp; \"%1\"</KEYID><ID_SSIGN><CODE>7"
                                        "</CODE></ID_SSIGN></SIGNREC>");
    const auto signature = [](int i) {
        return QByteArray("\x00\\\t\n\r\xff\\N", 8) + QByteArray::number(i);
    };
    // The records of one pass under payment numbers from first; refused ones (an unknown
    // currency) at the places given.
    const auto queue = [&](int first, const QList<int> &refusedAt) {
        for (int i = 0; i < Rows; ++i) {
            const auto &c = cases[i % CaseCount];
            const bool failure = qstrcmp(c.element, "ERRORMESSAGE") == 0;
            // Every record carries the same elements, so that most rows share their columns
            // and go together; the case's own holds its text, or is left out.
            QString fields;
            for (const auto &[element, text] : plain) {
                const QString name = QString::fromLatin1(element);
                const QString value = name == QLatin1String(c.element) ? c.xml : text;
                if (!value.isNull())
                    fields += QStringLiteral("<%1>%2</%1>").arg(name, value);
            }
            const QString xml =
                QStringLiteral("<DATAREC><DATA><PAYM><NODEID>1</NODEID><NODEPAYMENTID>%1"
                               "</NODEPAYMENTID><ID_NFORM><CODE>5</CODE></ID_NFORM><ID_SFI><CODE>"
                               "%2</CODE></ID_SFI><VALUEDATE>2024.03.05</VALUEDATE><INPUTDATE>"
                               "2024.03.0514-07-09</INPUTDATE>%3</PAYM></DATA><DATATYPE>D"
                               "</DATATYPE>%4</DATAREC>")
                    .arg(first + i)
                    .arg(refusedAt.contains(i) ? QStringLiteral("999") : QStringLiteral("810"))
                    .arg(fields)
                    .arg(failure ? QStringLiteral("<ERROR>1</ERROR><ERRORMESSAGE>%1"
                                                  "</ERRORMESSAGE>")
                                       .arg(c.xml)
                                 : QString());
            B->exec(QStringLiteral("insert into %1.gbuf (IO, ID_NODE, KIND, TYP, VARLENXML, HSGN1, "
                                   "SGN1) values (2, :N, 1, 'D', :X, :H, :S)"),
                    {{"N", NodeOfA}, {"X", xml}, {"H", head.arg(i)}, {"S", signature(i)}});
        }
        B->session->commit();
        return receivePass(*B).join(u'\n');
    };
    const QString together = queue(1, {});
    EXPECT_FALSE(together.contains(QStringLiteral("не принята"))) << together.toStdString();
    const QString alone = queue(1001, {100, Rows - 10});
    EXPECT_EQ(alone.count(QStringLiteral("неизвестный код валюты '999'")), 2)
        << alone.toStdString();
    EXPECT_EQ(B->scalar(QStringLiteral("select count(*) from %1.gbuf where IO = 2")).toInt(), 0);

    // Each pass's rows by the place of their record in it, without the keys drawn for them.
    const auto stored = [&](int first) {
        return B->rows(
            QStringLiteral(
                "select p.NODEPAYMENTID - :F, p.ID_NFORM, p.ID_SSTATE, p.NODEID, p.ID_SPCLASS, "
                "p.ISINF, p.DC, p.ID_SFI, p.AMOUNT, p.PAYERBANKID, p.PAYERACCOUNT, "
                "p.RECEIVERACCOUNT, p.VALUEDATE, p.NUMREFERDOC, p.DATEREFERDOC, p.INPUTDATE, "
                "p.PRIORITY, p.VERSIONREC, p.CURRSTATEDATE, h.ID_SSTATE, h.SYSTEMDATE, "
                "h.USERNICK, h.VARLEN, h.FRNDATE, s.ID_SSIGN, s.ID_SCRYPTOSYS, s.KEYID, "
                "s.SIGNLENGTH, s.SIGN from %1.paym p join %1.payhst h on h.ID_PAYM = p.ID_PAYM "
                "join %1.sign s on s.ID_PAYM = p.ID_PAYM where p.NODEPAYMENTID between :F and "
                ":L order by p.NODEPAYMENTID"),
            {{"F", first}, {"L", first + Rows - 1}});
    };
    const QList<QVariantList> once = stored(1), each = stored(1001);
    ASSERT_EQ(once.size(), Rows);
    ASSERT_EQ(each.size(), Rows - 2);
    for (int i = 0, j = 0; i < Rows; ++i) {
        const QVariantList &row = once[i];
        ASSERT_EQ(row[0].toInt(), i);
        const auto &c = cases[i % CaseCount];
        const int column = QStringList{QStringLiteral("AMOUNT"),
                                       QStringLiteral("PAYERBANKID"),
                                       QStringLiteral("PAYERACCOUNT"),
                                       QStringLiteral("RECEIVERACCOUNT"),
                                       QString(),
                                       QStringLiteral("NUMREFERDOC"),
                                       QStringLiteral("DATEREFERDOC")}
                               .indexOf(QString::fromLatin1(c.element));
        const QVariant &value = column >= 0 ? row[8 + column] : row[22];
        if (c.stored.isNull()) {
            EXPECT_TRUE(value.isNull()) << i << ": " << value.toString().toStdString();
        } else if (c.stored.typeId() == QMetaType::Double) {
            EXPECT_DOUBLE_EQ(value.toDouble(), c.stored.toDouble()) << i;
        } else if (c.stored.typeId() == QMetaType::QDateTime) {
            EXPECT_EQ(value.toDateTime(), c.stored.toDateTime()) << i;
        } else {
            EXPECT_EQ(value.toString(), c.stored.toString()) << i;
        }
        EXPECT_EQ(row[2].toInt(), column >= 0 ? To : From) << i;
        EXPECT_EQ(row[26].toString(), QStringLiteral("ключ\t\\к & \"%1\"").arg(i)) << i;
        EXPECT_EQ(row[27].toInt(), signature(i).size()) << i;
        EXPECT_EQ(row[28].toByteArray(), signature(i)) << i;
        if (i == 100 || i == Rows - 10)
            continue; // refused in the second pass
        // The moments the two passes were made at differ: the rest is the same row for row.
        for (qsizetype k = 0; k < row.size(); ++k) {
            if (k != 18 && k != 20) {
                EXPECT_EQ(row[k], each[j][k])
                    << i << ", column " << k << ": " << row[k].toString().toStdString() << " | "
                    << each[j][k].toString().toStdString();
            }
        }
        ++j;
    }
}

TEST_F(SendStepTest, FilesOfReceivedDocumentsBecomeTheirFileRows) {
    B->exec(QStringLiteral("insert into %1.paym (ID_PAYM, ID_NFORM, ID_SSTATE, NODEID, "
                           "NODEPAYMENTID) values (50, 2, 2, 1, 7)"));
    const auto file = [](const char *name, const QByteArray &bytes, int paymentId = 7,
                         int length = -1) {
        return QStringLiteral("<FILEREC><FILENAME>%1</FILENAME><FILELEN>%2</FILELEN><NODEID>1"
                              "</NODEID><NODEPAYMENTID>%3</NODEPAYMENTID></FILEREC>")
            .arg(QString::fromUtf8(name))
            .arg(length < 0 ? bytes.size() : length)
            .arg(paymentId);
    };
    const QByteArray scan("\x00\x01скан", 10);
    const struct {
        int kind;
        QString xml;
        QByteArray bytes;
        const char *refused; // nullptr: taken
    } rows[] = {
        {5, file("C:&#47;docs&#47;скан.pdf", scan), scan, nullptr},
        {5, file("скан.pdf", scan), scan, nullptr}, // a second copy makes nothing
        {5, file("акт.txt", "акт"), "акт", nullptr},
        {5, file("чужой.txt", "x", 8), "x", "не найден документ 1/8"},
        {5, file("длина.txt", "x", 7, 5), "x", "длина файла 5 не равна пришедшей 1"},
        {5, file("пусто.txt", {}), {}, "нет данных файла"},
        {1, file("не.txt", "x"), {}, "корневой элемент FILEREC вместо DATAREC"},
        {10, QStringLiteral("<DATAREC><DATATYPE>E</DATATYPE></DATAREC>"), {}, "нет элемента DATA"},
    };
    for (const auto &r : rows)
        B->exec(QStringLiteral("insert into %1.gbuf (IO, ID_NODE, KIND, TYP, VARLENXML, "
                               "VARLENFILE) values (2, :N, :K, 'E', :X, :F)"),
                {{"N", NodeOfA},
                 {"K", r.kind},
                 {"X", r.xml},
                 {"F", r.bytes.isEmpty() ? QVariant(QMetaType::fromType<QByteArray>())
                                         : QVariant(r.bytes)}});
    B->session->commit();
    const QString lines = receivePass(*B).join(u'\n');
    int refused = 0;
    for (const auto &r : rows)
        if (r.refused) {
            ++refused;
            EXPECT_TRUE(lines.contains(QString::fromUtf8(r.refused))) << r.refused << "\n"
                                                                      << lines.toStdString();
        }
    EXPECT_EQ(B->scalar(QStringLiteral("select count(*) from %1.gbuf where IO = 3")).toInt(),
              refused);
    EXPECT_EQ(B->scalar(QStringLiteral("select count(*) from %1.gbuf where IO = 2")).toInt(), 0);
    EXPECT_EQ(B->rows(QStringLiteral("select ID_PAYM, NAME, FSIZE, BINARYDATA from %1.payfil "
                                     "order by NAME")),
              (QList<QVariantList>{{50, QStringLiteral("акт.txt"), 6, QByteArray("акт")},
                                   {50, QStringLiteral("скан.pdf"), 10, scan}}));
}

// A generic record's text reaches its macro as it was sent, the control characters the session
// reader wrote as references too; XML that does not parse is set aside, no part of it handed on.
TEST_F(SendStepTest, GenericRecordsGoToTheirMacro) {
    B->exec(QStringLiteral("insert into %1.node (ID_NODE, CODE, VERSION) values (22, 3, '2.0')"));
    const auto xml = [](const QString &buffer) {
        return QStringLiteral("<DATAREC><DATA><BUFFER>") + buffer +
               QStringLiteral("</BUFFER></DATA><DATATYPE>TXT</DATATYPE></DATAREC>");
    };
    const QString lines2 = QStringLiteral("строка 1\nстрока 2");
    const struct {
        int node;
        const char *typ;
        QString xml;
    } rows[] = {{NodeOfA, "TXT", xml(lines2)},
                {NodeOfA, "NOMACRO", xml(lines2)},
                {NodeOfA, "NONE", xml(lines2)},
                {22, "TXT", xml(lines2)},
                {NodeOfA, "TXT", xml(QStringLiteral("а&#1;б&#60;&#31;"))},
                {NodeOfA, "TXT", xml(QString::fromUtf8("начало\x01конец"))}};
    for (const auto &r : rows)
        B->exec(QStringLiteral("insert into %1.gbuf (IO, ID_NODE, KIND, TYP, VARLENXML) values "
                               "(2, :N, 20, :T, :X)"),
                {{"N", r.node}, {"T", QString::fromLatin1(r.typ)}, {"X", r.xml}});
    B->session->commit();
    QStringList calls;
    bool answer = false;
    auto macro = [&](const QString &file, const QString &proc, int node, const QString &typ,
                     const QString &text) {
        calls << QStringList{file, proc, QString::number(node), typ, text}.join(u'|');
        return answer;
    };
    QStringList lines = receivePass(*B, macro);
    const QString first = B->scalar(QStringLiteral("select min(ID_GBUF) from %1.gbuf")).toString();
    EXPECT_EQ(calls, (QStringList{QStringLiteral("recv.kav|Take|1|TXT|") + lines2,
                                  QStringLiteral("recv.kav|Take|1|TXT|а\x01"
                                                 "б<\x1f")}));
    EXPECT_TRUE(lines.contains(QStringLiteral("Прием записи нечто (старый формат) идентификатор "
                                              "GBUF: ") +
                               first + QStringLiteral(" Тип: TXT")));
    for (const char *error : {" Ошибка: отсутствует настройка обработки записи с типом NOMACRO",
                              " Ошибка: отсутствует настройка обработки записи с типом NONE",
                              " не принята: ошибка разбора XML"})
        EXPECT_TRUE(lines.join(u'\n').contains(QString::fromUtf8(error)))
            << lines.join(u'\n').toStdString();
    EXPECT_EQ(B->scalar(QStringLiteral("select count(*) from %1.gbuf where IO = 3")).toInt(), 3);
    EXPECT_EQ(B->scalar(QStringLiteral("select count(*) from %1.gbuf where IO = 2")).toInt(), 3)
        << "refused by the macro, and the new-format node's row";

    answer = true;
    calls.clear();
    lines = receivePass(*B, macro);
    EXPECT_EQ(calls.size(), 2);
    EXPECT_EQ(B->scalar(QStringLiteral("select count(*) from %1.gbuf where IO = 2")).toInt(), 1);

    lines = receivePass(*B, macro);
    EXPECT_EQ(lines, QStringList{QStringLiteral("~Нечего принимать (старый формат): ")});
}

// The document's card at an installation, on the shared session opened there.
void withCard(Installation &i, qint64 id, const std::function<void(TDoc &)> &use) {
    DM->OSMain.open(i.database->database(), i.database->schema());
    TDoc *doc = AcquireDoc(3, 0, 0);
    ASSERT_NE(doc, nullptr);
    ASSERT_TRUE(doc->Open(id, 0)) << doc->LastError.toStdString();
    use(*doc);
    ReleaseAllDocs();
    DM->OSMain.commit();
    DM->OSMain.close();
}

TEST_F(SendStepTest, SignaturesMadeThroughTheCardHoldAtTheOtherInstallation) {
    TDM dm;
    insertDocument(7, 3, NodeOfB, 1);
    A->exec(QStringLiteral("insert into %1.paymadd (ID_PAYM, NOTE, SUMMA) values (7, 'заметка', "
                           "12.34)"));
    A->session->commit();
    const OpenSslSignedIn plugin; // crypto system 1, "ТЕСТ" at both installations
    withCard(*A, 7, [](TDoc &doc) {
        EXPECT_TRUE(doc.SetSign(1, 1, nullptr, false)) << doc.LastError.toStdString();
        EXPECT_TRUE(doc.SetSign(2, 1, nullptr, false)) << doc.LastError.toStdString();
    });
    send(1, 1, 2);
    A->session->commit();
    carry(*A, NodeOfB, 2, *B, NodeOfA, 1);
    const QStringList lines = receivePass(*B);
    EXPECT_FALSE(lines.join(u'\n').contains(QStringLiteral("не принята")))
        << lines.join(u'\n').toStdString();
    B->session->commit();
    const qint64 id = B->scalar(QStringLiteral("select ID_PAYM from %1.paym")).toLongLong();
    ASSERT_NE(id, 0);
    EXPECT_EQ(B->scalar(QStringLiteral("select count(*) from %1.sign")).toInt(), 2);

    withCard(*B, id, [](TDoc &doc) {
        EXPECT_TRUE(doc.ChkSign(1, 1, nullptr, false)) << doc.LastError.toStdString();
        EXPECT_TRUE(doc.ChkSign(2, 1, nullptr, false)) << doc.LastError.toStdString();
    });
    // The check reads the received fields: one changed there fails both signatures.
    B->exec(QStringLiteral("update %1.paymadd set SUMMA = 12.35"));
    B->session->commit();
    withCard(*B, id, [](TDoc &doc) {
        EXPECT_FALSE(doc.ChkSign(1, 1, nullptr, false));
        EXPECT_FALSE(doc.ChkSign(2, 1, nullptr, false));
    });
}

// Signed documents of A reach B and become documents whose signatures check there; a generic
// text with a line break reaches B's macro as it was written and a reference-book replication
// row arrives with its record; B's receipts come back and move the originals; B's
// acknowledgement empties A's rows. The carriers move A's sessions to B and B's to A. The test
// plug-in must be the active one.
void SendStepTest::documentsAndReceiptsTravel(const std::function<void()> &carryAB,
                                              const std::function<void()> &carryBA) {
    for (int id : {7, 8}) {
        insertDocument(id);
        const QByteArray text = signedText(*A, id);
        sign(id, 1, TestCrypt::SignatureOf(text.constData(), text.size(), 64),
             QStringLiteral("TESTKEY"));
    }
    send();
    const QString generic = QStringLiteral("две\nстроки");
    A->exec(QStringLiteral("insert into %1.gbuf (IO, ID_NODE, SEANS, KIND, TYP, VARLEN) values "
                           "(1, :N, 0, 0, 'TXT', :V)"),
            {{"N", NodeOfB},
             {"V", QStringLiteral("0") + QString::fromLatin1(str("TXT", 9)) +
                       QString::fromLatin1(int9(oem(generic).size() + 1)) + generic}});
    const QString replicated = QStringLiteral("код\tимя\nвторая строка");
    QueueReplicationRecord(*A->session, {NodeOfB}, 12, replicated);
    A->session->commit();
    carryAB();
    const QList<QVariantList> replication =
        B->rows(QStringLiteral("select SEKVI, VARLEN from %1.gbuf where IO = 2 and ISKVI = 4"));
    ASSERT_EQ(replication.size(), 1) << B->log.join(u'\n').toStdString();
    EXPECT_EQ(replication[0][0].toInt(), 12);
    EXPECT_EQ(replication[0][1].toString(), replicated);
    QStringList macroCalls;
    const QStringList lines = receivePass(
        *B, [&](const QString &, const QString &, int, const QString &typ, const QString &text) {
            macroCalls << typ + u':' + text;
            return true;
        });
    // The replication record is not applied here: it alone is set aside, with its reason.
    const QStringList refused = lines.filter(QStringLiteral("не принята"));
    ASSERT_EQ(refused.size(), 1) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(refused[0].endsWith(QStringLiteral("Функционал приема репликации не реализован")));
    EXPECT_EQ(macroCalls, QStringList{QStringLiteral("TXT:") + generic});
    const QList<QVariantList> made =
        B->rows(QStringLiteral("select p.ID_PAYM, s.KEYID, s.SIGN from %1.paym p join %1.sign s "
                               "on s.ID_PAYM = p.ID_PAYM where p.ID_SSTATE = :S order by "
                               "p.NODEPAYMENTID"),
                {{"S", To}});
    EXPECT_EQ(made.size(), 2) << B->log.join(u'\n').toStdString();
    for (const QVariantList &doc : made) {
        const QByteArray text = signedText(*B, doc[0].toLongLong());
        const QByteArray signature = doc[2].toByteArray();
        QString error;
        EXPECT_EQ(B->processor->VerifySign(text.constData(), qint32(text.size()),
                                           doc[1].toString().toLatin1(), signature.constData(),
                                           qint32(signature.size()), error),
                  0)
            << "the signature of document " << doc[0].toLongLong() << " " << error.toStdString();
    }

    SendStep(*B->session, To, Took, prmSend{2, "K", "", 0, 0}, QStringLiteral("VERSIONREC"),
             [](const QString &) {});
    B->session->commit();
    carryBA();
    receivePass(*A);
    EXPECT_EQ(stateOf(7), Took);
    EXPECT_EQ(stateOf(8), Took);
    // A's rows were acknowledged by B's session: A's buffer keeps only its own acknowledgement.
    EXPECT_EQ(A->scalar(QStringLiteral(
                            "select count(*) from %1.gbuf where IO = 1 and coalesce(KIND, 0) <> 1"))
                  .toInt(),
              0)
        << A->log.join(u'\n').toStdString();
}

TEST_F(SendStepTest, SignedDocumentsAndTheirReceiptTravelThroughTheGateDirectories) {
    QTemporaryDir dir;
    for (const char *sub : {"ab", "ba", "tA", "tB"})
        QDir(dir.path()).mkdir(QLatin1String(sub));
    const QString ab = dir.path() + QStringLiteral("/ab"), ba = dir.path() + QStringLiteral("/ba");
    A->exec(QStringLiteral("update %1.node set DIRINP = :I, DIROUT = :O"), {{"I", ba}, {"O", ab}});
    B->exec(QStringLiteral("update %1.node set DIRINP = :I, DIROUT = :O"), {{"I", ab}, {"O", ba}});
    A->session->commit();
    B->session->commit();
    auto gate = [](Installation &i, const QString &temp) {
        ExchangeSettings s = i.settings;
        s.TempDir = temp;
        auto g = std::make_unique<GateFile>(*i.session, s, &i.caches);
        g->SetLogSink([&i](const QString &line) { i.log << line; });
        g->Start();
        return g;
    };
    TestCrypt::Install();
    auto gateA = gate(*A, dir.path() + QStringLiteral("/tA"));
    auto gateB = gate(*B, dir.path() + QStringLiteral("/tB"));
    documentsAndReceiptsTravel(
        [&] {
            gateA->SendSessions(0);
            gateB->ReceiveSessions(0);
        },
        [&] {
            gateB->SendSessions(0);
            gateA->ReceiveSessions(0);
        });
    TestCrypt::Uninstall();
}

TEST_F(SendStepTest, SignedDocumentsAndTheirReceiptTravelOverTcp) {
    TestCrypt::Install();
    for (Installation *i : {A, B})
        i->exec(QStringLiteral("update %1.node set CONNECTTYPE = 1, KEYID = 'TESTKEY'"));
    B->session->commit();
    db::Pool poolA(4), poolB(4);
    poolA.setLogon(A->database->database(), A->database->schema(), {}, {});
    poolB.setLogon(B->database->database(), B->database->schema(), {}, {});
    QMutex mutex;
    QStringList hostLog;
    IpHostConfig host;
    host.Address = QStringLiteral("127.0.0.1");
    host.WaitStepMs = 100;
    host.AcceptWaitMs = 200;
    host.Pool = &poolB;
    host.Settings = B->settings;
    host.Options.ReadTimeoutMs = 5000;
    host.Caches = &B->caches;
    host.Log = [&](const QString &line) {
        QMutexLocker g(&mutex);
        hostLog << line;
    };
    IpHostThread listener(host);
    ASSERT_TRUE(listener.Start());
    A->exec(QStringLiteral("update %1.node set ISCALL = 1, ADDRESS = '127.0.0.1', PORT = :P"),
            {{"P", listener.Port()}});
    A->session->commit();
    IpCallerConfig caller;
    caller.Pool = &poolA;
    caller.Settings = A->settings;
    caller.Options.ReadTimeoutMs = 5000;
    caller.Caches = &A->caches;
    caller.Log = [](const QString &line) { A->log << line; };
    int calls = 0;
    // One call carries both ways; the host's side ends in its thread.
    auto call = [&] {
        CallNodes(caller, 0);
        ++calls;
        QElapsedTimer t;
        t.start();
        for (;;) {
            {
                QMutexLocker g(&mutex);
                if (hostLog.count(QStringLiteral("Клиентский сокет отключен и закрыт")) >= calls)
                    break;
            }
            ASSERT_LT(t.elapsed(), 10000) << hostLog.join(u'\n').toStdString();
            QThread::msleep(10);
        }
    };
    documentsAndReceiptsTravel(call, call);
    listener.Stop(2000);
    EXPECT_EQ(A->log.filter(QStringLiteral("Исключение")), QStringList());
    EXPECT_EQ(hostLog.filter(QStringLiteral("Исключение")), QStringList());
    TestCrypt::Uninstall();
}

} // namespace
