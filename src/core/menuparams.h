// The launch parameters of a menu item that opens a document list, the visa list or the
// positioning screen: one NMENU_PARAMLIST row read into ParamList.
#pragma once

#include <QString>

// Fields in the order of the row's columns; null columns read as 0, false or empty.
struct ParamList {
    int ID_SSTATE = 0;     // the state the list shows
    int ID_SSTATENEXT = 0; // target of the next command; 0 disables it
    int ID_SSTATEBACK = 0; // target of the back command
    int ID_SSTATEOLD = 0;  // back with a created payment: new state of the source document
    int ID_SSTATENEW = 0;  // ... and the state of the created payment
    int ID_SSIGNNEXT = 0;  // sign types of the next and back commands
    int ID_SSIGNBACK = 0;
    QString NAMELIST;     // caption of the list window
    QString FILTR;        // extra condition of the list query
    int ISEDIT = 0;       // card editing: 0 never, 1 with ID_SRIGHT, 2 per field
    bool ISPOZIT = false; // correspondent account chosen on the next command
    bool ISSEP = false;   // sent to the external payment system on the next command
    QString MACROFILENEXT;
    QString MACROPROCNEXT;
    QString MACROFILEBACK;
    QString MACROPROCBACK;
    int ID_SRIGHT = 0; // right to edit on the card
    QString TEXTNEXT;  // captions of the next and back buttons; empty keeps the default
    QString TEXTBACK;
    QString ORDERFIELDS; // sort terms of the list
    int TIMEREFRESH = 0; // auto refresh
    int ISUSERORDER = 0; // 0 none, 1 the user's own order, 2 by clicked columns
    int MODALMODE = 0;   // 1 opens the card without blocking the list
    int ID_SRIGHT_I = 0; // right to insert documents
    int ID_SRIGHT_D = 0; // right to delete documents
    QString SPECFLD;     // service fields of the list
    QString HINT;
};

// Reads the first NMENU_PARAMLIST row of the menu item into params, overwriting every field.
// Throws AppError "Отсутствует перечень параметров для данного пункта меню " when the item has
// no row (params keeps what it held); a missing column throws db::DbError.
void ReadMenuParams(int menuItemId, ParamList &params);
