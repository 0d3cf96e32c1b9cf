// The postings of a document: its DOCLNK rows copied to a scratch table and completed with what
// the foreign interface or the posting engine says of each posting now.
#include "frpayprv.h"

#include "docgriddlg.h"
#include "frpayfil.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/query.h"
#include "documents.h"
#include "ledgmorn_abi.h"

#include <QApplication>
#include <QHeaderView>
#include <QVBoxLayout>
#include <cstring>

namespace {

// A zero-terminated text of a fixed-size field, code page 1251.
QString fieldText(const char *p, size_t size) {
    // The search for the terminator stops at size, so a field filled to its last byte is read
    // whole and nothing behind it is touched.
    return AnsiToText(QByteArray(p, int(strnlen(p, size))));
}

// Writes no terminator of its own: the caller must hand over a zeroed field, and the cut to size -
// 1 bytes leaves the last zero standing. With size 4, "ABCDE" puts down A, B, C and the fourth
// byte ends the text.
void putText(char *p, size_t size, const QString &text) {
    const QByteArray bytes = TextToAnsi(text).left(int(size) - 1);
    memcpy(p, bytes.constData(), size_t(bytes.size()));
}

// One link row of the scratch table: what the core banking system is asked about.
struct PostingRow {
    // ID_DOCLNK, the key by which the answer is written back to the scratch row.
    qint64 id;
    int kind;
    // fiid is the code joined from sfi; it is empty when the link row has no matching sfi row.
    QString key, fiid;
};

// Copies the rows out of the data set first, so the callers can update tmp_doclnk row by row
// without moving a cursor that is still being read.
QList<PostingRow> postingRows(db::DataSet &ds) {
    QList<PostingRow> rows;
    ds.fetchAll();
    for (int r = 0; r < ds.fetchedRows(); ++r) {
        ds.setCurrentRow(r);
        rows.append({ds.value(QStringLiteral("ID_DOCLNK")).toLongLong(),
                     ds.value(QStringLiteral("APPLICATIONKIND")).toInt(),
                     ds.value(QStringLiteral("APPLICATIONKEY")).toString(),
                     ds.value(QStringLiteral("FIID")).toString()});
    }
    return rows;
}

// A packed value that gives no valid date becomes a null variant, so the column gets NULL instead
// of a wrong day; a valid one is stored at midnight.
QVariant dateOf(int32_t packed) {
    const QDate d = PackedToDate(quint32(packed));
    return d.isValid() ? QVariant(QDateTime(d, QTime(0, 0))) : QVariant();
}

} // namespace

// The state numbers here are those of the foreign record's status field. The engine has its own
// constants, so the two translations stay separate although their texts are equal.
QString ForeignPostingStateText(int state) {
    switch (state) {
    case 0:
        return QStringLiteral("Пров.");
    case 1:
        return QStringLiteral("Отл.");
    case 2:
        return QStringLiteral("Арх.");
    case 3:
        return QStringLiteral("План.");
    default:
        return QStringLiteral("НЕТ!");
    }
}

// Any state outside the four constants, whatever the reason the engine gave it, reads as absent.
QString EnginePostingStateText(int state) {
    switch (state) {
    case LEDGMORN_STATE_EXECUTED:
        return QStringLiteral("Пров.");
    case LEDGMORN_STATE_DEFERRED:
        return QStringLiteral("Отл.");
    case LEDGMORN_STATE_ARCHIVE:
        return QStringLiteral("Арх.");
    case LEDGMORN_STATE_PLANNED:
        return QStringLiteral("План.");
    default:
        return QStringLiteral("НЕТ!");
    }
}

// Tells which columns can hold data. Plain stands for the engine, for NOFERROWIN and also for a
// foreign interface with both flags off, because that record too has one currency and one amount
// without coverage.
TfrmPayPrv::Source TfrmPayPrv::CurrentSource() {
    if (FRNABS && !NOFERROWIN) {
        const bool layout = FrnAbsFunctions.State.recordLayout != 0;
        const bool coverage = FrnAbsFunctions.State.coverage != 0;
        if (layout && coverage)
            return Source::ForeignBoth;
        if (layout)
            return Source::ForeignLayout;
        if (coverage)
            return Source::ForeignCoverage;
    }
    return Source::Plain;
}

