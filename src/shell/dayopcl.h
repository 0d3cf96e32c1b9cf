// The operational day: opening and closing it in table DATES, the exclusive-use check and the
// day dialog.
#pragma once

#include <QDate>
#include <QDialog>
#include <functional>
#include <optional>

class QDateEdit;

class QObject;

namespace db {
class Session;
}

// Date text of log lines and messages: the Russian short date form (dd.MM.yyyy).
QString DateText(const QDate &date);

// Running programs on the working schema, this one included, however many sessions each holds.
int ActiveSessionCount(db::Session &s);

// The open day of DATES: the row with the largest ID_DATES among those not closed; a null
// date when there is none.
QDate ReadOpenDay(db::Session &s);

// Opens a day chosen in TfrmDayOpen: the day macro may veto, the schema must be used
// exclusively. True when the day was opened (OperationalDay then holds it). The change's unit of
// work is begun for actingFor (db::ActingFor): it asks the right the act is made under.
bool OpenDay(db::Session &s, const QObject *actingFor = nullptr);
// Closes the open day after the user's confirmation; the schema must be used exclusively.
bool CloseDay(db::Session &s, const QObject *actingFor = nullptr);

// The day dialog; tests and scripted runs put their own choice here. Answers the chosen day,
// nothing on Cancel.
using DayPicker = std::function<std::optional<QDate>(const QDate &proposed)>;
void SetDayPicker(DayPicker picker);

// An OK/Cancel question; true for OK. Where nobody can answer, false.
bool AskOkCancel(const QString &text, const QString &caption);
using OkCancelHook = std::function<bool(const QString &text, const QString &caption)>;
void SetOkCancelHook(OkCancelHook hook);

class TfrmDayOpen : public QDialog {
    Q_OBJECT
public:
    explicit TfrmDayOpen(QWidget *parent = nullptr);
    QDateEdit *edDat = nullptr;
};
