// Signing a demo payment and checking its signature through the document (OpenSSL plug-in,
// SQLite) beside the plug-in's own sign and check of the same bytes in the same run.
#include "benchutil.h"
#include "core/core.h"
#include "db/db.h"
#include "documents/documents.h"
#include "platformtest.h"
#include "server/server.h"

#include <QApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

namespace {

// Times three ways of signing one demo payment: through the document, by the plug-in alone, and by
// the plug-in plus the signature row. Env builds what they share: a temporary database with demo
// data, a signed-in plug-in and an open document. Each benchmark fetches it through env() and
// stops with its error text if the set-up failed. PluginSign copies the document's sign buffer, so
// the plug-in's own runs work on the bytes that document gives. dm is declared after dir and so
// destroyed before it, while the directory of the database still exists.
struct Env {
    QTemporaryDir dir;
    std::unique_ptr<TDM> dm;
    TDoc *doc = nullptr;
    int signType = 0;
    QString error;

    // The steps depend on each other: schema and demo rows come before the id look-ups, and the
    // plug-in's sign-in before the document is opened. A failed sign-in or opening only fills
    // error; after a failed sign-in doc stays null, so error must be tested before doc is used.
    Env() {
        dm = std::make_unique<TDM>();
        LOGSDIR = dir.path() + QStringLiteral("/");
        CurrentUserId = QStringLiteral("BENCH");
        DM->OSMain.open(dir.filePath(QStringLiteral("bench.db")));
        server::installSchema(DM->OSMain);
        server::DemoOptions o;
        o.installDir = dir.path();
        o.adminPassword = QStringLiteral("Bench-1234");
        o.documents = 10;
        server::createDemo(DM->OSMain, o);
        DM->OSMain.commit();
        // The demo registers the OpenSSL plug-in; the build's copy signs with the test key store.
        db::Query q(DM->OSMain);
        const int plugin =
            q.scalar(QStringLiteral("select ID_SCRYPTOSYS from SCRYPTOSYS where MODULE = "
                                    "'C_OPENSSL'"))
                .toInt();
        signType = q.scalar(QStringLiteral("select ID_SSIGN from SSIGN where CODE = 1")).toInt();
        const int form =
            q.scalar(QStringLiteral("select ID_NFORM from NFORM where CODE = 1")).toInt();
        const qint64 id = q.scalar(QStringLiteral("select min(ID_PAYM) from PAYM")).toLongLong();

        keyStoreDirectory();
        PLUGINDIR = QStringLiteral(TARV_PLUGIN_DIR "/");
        LoadCryptoPluginRows(
            {{plugin, 1, 1, QStringLiteral("C_OPENSSL"), QStringLiteral("C_OPENSSL")}});
        // Set before InitCryptPlugin, whose batch sign-in takes its user and password from here.
        BatchCryptoUser = QStringLiteral("alice");
        BatchCryptoPassword = AlicePassword;
        if (!ActiveCryptPlugin || !InitCryptPlugin(ActiveCryptPlugin, true)) {
            error = QStringLiteral("plug-in not signed in");
            return;
        }
        doc = AcquireDoc(form, 0, 0);
        if (!doc->Open(id, 0))
            error = doc->LastError;
    }
};

Env &env() {
    // Built on the first call, before that benchmark's timed loop, and then shared by later calls.
    // It is destroyed after main returns, so it still stands when main releases the documents.
    static Env e;
    return e;
}

void BM_DocumentSetSignChkSign(benchmark::State &state) {
    Env &e = env();
    if (!e.error.isEmpty())
        return state.SkipWithError(e.error.toUtf8().constData());
    for (auto _ : state) {
        // A failed SetSign skips ChkSign, so LastError is that of the step that failed.
        if (!e.doc->SetSign(e.signType, 0, nullptr, false) ||
            !e.doc->ChkSign(e.signType, 0, nullptr, false))
            return state.SkipWithError(e.doc->LastError.toUtf8().constData());
        // The commit is timed too, as it is in the signature row benchmark.
        DM->OSMain.commit();
    }
    state.SetItemsProcessed(state.iterations());
}
TARV_BENCHMARK(BM_DocumentSetSignChkSign)->Unit(benchmark::kMicrosecond);

// The document's sign buffer signed and checked by the active plug-in alone.
struct PluginSign {
    // Must stay the first member: the constructor's initializers read the buffer sizes through p,
    // and members are initialized in order of declaration.
    CryptPlugin *p = ActiveCryptPlugin;
    QByteArray bytes, signature, keyId;
    int32_t signatureLength = 0;