TfrmPayPrv::TfrmPayPrv(TDoc *document, QWidget *parent) : QDialog(parent), Document(document) {
    setWindowTitle(QStringLiteral("Проводки платежа"));
    resize(682, 381);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    FGrid1 = new TFGrid(this);
    layout->addWidget(FGrid1);
    tbPrv = new db::DataSet(DM->OSMain, this);
    // load labels all ten columns as if both sides and coverage were known; adjustColumns then
    // relabels or hides what the source can't give, so it has to come second.
    load();
    adjustColumns(CurrentSource());
}

TfrmPayPrv::~TfrmPayPrv() = default;

void TfrmPayPrv::load() {
    db::Session &s = DM->OSMain;
    // The scratch rows are written, completed and read whole in a unit that is then undone: the
    // dialog shows the rows it read and holds no transaction while it waits for its user, and the
    // caller's own work stays as it was.
    db::Transaction scratch(s);
    // The left join keeps a link whose ID_SFI finds no sfi row; its FIID is then NULL. The posting
    // columns such as TYP and ACCD are not named here and stay unfilled until askForeign or
    // askEngine updates the row.
    db::Query q(s, QStringLiteral("insert into tmp_doclnk (ID_DOCLNK, APPLICATIONKEY, "
                                  "APPLICATIONKIND, CARRYDATE, CHAPTER, ID_PAYM, ID_SFI, FIID) \n"
                                  "select s.id_doclnk, s.applicationkey, s.applicationkind, "
                                  "s.carrydate, s.chapter, s.id_paym, s.id_sfi, ss.code from \n"
                                  " %1.doclnk s left join %1.sfi ss on s.ID_SFI = ss.ID_SFI \n"
                                  "where s.ID_PAYM = :ID_PAYM ")
                       .arg(s.schema()));
    q.bind(QStringLiteral("ID_PAYM"), Document->DocId);
    q.execute();
    // The order by link id also fixes the order in which the postings are asked about and shown.
    tbPrv->setSql(QStringLiteral("select t.* from tmp_doclnk t \norder by t.ID_DOCLNK"));
    tbPrv->open();
    // With NOFERROWIN set nobody is asked, and the rows show just what was copied from DOCLNK.
    if (!NOFERROWIN) {
        if (FRNABS)
            askForeign();
        else
            askEngine();
        // The answers were written by separate update statements, so the data set must run its
        // select again to see them.
        tbPrv->close();
        tbPrv->open();
    }
    // Every row must be in memory before the rollback, which takes the scratch rows away; a row
    // fetched later would no longer exist.
    tbPrv->fetchAll();
    scratch.rollback();
    FGrid1->setDataSet(tbPrv);
    for (const char *name : {"FIID", "ID_DOCLNK", "APPLICATIONKEY", "APPLICATIONKIND", "CARRYDATE",
                             "CHAPTER", "ID_PAYM", "ID_SFI"})
        FGrid1->HideField(QString::fromLatin1(name));
    const struct {
        const char *name;
        const char *label;
    } labels[] = {{"TYP", "Док."},         {"VALDATE", "Дата"},  {"ACCD", "Счет дебет"},
                  {"FIIDD", "Вал.Дт"},     {"AMMD", "Сумма Дт"}, {"AMMPD", "Покрытие Дт"},
                  {"ACCC", "Счет кредит"}, {"FIIDC", "Вал.Кт"},  {"AMMC", "Сумма Кт"},
                  {"AMMPC", "Покрытие Кт"}};
    // These are the labels for the widest case, with currency, amount and coverage on each side;
    // adjustColumns narrows them afterwards.
    for (const auto &l : labels)
        FGrid1->ShowField(QString::fromLatin1(l.name), QString::fromUtf8(l.label));
    for (const char *name : {"AMMD", "AMMPD", "AMMC", "AMMPC"})
        FGrid1->SetAmountFormat(QString::fromLatin1(name));
    FGrid1->FitColumns();
}

