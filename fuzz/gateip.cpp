// libFuzzer target of the IP host side: the input is what a caller sends (tags, handshake,
// frames), played into one exchange of a test installation; the exchange must end by itself,
// every refusal with a message, and nothing may stay open on its session.
#include "seanstest.h"

#include "exchange/gateip.h"
#include "server/server.h"

#include <QCoreApplication>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

using namespace seanstest;

namespace {

Installation *target = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    static QCoreApplication app(*argc, *argv);
    server::registerPackages();
    TestCrypt::Install();
    target = new Installation(2);
    target->addNode(21, 1, {}, 0, QStringLiteral("TESTKEY"));
    target->exec(QStringLiteral("update %1.node set CONNECTTYPE = 1"));
    target->exec(QStringLiteral("insert into %1.srec (ID_SREC, CODE) values (20, 20)"));
    target->exec(QStringLiteral("insert into %1.nrec (LETTER, ID_SREC) values ('TXT', 20)"));
    target->session->commit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // What fits the socket's buffer at once: the host reads it all or refuses it.
    if (size > 60000)
        return 0;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        std::abort();
    if (size > 0 && ::send(pair[1], data, size, MSG_NOSIGNAL) != ssize_t(size))
        std::abort();
    ::shutdown(pair[1], SHUT_WR);
    const QVariant before = target->scalar(QStringLiteral("select LASTINP from %1.node"));
    IpGateOptions options;
    options.ReadTimeoutMs = 200;
    bool refusedWithoutText = false;
    {
        GateIP gate(std::shared_ptr<db::Session>(target->session.get(), [](db::Session *) {}),
                    nullptr, target->settings, options, &target->caches);
        gate.SetLogSink([&](const QString &line) {
            if (line.trimmed() == QStringLiteral("Исключение"))
                refusedWithoutText = true;
        });
        gate.SetSocket(pair[0]);
        if (!gate.RunHost() && target->session->inTransaction())
            std::abort(); // a refused exchange leaves nothing open
    }
    ::close(pair[0]);
    ::close(pair[1]);
    if (refusedWithoutText)
        std::abort();
    // Whatever was loaded is undone for the next input.
    target->exec(QStringLiteral("delete from %1.gbuf"));
    target->exec(QStringLiteral("update %1.node set LASTINP = :L, LASTOUT = 0"), {{"L", before}});
    target->session->commit();
    return 0;
}
