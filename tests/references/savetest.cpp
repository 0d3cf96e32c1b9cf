// Saving reference-book rows: the replication record, the gate-buffer rows of the send nodes
// and the XML export file.
#include "sprfixture.h"

#include "core/apperror.h"
#include "core/frlog.h"
#include "core/globals.h"
#include "core/toolsbtr.h"
#include "exchange/fieldcodec.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

// A file that cannot be opened reads as an empty string, so a missing export shows up as a failed
// comparison.
std::string readFile(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}

// Builds the nine-character number of the record, right-aligned with spaces: 15 becomes seven
// spaces and "15". A longer number is not cut.
QString int9(int v) {
    return QStringLiteral("%1").arg(v, 9);
}

} // namespace

// Each test changes a row through the dataset, calls Save and compares three results: the text in
// ReplicationRecord, the GBUF rows read on the same session, and the export file. Save does not
// commit by itself here, so a rollback on DM->OSMain takes back both the row and what was queued.
class SprSave : public SprTest {
protected:
    // The first administrator of the installation's empty registry, who holds every right, saves.
    void SetUp() override {
        SprTest::SetUp();
        // A global flag, so TearDown must put it back to false or it would stay set for the tests
        // that follow.
        NOFERROWIN = true;
        CurrentUserId.clear();
    }
    void TearDown() override {
        NOFERROWIN = false;
        SprTest::TearDown();
    }
    // VARLEN of the gate-buffer rows by node, in key order: "node:ISKVI:SEKVI:SEANS:COUNTREC|…".
    QStringList gbufRows(QStringList *varlens = nullptr) {
        // Runs on the session that Save uses, so it sees queued rows before any commit.
        db::Query q(DM->OSMain,
                    "select ID_NODE, IO, ISKVI, SEKVI, SEANS, COUNTREC, KIND, VARLEN from " +
                        table("GBUF") + " order by ID_GBUF");
        q.execute();
        QStringList out;
        while (q.next()) {
            QStringList f;
            // The first seven columns make the key text; an empty KIND leaves a colon at the end,
            // as in "501:1:4:10:0:1:". VARLEN, the eighth, is handed out separately.
            for (int i = 0; i < 7; ++i)
                f << q.field(i).toString();
            out << f.join(':');
            if (varlens)
                *varlens << q.field(7).toString();
        }
        return out;
    }
    // The book open on all rows and standing in edit on its first row.
    PSpr *editFirst(int form) {
        PSpr *spr = GetSpr(form, "1=1");
        EXPECT_NE(spr, nullptr);
        // Save accepts only a dataset in an editing state and raises an error for one that is
        // merely open.
        spr->DataSet().edit();
        return spr;
    }
};

TEST_F(SprSave, RecordCountsReplicatedColumnsAndQueuesOneFramedRowPerSendNode) {
    PSpr *spr = editFirst(BookS);
    spr->DataSet().setValue("T", "AB");
    ASSERT_TRUE(spr->Save());
    // Two columns, then a body of 17 characters: 1 for the mode, 9 for N, 5 for the length of T
    // and 2 for "AB".
    const QString record = "        2       17"
                           "0"
                           "       15"
                           "    2AB";
    EXPECT_EQ(spr->ReplicationRecord, record);
    QStringList varlens;
    EXPECT_EQ(gbufRows(&varlens), QStringList({"501:1:4:10:0:1:", "502:1:4:10:0:1:"}));
    // The frame puts the digit 4, the book code 10 and the record length before the record: 9 + 9
    // + 17 = 35. Both nodes get the same text.
    EXPECT_EQ(varlens, QStringList(2, "4" + int9(10) + int9(35) + record));
    spr->Release();
    DM->OSMain.rollback(); // the caller's transaction carries the row and its gate-buffer rows
    EXPECT_TRUE(gbufRows().isEmpty());
}

TEST_F(SprSave, ClobIsCountedForeignKeysAreNotAndNumbersTravelInHundredths) {
    PSpr *clob = editFirst(BookClob);
    clob->DataSet().setValue("C", "changed");
    clob->Save();
    // The count is 1 although the body holds nothing but the mode digit: the CLOB is counted, but
    // its text is not carried.
    EXPECT_EQ(clob->ReplicationRecord, "        1        1"
                                       "0");
    EXPECT_EQ(gbufRows().size(), 1);
    clob->Release();

    PSpr *a = editFirst(BookA); // sends to no node
    // The edit gives Save a changed row; the value "x" itself does not appear in the expected
    // body.
    a->DataSet().setValue("EXTRA", "x");
    a->Save();
    // The amount loses its decimal point, 12.34 becoming 1234, and the date and time follow each
    // other without a separator.
    const QString body = "0"
                         "    2R1"
                         "       10" +
                         QString(16, ' ') +
                         "1234" // AMOUNT 12.34
                         "2020.01.1508-30-00";
    EXPECT_EQ(a->ReplicationRecord, int9(5) + int9(int(body.size())) + body);
    // The one row left is the CLOB book's, still pending in the same transaction.
    EXPECT_EQ(gbufRows().size(), 1) << "a book without send nodes queues nothing";
    a->Release();
}