void TfrmPayPrv::askForeign() {
    // Without the entry point the rows stay as copied, with no state text, and the dialog still
    // opens.
    if (!FrnAbsFunctions.FrnABSPrvGet)
        return;
    const bool layout = FrnAbsFunctions.State.recordLayout != 0;
    const bool coverage = FrnAbsFunctions.State.coverage != 0;
    const QList<PostingRow> rows = postingRows(*tbPrv);
    // One buffer serves as request and reply for all rows, so nothing may be kept in it past its
    // own turn of the loop.
    unsigned char *buffer = FrnAbsFunctions.Buffer;
    for (const PostingRow &row : rows) {
        // Clears what the previous posting left. putText depends on it too, since its texts end at
        // a zero byte that it does not write.
        memset(buffer, 0, 135);
        auto *head = reinterpret_cast<FrnAbsPostingHead *>(buffer);
        head->appKind = int16_t(row.kind);
        putText(head->appKey, sizeof head->appKey, row.key);
        // The currency code lies at byte 69 when the layout flag is set and at byte 95 otherwise,
        // so the flag must be the same one that picks the record type below. Three characters are
        // passed and the fourth byte stays zero.
        putText(reinterpret_cast<char *>(buffer) + (layout ? 69 : 95), 4, row.fiid.left(3));
        // A non-zero result skips the update: this row keeps empty posting columns, and the rest
        // are still asked about.
        if (FrnAbsFunctions.FrnABSPrvGet(buffer, 0) != 0)
            continue;
        // The pieces the record layout holds, in the order the interface gives them.
        QList<QPair<QString, QVariant>> set;
        // Status, first account and value date are read through head in all three record types;
        // what follows them depends on the flags.
        set.append({QStringLiteral("TYP"), ForeignPostingStateText(head->status)});
        const auto text = [](const char *p, size_t n) { return QVariant(fieldText(p, n)); };
        if (layout && coverage) {
            auto *p = reinterpret_cast<FrnAbsPostingFull *>(buffer);
            set.append({QStringLiteral("AccD"), text(head->firstAccount, 26)});
            set.append({QStringLiteral("FIIDD"), text(p->firstCurrency, 4)});
            // Amounts arrive in hundredths: 123450 becomes 1234.5. The same factor holds for the
            // other amounts and coverages of the three records.
            set.append({QStringLiteral("AmmD"), p->firstAmount * 0.01});
            set.append({QStringLiteral("AmmPD"), p->firstCoverage * 0.01});
            set.append({QStringLiteral("AccC"), text(p->secondAccount, 26)});
            set.append({QStringLiteral("FIIDC"), text(p->secondCurrency, 4)});
            set.append({QStringLiteral("AmmC"), p->secondAmount * 0.01});
            set.append({QStringLiteral("AmmPC"), p->secondCoverage * 0.01});
        } else if (layout) {
            auto *p = reinterpret_cast<FrnAbsPostingSides *>(buffer);
            set.append({QStringLiteral("AccD"), text(head->firstAccount, 26)});
            set.append({QStringLiteral("FIIDD"), text(p->firstCurrency, 4)});
            set.append({QStringLiteral("AmmD"), p->firstAmount * 0.01});
            set.append({QStringLiteral("AccC"), text(p->secondAccount, 26)});
            set.append({QStringLiteral("FIIDC"), text(p->secondCurrency, 4)});
            set.append({QStringLiteral("AmmC"), p->secondAmount * 0.01});
        } else {
            // This record has one currency and one amount for the whole posting. They go into the
            // debit columns, and adjustColumns hides the credit ones that stay empty.
            auto *p = reinterpret_cast<FrnAbsPostingSingle *>(buffer);
            set.append({QStringLiteral("AccD"), text(head->firstAccount, 26)});
            set.append({QStringLiteral("AccC"), text(p->secondAccount, 26)});
            set.append({QStringLiteral("FIIDD"), text(p->currency, 4)});
            set.append({QStringLiteral("AmmD"), p->amount * 0.01});
            if (coverage)
                set.append({QStringLiteral("AmmPD"), p->coverage * 0.01});
        }
        set.append({QStringLiteral("ValDate"), dateOf(head->valueDate)});
        // Without a table alias: SQLite allows none in an update.
        QString sql = QStringLiteral("update tmp_doclnk set ");
        // Each name serves both as column and as parameter, and only the first goes without a
        // comma. With TYP and AccD in the list the text reads "update tmp_doclnk set  TYP = :TYP ,
        // AccD = :AccD  where ID_DOCLNK = :ID_DOCLNK".
        for (int i = 0; i < set.size(); ++i)
            sql += (i == 0 ? QStringLiteral(" %1 = :%1 ") : QStringLiteral(", %1 = :%1 "))
                       .arg(set[i].first);
        sql += QStringLiteral(" where ID_DOCLNK = :ID_DOCLNK ");
        db::Query q(DM->OSMain, sql);
        // Values are bound from the same list that built the text, so a piece added above needs no
        // second change here.
        for (const auto &[name, value] : set)
            q.bind(name, value);
        q.bind(QStringLiteral("ID_DOCLNK"), row.id);
        q.execute();
    }
}

