// Gate-buffer built-ins of macros: SendFile queues a file and SendMessage a text record for
// another installation as outgoing GBUF rows in the fixed-width format.
#include "kavclasses.h"
#include "vclkav.h"

#include "core/core.h"
#include "db/query.h"

#include <QFile>
#include <QFileInfo>
#include <stdexcept>

using namespace vclkav;

namespace {

// An error text for argument 3 of the built-in.
struct GateError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void refuse(const QString &text) {
    throw GateError(text.toStdString());
}

// The node's ID_NODE by its number; refuses unknown nodes and nodes of the new format.
qint64 nodeId(db::Session &s, int code) {
    qint64 id = 0;
    QString version;
    try {
        db::Query q(s,
                    QStringLiteral("SELECT gate.id_node as ID_Node, gate.version as version FROM "
                                   "%1.node  gate WHERE gate.code = :p1")
                        .arg(s.schema()));
        q.bind("p1", code);
        q.execute();
        if (!q.next())
            refuse(QStringLiteral(" Узел с кодом '%1' не найден").arg(code));
        id = q.field(0).toLongLong();
        version = q.field(1).toString();
    } catch (const GateError &) {
        throw;
    } catch (const std::exception &e) {
        refuse(QStringLiteral(" Ошибка проверки версии формата : ") + QString::fromUtf8(e.what()));
    }
    // The new format is every version from "2" on, compared as the gate compares it.
    if (version >= QLatin1String("2"))
        refuse(QStringLiteral(" Отправка файла в новом формате не поддерживается."));
    return id;
}

// Runs the insert as a unit of work: kept (committed, or left to the transaction the macro has
// open) only while the right the macro's run acts under holds, asked as the unit begins and again
// before it is kept; on any failure, a refused right among them, only the insert goes back.
template <class F> void insertRow(db::Session &s, const QString &failure, F f) {
    try {
        db::Transaction unit(s);
        f();
        unit.commit();
    } catch (const std::exception &e) {
        refuse(failure + QString::fromUtf8(e.what()));
    }
}

// The 102-byte header of a file record in code page 866.
QByteArray fileHeader(int kind, const QString &fileName, qint64 length) {
    QString h = QStringLiteral("3") + QString::number(kind).rightJustified(9, u' ') +
                fileName.leftJustified(80, u' ') + QStringLiteral("   ") +
                QString::number(length).rightJustified(9, u' ');
    QByteArray bytes = TextToOem(h);
    bytes = bytes.leftJustified(102, ' ', true);
    return bytes;
}

void KavSendFile() {
    try {
        if (!isInteger(0))
            refuse(QStringLiteral(" Параметр 0 неверный."));
        if (!isString(1) || bytesOf(1).size() >= 260)
            refuse(QStringLiteral(" Параметр 1 неверный."));
        const QString path = scriptToText(bytesOf(1));
        const QString name = QFileInfo(path).fileName();
        if (name.size() > 80)
            refuse(QStringLiteral(" Параметр 1 неверный (длина имени файла не должна превышать 80 "
                                  "символов). "));
        if (!isInteger(2))
            refuse(QStringLiteral(" Параметр 2 неверный."));
        if (!QFileInfo(path).isFile())
            refuse(QStringLiteral(" Файл ") + path + QStringLiteral(" не найден."));
        if (!DM)
            refuse(QStringLiteral(" Нет соединения с базой данных."));
        db::Session &s = DM->OSMain;
        const qint64 node = nodeId(s, intOf(0));
        const QString failure =
            QStringLiteral(" Ошибка при записи файла ") + path + QStringLiteral(" в GBUF: ");
        insertRow(s, failure, [&] {
            QFile f(path);
            if (!f.open(QIODevice::ReadOnly))
                throw std::runtime_error(f.errorString().toStdString());
            const QByteArray data = f.readAll();
            db::Query q(s, QStringLiteral("insert into %1.GBUF(IO, ID_Node, Kind, VarLenFile, "
                                          "CountRec)  values ( 1,:ID_Node,:Kind,:VarLenFile, 1)")
                               .arg(s.schema()));
            q.bind("ID_Node", node);
            q.bind("Kind", 3);
            q.bind("VarLenFile", fileHeader(intOf(2), name, data.size()) + data);
            q.execute();
        });
        returnBool(true);
    } catch (const GateError &e) {
        setString(3, textToScript(QString::fromUtf8(e.what())));
        returnBool(false);
    }
}

void KavSendMessage() {
    try {
        if (!isInteger(0))
            refuse(QStringLiteral(" Параметр 0 неверный."));
        if (!isString(1))
            refuse(QStringLiteral(" Параметр 1 неверный."));
        if (!isString(2))
            refuse(QStringLiteral(" Параметр 2 неверный."));
        if (!DM)
            refuse(QStringLiteral(" Нет соединения с базой данных."));
        db::Session &s = DM->OSMain;
        const qint64 node = nodeId(s, intOf(0));
        const QString typ = scriptToText(bytesOf(1)).left(9);
        const QString text = scriptToText(bytesOf(2));
        // The length is the text's characters, each line feed once (the session carries it as
        // CR LF and the reader allows for that); an empty text has the length 0.
        const QString record = QStringLiteral("0") + typ.leftJustified(9, u' ') +
                               QString::number(text.size()).rightJustified(9, u' ') + text;
        insertRow(s, QStringLiteral(" Ошибка при записи сообщения в GBUF: "), [&] {
            db::Query q(s, QStringLiteral("insert into %1.GBUF(IO, ID_Node, Typ, VarLen, CountRec, "
                                          "Seans)  values ( 1,:ID_Node,:Typ,:VarLen, 1, 0)")
                               .arg(s.schema()));
            q.bind("ID_Node", node);
            q.bind("Typ", typ);
            q.bind("VarLen", record);
            q.execute();
        });
        returnBool(true);
    } catch (const GateError &e) {
        setString(3, textToScript(QString::fromUtf8(e.what())));
        returnBool(false);
    }
}

} // namespace

void RegisterGateBuiltins() {
    addProc(KAV_UNDEFINED, "SendFile", KavSendFile);
    addProc(KAV_UNDEFINED, "SendMessage", KavSendMessage);
}
