// Small helpers shared by the server packages, the schema installer and the demo content.
#pragma once

#include <QDateTime>
#include <QSet>
#include <QString>
#include <QVariant>
#include <functional>
#include <optional>

namespace db {
class Session;
struct PackageCall;
} // namespace db

namespace server::detail {

// SCHEMA.NAME of a table or sequence of the session's working schema.
QString qualified(const db::Session &s, const QString &name);

// Next key of the table from its sequence SEQUENCE_<table>.
qint64 nextId(db::Session &s, const QString &table);

// The keys of the rows one INSERT ... SELECT makes of a table: where the backend's draw per row
// is a write of its own, one block of the sequence, the column taking the block's first value
// plus the row's number in the order given; otherwise nothing, and the column's default draws
// each key. count gives the number of rows the statement makes, or more: values of the block
// left over stay unused.
struct BlockKeys {
    QString column; // "ID_X, " or empty
    QString value;  // ":FIRSTKEY + row_number() over (order by ...) - 1, " or empty
    qint64 first = 0;
};
BlockKeys blockKeys(db::Session &s, const QString &table, const QString &order,
                    const std::function<qint64()> &count);

// The keys of the rows that statements make of a table from the rows of a work table numbered
// 1 to rows in the order to be keyed (number: the number's column as the statements name it):
// one block of that many keys, each row keyed by its number, so that statements each making a
// part of the rows key them in the order of the whole without sorting them. Nothing when the
// sequence does not give the block as consecutive values in one draw (another session drew
// meanwhile): the column's default then keys each row as it goes in.
BlockKeys numberedKeys(db::Session &s, const QString &table, qint64 rows, const QString &number);

// The keys of the rows one INSERT ... SELECT makes of a table from the rows of a session's work
// table (workTable, named alias in the statement; those meeting where) that the work table keeps
// in the order to be keyed: filled by one INSERT ... SELECT ... ORDER BY, its row numbers ascend
// in that order. Where the backend draws keys in blocks, one block as wide as the span of the
// row numbers of those rows, each row keyed by its place in the span without numbering the rows
// in a window (which holds the whole result before the first row goes in); the statement takes
// the rows in their row numbers' order. Otherwise nothing, and the rows go in by order.
struct WorkTableKeys {
    QString column;   // "ID_X, " or empty
    QString value;    // ":FIRSTKEY + alias.rowid, " or empty
    QString order;    // the statement's ORDER BY
    qint64 first = 0; // the value to bind to FIRSTKEY when column is not empty
};
WorkTableKeys workTableKeys(db::Session &s, const QString &table, const QString &workTable,
                            const QString &alias, const QString &where, const QString &order);

// Makes the directory and the missing ones above it, each new one its owner's only (0700);
// directories that exist keep their modes. False when the directory is not there afterwards.
bool makeOwnerOnlyPath(const QString &dir);

// The current local time to the second, as the history and state dates keep it.
QDateTime nowSeconds();

// The condition that the payment of the alias is in TMP_STEPSIGN at its present record version:
// its signatures passed the step's check and it has not changed since.
QString signaturesChecked(const QString &alias);

// Arguments of a package call, named upper case; each throws DbError naming the procedure
// when the argument is absent or not of the kind asked for.
QVariant requiredArg(const db::PackageCall &call, const QString &procedure, const QString &name);
QVariant onlyArg(const db::PackageCall &call, const QString &procedure);
qint64 integerOf(const QVariant &value, const QString &procedure, const QString &name);
// requiredArg as an integer.
qint64 integerArg(const db::PackageCall &call, const QString &procedure, const QString &name);

// The error code of a refusal receipt: the receiver did not take the document of its numbers
// (it holds another one under them) and says why in the receipt's text. The sender's receipt
// rule moves the document to its state on failure instead of its state on success.
constexpr qint32 RefusalCode = 1201;
// The SQL of what a receipt repeats of its document (after ReceiptDocumentTag, exchange.h) for
// the PAYM row of the alias: the document's amount, reference number, reference date and moment
// of input as its record carries them (68 characters).
QString receiptDocumentSql(const QString &alias);
// Whether what a receipt repeats of its document is the document as the receiver could have
// received it: own, the text receiptDocumentSql gives of it here, as its record travelled (code
// page 866, each text cut at a zero and rid of its trailing blanks and tabs in its width), the
// amount as its whole number of hundredths.
bool sameReceiptDocument(QStringView own, QStringView repeated);
// Queues the receipt of the payment under the letter, for the node (its key; 0: the node of the
// payment's numbering node's code), at that version when one is given; false when the payment is
// not there or not at that version. No node of that code throws.
bool queueReceipt(db::Session &s, qint64 id, std::optional<qint64> version, const QString &kind,
                  qint64 nodeKey = 0);
// Queues a refusal receipt for the node (its key) on the document of those numbers, under the
// letter of this installation's receipt rule, its text "Документ N/M не принят: " and the reason;
// false when it has none.
bool queueRefusal(db::Session &s, qint64 nodeKey, qint32 nodeId, qint32 nodePaymentId,
                  const QString &reason);

// The rights a user holds (ID_SRIGHT): his own grants and those of his roles.
QSet<qint64> rightsOfUser(db::Session &s, const QString &user);

// The rights and menu calls of QVT_FORM (qvtform.cpp); part of registerPackages.
void registerFormPackage();
void registerWebPackage();

// The step package QVT_STEPS and QVT_GATE.MASSCHANGESTATE (qvtsteps.cpp, qvtvisa.cpp,
// qvtroute.cpp); part of registerPackages.
void registerStepsPackage();
void registerVisaProcedures();
void registerRouteProcedures();

// QVT_GATE's send side: INSERTKVITONE, PREPAREDOCSTR, PREPAREEXPSTR, INSERTDOCSTR, INSERTKVITSTR
// (qvtgate.cpp); part of registerPackages.
void registerGatePackage();
// QVT_GATE.RECEIVETMP, RECEIVEMAIN, RECEIVEKVIT (qvtrecv.cpp); part of registerPackages.
void registerReceivePackage();
// QVT_CALENDAR.GETDAYSMONTH, MODIFYCALENDAR (qvtcalendar.cpp); part of registerPackages.
void registerCalendarPackage();

} // namespace server::detail
