// The synchronisation of a document form's fields with the columns of its storage table and
// with the forms below it, and the look (font and background) the designer's editors store.
#pragma once

#include <QColor>
#include <QFont>
#include <QVariant>
#include <functional>

namespace db {
class Session;
}

// Brings the NFIELD rows of the form into line with its storage table and its descendants:
// a field for every column (type from the column, caption from its comment, the drop-down
// flags set for a foreign-key column and never reset), no own field of a vanished column, the
// parent's fields through QVT_FORM.INS_PARENTFIELD, and a copy of every own field in every form
// below, naming this form's field as its parent. Every step commits only its own work. A storage
// table that the database does not hold is refused before anything changes (AppError); an
// unsupported column type stops the run there (AppError), the rows before it staying.
void SyncFormFields(db::Session &s, qint64 formId);

// A font and colours as the metadata stores them (NFORM and NFIELD alike): FFONT, FSIZE,
// FSTYLE (digits 1 bold, 2 italic, 3 underline, 4 strike-out), FCSET, FCOLOR and CCOLOR, colours
// as Windows colour values (red in the low byte).
struct StoredLook {
    QFont font;
    QColor color;      // invalid: the default text colour
    QColor background; // invalid: the default background
};

// The look of a row read through the column getter: each part only when stored and not 0.
StoredLook ReadStoredLook(const std::function<QVariant(const QString &)> &value, const QFont &base);
// The style digits of a font: bold 1, then italic, underline and strike-out appended as 2, 3
// and 4 (bold with underline 13, all four 1234, none 0).
int StyleDigits(const QFont &font);
int WindowsColor(const QColor &color);
QColor ColorOfWindowsValue(qint64 value);
// The character set stored with a chosen font: the system's default set.
constexpr int DefaultCharSet = 1;