TEST_F(SprSave, NewRowTravelsWithTheKeyTheDatabaseGaveAndAFailedQueueLeavesItBeingInserted) {
    PSpr *x = GetSpr(BookX, "1=1");
    db::DataSet &ds = x->DataSet();
    ds.insert();
    ds.setValue("CODE", "N1");
    // Changes only the list held by the loaded book, so the same object can be repaired below and
    // saved again.
    x->SendNodes.append(999); // a node that does not exist: queueing fails
    EXPECT_THROW(
        {
            SprWork work(x);
            x->Save();
            work.commit();
        },
        AppError);
    // The failed attempt must leave the typed CODE in place and the key empty, so that the second
    // Save inserts the row afresh.
    EXPECT_EQ(ds.state(), db::DataSet::State::Insert);
    EXPECT_EQ(ds.value("CODE").toString(), "N1");
    EXPECT_TRUE(ds.value("ID_X").isNull());

    x->SendNodes.removeAll(999);
    {
        SprWork work(x);
        ASSERT_TRUE(x->Save());
        work.commit();
    }
    // The key is unknown until the insert has run, so the expected record is built from the value
    // the dataset now holds.
    const int id = ds.value("ID_X").toInt();
    EXPECT_GE(id, 100);
    // The body is 1 + 9 + 7 + 5 = 22 characters; the last column is empty and travels as a length
    // of zero with no text.
    const QString body = "0" + int9(id) +
                         "    2N1"
                         "    0";
    EXPECT_EQ(x->ReplicationRecord, int9(3) + int9(int(body.size())) + body);
    // One row and not two: the failed attempt left nothing behind in the table.
    EXPECT_EQ(scalar("select count(*) from %1.sprx where CODE = 'N1'").toInt(), 1);
    x->Release();
}

TEST_F(SprSave, FramedRowReadsBackWithTheFieldReaders) {
    PSpr *spr = editFirst(BookS);
    spr->DataSet().setValue("T", "A\nБ");
    spr->Save();
    spr->Release();
    QStringList varlens;
    gbufRows(&varlens);
    ASSERT_EQ(varlens.size(), 2);
    // The field readers work on OEM bytes, so the stored text is converted before it is parsed.
    const QByteArray wire = TextToOem(varlens[0]);
    FieldCursor c(wire);
    // Starting at -1 keeps a digit that was never read from passing for mode 0.
    int kind = -1, mode = -1;
    qint32 code = 0, length = 0, count = 0, bodyLength = 0, n = 0;
    QString text;
    // The frame carries no field names, so the reads must follow its exact order; each one moves
    // the cursor, and the chain stops at the first failure.
    ASSERT_TRUE(GetDigit(c, kind) && GetInt9(c, code) && GetInt9(c, length));
    EXPECT_EQ(kind, 4);
    EXPECT_EQ(code, 10);
    EXPECT_EQ(length, 18 + 18 + 1) << "the line feed travels as CR LF";
    ASSERT_TRUE(GetInt9(c, count) && GetInt9(c, bodyLength) && GetDigit(c, mode) && GetInt9(c, n) &&
                GetLenString(c, text));
    EXPECT_EQ(count, 2);
    // Here the line feed counts as one character, 1 + 9 + 5 + 3 = 18, while the frame length above
    // has one more for the added CR.
    EXPECT_EQ(bodyLength, 18);
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(n, 15);
    EXPECT_EQ(text, "A\nБ");
    // Nothing may be left over, which shows that the lengths and the fields agree.
    EXPECT_EQ(c.remaining(), 0);
}

TEST_F(SprSave, RefusesWhatItCannotSaveAndQueuesNothing) {
    PSpr unloaded;
    try {
        unloaded.Save();
        ADD_FAILURE();
    } catch (const AppError &e) {
        EXPECT_EQ(e.message(), "Справочник не инициализирован");
    }
    PSpr *spr = GetSpr(BookS, "1=1");
    try {
        spr->Save();
        ADD_FAILURE();
    } catch (const AppError &e) {
        EXPECT_EQ(e.message(), "Датасет не в состоянии редактирования");
    }
    spr->Release();

    // A value wider than its field fails the save instead of shifting the record.
    exec("update %1.field set ISREPL = 1 where ID_FIELD = 63");
    // Follows the change of the definition and precedes the next GetSpr, so that the book is
    // loaded with N replicated.
    ResetAllSpr();
    const struct {
        const char *column;
        QVariant value;
        // Six digits against a width of five, and eleven against nine; the second value needs
        // qint64 because it exceeds 32 bits.
        const char *message;
    } cases[] = {{"K", 123456, "Значение 123456 не помещается в поле шириной 5"},
                 {"N", qint64(10000000000), "Значение 10000000000 не помещается в поле шириной 9"}};
    for (const auto &t : cases) {
        spr = editFirst(BookS);
        spr->DataSet().setValue(t.column, t.value);
        try {
            spr->Save();
            ADD_FAILURE() << t.column;
        } catch (const AppError &e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(t.message));
        }
        spr->Release();
        // Undoes the case, so that the next one starts from the stored row.
        DM->OSMain.rollback();
    }
    EXPECT_TRUE(gbufRows().isEmpty());
}

