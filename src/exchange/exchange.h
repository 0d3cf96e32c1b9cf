// Services of the exchange between installations to the other subsystems: the fixed-width field
// writers and the XML text helpers.
#pragma once

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>

// Fixed-width fields. Every number, date and text between installations travels as one of them,
// end to end without separators. A value that does not fit its field's width is refused with
// an AppError: a longer field would shift every field behind it for the reader.

// Writers into a byte buffer with room for the field; each answers the position behind it.
char *PutString(char *pos, const QByteArray &text, int width); // cut or padded with blanks
char *PutInt9(char *pos, qint32 value);                        // "%9d"
char *PutHex8(char *pos, quint32 value);                       // 8 upper-case hex digits

// Writers that append to a growing text and answer it. They do no code-page conversion: the
// caller converts the finished text to code page 866 (TextToOem).
QString &AppendDigit(QString &text, qint32 value);   // the last decimal digit (value mod 10)
QString &AppendInt5(QString &text, qint32 value);    // "%5d": -9999..99999
QString &AppendInt9(QString &text, qint32 value);    // "%9d": -99999999..999999999
QString &AppendNum20(QString &text, double value);   // "%20.0lf"
QString &AppendFloat20(QString &text, double value); // "%20.6lf", the point at offset 13
// "yyyy.mm.dd", "hh-nn-ss" and both together; a null value is the empty date-time
// 1899.12.30 00-00-00. Milliseconds are dropped.
QString &AppendDate(QString &text, const QDate &date);
QString &AppendTime(QString &text, const QTime &time);
QString &AppendDateTime(QString &text, const QDateTime &dateTime);
QString &AppendLenString(QString &text, const QString &value); // Int5 length, then the text

// XML text of received records and macro values. XmlEscape replaces exactly the characters
// " & < > / by "&#" code ";". XmlElement gives nothing for an empty value.
QString XmlEscape(const QString &text);
QString XmlElement(const QString &name, const QString &value);
QString XmlWrap(const QString &name, const QString &inner);
QString XmlInsertBeforeClose(const QString &xml, const QString &name, const QString &inner);
bool XmlHasElement(const QString &xml, const QString &name);

namespace db {
class Session;
}

// A replicated reference-book row as it waits in the gate buffer: the record kind "4", the
// book's code as an Int9, the record's length L as an Int9 and the record. L counts each line
// feed twice, since the session carries it as CR LF.
QString ReplicationFrame(qint32 formCode, const QString &record);
// Queues the framed record for the node (GBUF.ID_NODE) as an outgoing row with ISKVI 4 and SEKVI
// the book's code; the other columns keep their defaults. Does not commit.
void QueueReplicationRecord(db::Session &session, qint32 nodeId, qint32 formCode,
                            const QString &record);

// The file gate and the IP exchange as the main window drives them.

class GateFile {
public:
    // The gate on the given session and working schema; Start() readies it for work.
    GateFile(db::Session &session, const QString &schema);
    ~GateFile();
    GateFile(const GateFile &) = delete;
    GateFile &operator=(const GateFile &) = delete;
    void Start();
    // Loads the received sessions of a node (0: every file-exchange node of this workstation).
    void ReceiveSessions(int node);
    // Forms, writes and moves every pending outgoing session of a node (0: all).
    void SendSessions(int node);

private:
    db::Session &session_;
    QString schema_;
};

// One conversion pass over the received gate-buffer rows.
void ReceiveOldGateRecords();
// A client exchange session with every IP node this workstation calls (0: all), when the
// crypto plug-in is ready.
void CallNodes(int node = 0);

// The listening IP host: started with a port, stopped within about a minute.
class IpHostThread;
IpHostThread *StartIpHost(quint16 port);
void StopIpHost(IpHostThread *host);
