// The program of one installation in a test process: its settings, shared session and plug-in.
#pragma once

#include "core/datamodule.h"
#include "core/globals.h"
#include "db/query.h"
#include "opensslsignin.h"

#include <memory>

// This process as the program of one installation: its settings, the shared session on its
// database, the plug-in signed in with the installation's key (alice unless told); the settings
// are put back at the end.
class Program {
public:
    Program(const QString &database, const QString &schema, int ownNode, const QString &logs,
            const QString &user = QStringLiteral("alice"), const QString &password = AlicePassword)
        : saved_{OWNNODE,     LOGSDIR,        TEMPDIR,      ERRORHDIR,  IPREADTIMEOUT,
                 MAX_THREADS, MAX_SEANS_RECS, HeadlessMode, BatchSignIn} {
        OWNNODE = ownNode;
        LOGSDIR = TEMPDIR = ERRORHDIR = logs + u'/';
        IPREADTIMEOUT = 5;
        MAX_THREADS = 4;
        MAX_SEANS_RECS = 2;
        HeadlessMode = BatchSignIn = true;
        DM->OSMain.open(database, schema);
        // Nobody signs on: the installation keeps no users of its own, and its first
        // administrator holds every right, the right to run the background processing among them
        // (the host answers calls under it).
        DM->OSMain.context().noFwn = true;
        db::Query(DM->OSMain)
            .execute(QStringLiteral("insert into %1.SRIGHT (ID_SRIGHT, CODE, TEXT) select 130, "
                                    "130, 'Запуск фоновой обработки' where not exists (select 1 "
                                    "from %1.SRIGHT where CODE = 130)")
                         .arg(DM->OSMain.schema()));
        DM->OSMain.commit();
        plugin_ = std::make_unique<OpenSslSignedIn>(user, password);
    }
    ~Program() {
        plugin_.reset();
        DM->OSMain.close();
        OWNNODE = saved_.ownNode;
        LOGSDIR = saved_.logs;
        TEMPDIR = saved_.temp;
        ERRORHDIR = saved_.errors;
        IPREADTIMEOUT = saved_.readTimeout;
        MAX_THREADS = saved_.maxThreads;
        MAX_SEANS_RECS = saved_.maxSeansRecs;
        HeadlessMode = saved_.headless;
        BatchSignIn = saved_.batch;
    }

private:
    struct Saved {
        int ownNode;
        QString logs, temp, errors;
        int readTimeout, maxThreads, maxSeansRecs;
        bool headless, batch;
    } saved_;
    TDM dm_;
    std::unique_ptr<OpenSslSignedIn> plugin_;
};