void TfrmPayPrv::askEngine() {
    // With no engine object the rows keep their copied columns only.
    if (!LedgmornObject)
        return;
    const QList<PostingRow> rows = postingRows(*tbPrv);
    for (const PostingRow &row : rows) {
        // The outputs are reset for every row, so a call that fills nothing leaves empty accounts
        // and a zero amount, not those of the posting before.
        LedgmornPackedDate valueDate = 0;
        LedgmornExtended amount{};
        char debit[LEDGMORN_DETAIL_ACCOUNT_SIZE] = {};
        char credit[LEDGMORN_DETAIL_ACCOUNT_SIZE] = {};
        // Held in a variable because the engine gets a bare pointer into it, which must stay valid
        // throughout the call.
        const QByteArray key = TextToAnsi(row.key);
        // The engine takes the currency as a number, unlike the foreign interface: "810" goes as
        // 810, and an empty or non-numeric code as 0.
        const int state = LedgmornObject->ops->PostingDetails(LedgmornObject, key.constData(),
                                                              row.kind, row.fiid.toInt(),
                                                              &valueDate, &amount, debit, credit);
        // Only ten bytes are copied in, so value starts at zero to leave any further bytes of a
        // longer long double defined; the assert keeps the copy within the variable.
        long double value = 0;
        static_assert(sizeof(long double) >= 10);
        memcpy(&value, amount.bytes, 10);
        // The row is updated whatever state came back, so a posting the engine does not know is
        // shown with the text for an absent one, where askForeign leaves the state blank.
        db::Query q(
            DM->OSMain,
            QStringLiteral("update tmp_doclnk set  TYP = :TYP , AccD = :AccD , AccC = :AccC , "
                           "FIIDD = :FIIDD , AmmD = :AmmD , ValDate = :ValDate  where "
                           "ID_DOCLNK = :ID_DOCLNK "));
        q.bind(QStringLiteral("TYP"), EnginePostingStateText(state));
        q.bind(QStringLiteral("AccD"), fieldText(debit, sizeof debit));
        q.bind(QStringLiteral("AccC"), fieldText(credit, sizeof credit));
        // The engine hands back no currency, so the code the question was asked with is shown.
        q.bind(QStringLiteral("FIIDD"), row.fiid);
        // The amount comes in ten-thousandths: 1234500 becomes 123.45. It is scaled as long double
        // and narrowed only at the end.
        q.bind(QStringLiteral("AmmD"), double(value * 0.0001L));
        q.bind(QStringLiteral("ValDate"), dateOf(valueDate));
        q.bind(QStringLiteral("ID_DOCLNK"), row.id);
        q.execute();
    }
}

// Expects the columns as load has left them; ForeignBoth fills all ten and needs no change.
void TfrmPayPrv::adjustColumns(Source source) {
    if (source == Source::ForeignBoth)
        return;
    if (source == Source::ForeignLayout) {
        FGrid1->HideField(QStringLiteral("AMMPD"));
        FGrid1->HideField(QStringLiteral("AMMPC"));
        return;
    }
    // From here on there is one currency and one amount per posting, kept in the debit columns, so
    // their labels lose the mention of a side.
    FGrid1->ShowField(QStringLiteral("FIIDD"), QStringLiteral("Вал."));
    FGrid1->ShowField(QStringLiteral("AMMD"), QStringLiteral("Сумма"));
    if (source == Source::ForeignCoverage)
        FGrid1->ShowField(QStringLiteral("AMMPD"), QStringLiteral("Покрытие"));
    else
        FGrid1->HideField(QStringLiteral("AMMPD"));
    // fieldIndex gives logical positions while moveSection wants visual ones, hence the
    // conversion. With ACCD at visual 2 and ACCC at 6, ACCC takes place 2 and ACCD moves on to 3,
    // so the two accounts stand side by side.
    QHeaderView *header = FGrid1->dbGrid()->horizontalHeader();
    const int accc = FGrid1->fieldIndex(QStringLiteral("ACCC"));
    const int accd = FGrid1->fieldIndex(QStringLiteral("ACCD"));
    if (accc >= 0 && accd >= 0)
        header->moveSection(header->visualIndex(accc), header->visualIndex(accd));
    for (const char *name : {"FIIDC", "AMMC", "AMMPC"})
        FGrid1->HideField(QString::fromLatin1(name));
}

void ShowDocPostings(TDoc *document) {
    // The dialog lives on the stack, so its rows and grid are gone once ShowGridDialog returns.
    TfrmPayPrv dialog(document, QApplication::activeWindow());
    ShowGridDialog(dialog, *dialog.FGrid1, QStringLiteral("frPayPrv"));
}
