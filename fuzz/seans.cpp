// libFuzzer target of the session reader: the input's records, packed into a session with
// valid checksums and signatures (or, when the first byte says so, the input as a whole
// session), loaded into a test installation; a refused session must leave no row behind.
#include "seanstest.h"

#include "db/dberror.h"

#include <QCoreApplication>
#include <cstdlib>

using namespace seanstest;

namespace {

Installation *target = nullptr;

int rowCount() {
    return target->scalar(QStringLiteral("select count(*) from %1.gbuf")).toInt() +
           target->scalar(QStringLiteral("select count(*) from %1.gfil")).toInt();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    static QCoreApplication app(*argc, *argv);
    TestCrypt::Install();
    target = new Installation(2);
    target->addNode(21, 1);
    const std::pair<const char *, int> letters[] = {{"DOC", 1}, {"KVT", 2}, {"EXT", 10},
                                                    {"TXT", 20}};
    for (const auto &[letter, code] : letters) {
        target->exec(QStringLiteral("insert into %1.srec (ID_SREC, CODE) values (:C, :C)"),
                     {{"C", code}});
        target->exec(QStringLiteral("insert into %1.nrec (LETTER, ID_SREC) values (:L, :C)"),
                     {{"L", QString::fromLatin1(letter)}, {"C", code}});
    }
    target->session->commit();
    target->processor->SetNodeId(21);
    target->processor->SetLogSink([](const QString &) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const bool whole = data[0] & 0x80;
    const bool crypt = data[0] & 0x40;
    const QByteArray rest(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    QByteArray bytes = rest;
    if (!whole) {
        Packet p;
        p.count = data[0] & 0x0F;
        p.records = rest;
        p.crypt = crypt;
        bytes = MakePacket(p);
    }
    const int before = rowCount();
    try {
        TSeansProcessor &p = *target->processor;
        p.ParseHeader(bytes.constData(), bytes.size(), 1);
        p.PlaceSession(bytes);
        p.ParseSession(crypt);
    } catch (const AppError &e) {
        if (e.message().isEmpty())
            std::abort();
    } catch (const db::DbError &) {
    }
    target->session->rollback();
    if (rowCount() != before)
        std::abort();
    return 0;
}
