// Shared pieces of the session tests: a crypto plug-in of the test, a writer of session bytes
// independent of the builder, and two installations that exchange sessions.
#pragma once

#include "db/query.h"
#include "documents/documents.h"
#include "exchange/exchange.h"
#include "testdb.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

namespace seanstest {

// Fixed-width pieces as a sender writes them.
QByteArray int9(qint64 v);
QByteArray int5(qint64 v);
QByteArray str(const QByteArray &text, int width);
QByteArray hex8(quint32 v);
QByteArray oem(const QString &text);

// A plug-in whose signature is derived from the data (CR LF in its first two bytes), whose
// cipher XORs every byte with 0x5A, and whose deciphered length can be set.
struct TestCrypt {
    static void Install(); // makes it the active plug-in
    static void Uninstall();
    static QByteArray SignatureOf(const char *data, qsizetype size, int length);
    static int signLengths[2]; // lengths of successive signatures: body, then header
    static int signCalls;
    static int uncryptLength; // -1: the length given
    static QByteArray keyId;  // the key the plug-in signs with and accepts ("TESTKEY")
};

// A session written field by field: header, checksum line, signature line, body.
struct Packet {
    qint32 sender = 1, receiver = 2, seans = 7, count = 0;
    QByteArray version;     // empty: a 47-byte header
    QByteArray records;     // the plain records
    qint32 bodyLength = -1; // -1: the records' size; more gives zero fill
    bool crypt = false;
    qint32 plainField = -1; // the Int9 ahead of an enciphered body; -1: the plain length
    qint64 bodySum = -1, headerSum = -1; // -1: computed
};
QByteArray MakePacket(const Packet &p);

// Record bytes.
QByteArray DataRecord(const QByteArray &letter, const QByteArray &data);

// One installation: its database, node rows and a processor.
struct Installation {
    explicit Installation(int ownNode);
    std::unique_ptr<testdb::TestDatabase> database;
    std::unique_ptr<db::Session> session;
    QTemporaryDir home; // holds the record of the sessions sent (settings.SentFile)
    ExchangeSettings settings;
    TReceiveCaches caches;
    QStringList log;
    std::unique_ptr<TSeansProcessor> processor;
    void exec(const QString &sql, const QVariantMap &binds = {});
    QVariant scalar(const QString &sql, const QVariantMap &binds = {});
    QList<QVariantList> rows(const QString &sql, const QVariantMap &binds = {});
    // keyId: the key the node's sessions are signed with, the test plug-in's by default.
    void addNode(int id, int code, const QString &version = {}, int crypt = 0,
                 const QString &keyId = QStringLiteral("TESTKEY"));
    void clear(); // empties the exchange tables (the journal of sent rows too), the record of the
                  // sessions sent and the log
};

// Form 2 (code 5) a document without send fields, form 3 (code 6) one with a text and an amount
// of the table PAYMADD, signed through the card (TABSIGN SIGN), form 11 (code 11) an extension;
// states 1 to 3; sign types 1 and 2 (codes 7 and 8); crypto system 1 "ТЕСТ". Does not commit.
void SeedPaymentForms(Installation &i);

// This test program started again to run the tests the filter names, with the variables added
// to its environment (a child test does nothing without them); its output is kept apart, or
// added to the output file when one is named.
std::unique_ptr<QProcess> StartThisProgram(const QString &filter,
                                           const QList<std::pair<QString, QString>> &variables,
                                           const QString &outputFile = {});

} // namespace seanstest