    explicit PluginSign(TDoc &doc) : signature(p->SignatureSize, '\0'), keyId(p->KeyIdSize, '\0') {
        const char *data = nullptr;
        const int32_t length = doc.GetSignBuffer(&data);
        // Copies the bytes, so later changes to the document's buffer do not reach them.
        bytes = QByteArray(data, length);
    }
    bool signAndCheck() {
        // One lock covers both calls, so its cost is part of the measured time.
        CryptPluginLock guard(*p);
        const auto length = int32_t(bytes.size());
        // Zero counts as success. CryptSign gets signatureLength by address, and the same variable
        // then goes to CryptCheck and later cuts the stored signature.
        return p->CryptSign(bytes.constData(), length, signature.data(), &signatureLength,
                            keyId.data()) == 0 &&
               p->CryptCheck(bytes.constData(), length, signature.constData(), &signatureLength,
                             keyId.constData()) == 0;
    }
};

// The same sign buffer signed and checked by the plug-in alone.
void BM_PluginSignCheck(benchmark::State &state) {
    Env &e = env();
    if (!e.error.isEmpty())
        return state.SkipWithError(e.error.toUtf8().constData());
    // Made outside the loop, so fetching and copying the sign buffer is not timed.
    PluginSign sign(*e.doc);
    for (auto _ : state) {
        if (!sign.signAndCheck())
            return state.SkipWithError("plug-in refused");
    }
    state.SetItemsProcessed(state.iterations());
}
TARV_BENCHMARK(BM_PluginSignCheck)->Unit(benchmark::kMicrosecond);

// The floor of the document's work: the plug-in's sign and check of the same bytes and the
// signature row written as the document writes it (delete, insert, commit), by statements
// prepared once.
void BM_PluginSignCheckAndSignRow(benchmark::State &state) {
    Env &e = env();
    if (!e.error.isEmpty())
        return state.SkipWithError(e.error.toUtf8().constData());
    PluginSign sign(*e.doc);
    // Table and column names cannot be bound as parameters, so they are joined into the text; the
    // values are bound.
    db::Query remove(DM->OSMain, QStringLiteral("delete from ") + e.doc->SignTable +
                                     QStringLiteral(" where ") + e.doc->KeyColumn +
                                     QStringLiteral(" = :ID and ID_SSIGN = :ID_SSIGN"));
    db::Query insert(DM->OSMain, QStringLiteral("insert into ") + e.doc->SignTable +
                                     QStringLiteral(" (") + e.doc->KeyColumn +
                                     QStringLiteral(", ID_SSIGN, ID_SCRYPTOSYS, KEYID, SIGNLENGTH, "
                                                    "SIGN) values (:ID, :ID_SSIGN, "
                                                    ":ID_SCRYPTOSYS, :KEYID, :SIGNLENGTH, :SIGN)"));
    for (auto _ : state) {
        if (!sign.signAndCheck())
            return state.SkipWithError("plug-in refused");
        // Deleting first leaves one row for this document and sign type however many iterations
        // run.
        remove.bind(QStringLiteral("ID"), e.doc->DocId);
        remove.bind(QStringLiteral("ID_SSIGN"), e.signType);
        remove.execute();
        insert.bind(QStringLiteral("ID"), e.doc->DocId);
        insert.bind(QStringLiteral("ID_SSIGN"), e.signType);
        insert.bind(QStringLiteral("ID_SCRYPTOSYS"), sign.p->Id);
        // Reads up to the first zero byte: an id of 4 characters in a zero-filled buffer of 8 is
        // stored as 4.
        insert.bind(QStringLiteral("KEYID"), QString::fromLatin1(sign.keyId.constData()));
        insert.bind(QStringLiteral("SIGNLENGTH"), int(sign.signatureLength));
        // Stores only the used part: with a buffer of 128 bytes and a length of 100, 100 bytes.
        insert.bind(QStringLiteral("SIGN"), sign.signature.left(sign.signatureLength));
        insert.execute();
        DM->OSMain.commit();
    }
    state.SetItemsProcessed(state.iterations());
}
TARV_BENCHMARK(BM_PluginSignCheckAndSignRow)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    // The sign-in goes through its dialog's batch path, which needs a widget application.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Sign-out and the release of documents come before main returns, while the application object
    // and the static Env still exist.
    for (const auto &p : CryptPlugins)
        p->SignOut();
    ReleaseAllDocs();
    benchmark::Shutdown();
    return 0;
}
