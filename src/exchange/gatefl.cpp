// The file gate. Does nothing until the file gate lands: no session is received or sent.
#include "exchange.h"

GateFile::GateFile(db::Session &session, const QString &schema)
    : session_(session), schema_(schema) {}

GateFile::~GateFile() = default;

void GateFile::Start() {}

void GateFile::ReceiveSessions(int) {}

void GateFile::SendSessions(int) {}

void ReceiveOldGateRecords() {}