TEST_F(SprSave, ExportAppendsRecordsUnderTheRootOfTheFile) {
    QTemporaryDir dir;
    const QString file = dir.filePath("small.xml");
    exec("update %1.form set ISEXPORT = 1, FLEXPORT = :V0 where ID_FORM = 4", {file});
    ResetAllSpr();
    PSpr *spr = editFirst(BookS);
    // Holds the four characters that the export must escape; the replication record carries them
    // as they are.
    spr->DataSet().setValue("T", "<&\">");
    spr->Save();
    // Deleting: the record and the export carry the values the row had.
    spr->Serialize(1);
    // Must come before deleteCurrent, while the dataset still stands on the row.
    spr->Replicate();
    spr->ExportXml(1);
    // The body is 1 + 9 + 5 + 4 = 19 characters and opens with mode 1, the deletion.
    EXPECT_TRUE(spr->ReplicationRecord.startsWith(int9(2) + int9(19) + "1"));
    spr->DataSet().deleteCurrent();
    spr->Release();
    const QString rec =
        "<Field Name=\"N\" Value=\"15\"/><Field Name=\"T\" Value=\"&lt;&amp;&quot;&gt;\"/>";
    // The second record goes in before the closing Table tag, so the file keeps a single root.
    EXPECT_EQ(readFile(file),
              QString("<?xml version=\"1.0\" encoding=\"utf-8\"?><Table Name=\"SMALL\">"
                      "<Record Mode=\"UPDATE\">" +
                      rec + "</Record><Record Mode=\"DELETE\">" + rec + "</Record></Table>")
                  .toStdString());

    // A file of another book keeps its root; an empty path writes nothing.
    const QString other = dir.filePath("other.xml");
    QFile o(other);
    ASSERT_TRUE(o.open(QIODevice::WriteOnly));
    o.write("<?xml version=\"1.0\" encoding=\"utf-8\"?><Table Name=\"OTHER\"><Record "
            "Mode=\"DELETE\"/></Table>");
    // Closed before the save, so that the export finds the whole text on disk.
    o.close();
    exec("update %1.form set FLEXPORT = :V0 where ID_FORM = 5", {other});
    exec("update %1.form set ISEXPORT = 1, FLEXPORT = NULL where ID_FORM = 1");
    exec("update %1.form set ISEXPORT = 1 where ID_FORM = 5");
    ResetAllSpr();
    PSpr *clob = editFirst(BookClob);
    clob->DataSet().setValue("C", "x");
    clob->Save();
    clob->Release();
    EXPECT_EQ(readFile(other),
              std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?><Table Name=\"OTHER\">"
                          "<Record Mode=\"DELETE\"/><Record Mode=\"UPDATE\"><Field Name=\"C\" "
                          "Value=\"x\"/></Record></Table>"));
    PSpr *a = GetSpr(BookA, "1=1");
    // With export on but no path, the call still reports success; the directory listing below
    // shows that no file appeared.
    EXPECT_TRUE(a->ExportXml(0));
    a->Release();
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList({"other.xml", "small.xml"}));
}

TEST_F(SprSave, AFailedReplicationIsLoggedAndRaised) {
    QTemporaryDir logs;
    LOGSDIR = logs.path() + '/';
    QStringList lines;
    // The sink holds a reference to the local list, so it is removed before the test ends.
    SetLogWindowSink([&lines](const QString &line) { lines << line; });
    PSpr *spr = editFirst(BookS);
    spr->SendNodes.append(999); // a node that does not exist
    EXPECT_THROW(spr->Save(), AppError);
    SetLogWindowSink(nullptr);
    spr->Release();
    ASSERT_FALSE(lines.isEmpty());
    // Only the start of the message is fixed; the text of the error follows it.
    EXPECT_TRUE(lines.last().contains("Репликация справочника 10: ошибка "))
        << lines.last().toStdString();
    DM->OSMain.rollback();
    EXPECT_TRUE(gbufRows().isEmpty());
}
